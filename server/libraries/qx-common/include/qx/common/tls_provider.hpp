#pragma once

namespace qx::common {

// Makes sure OpenSSL's default provider is available; true when one is in place.
bool install_tls_crypto_provider();

} // namespace qx::common
