/*
 * Makes sure OpenSSL has a provider loaded: one that is already available is kept, otherwise
 * `default` is tried before `fips`. The mutex makes the check and the load one step, so concurrent
 * callers cannot interleave them.
 */
#include "qx/common/tls_provider.hpp"

#include <mutex>

#include <openssl/provider.h>
#include <spdlog/logger.h>

#include "qx/common/logging.hpp"

namespace qx::common {

bool install_tls_crypto_provider() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (OSSL_PROVIDER_available(nullptr, "default") == 1)
    return true;
  if (OSSL_PROVIDER_try_load(nullptr, "default", 1) != nullptr) {
    log_target("qx_common::signal").debug("Installed the OpenSSL default crypto provider");
    return true;
  }
  if (OSSL_PROVIDER_try_load(nullptr, "fips", 1) != nullptr) {
    log_target("qx_common::signal").debug("Installed the OpenSSL FIPS crypto provider");
    return true;
  }
  return false;
}

} // namespace qx::common
