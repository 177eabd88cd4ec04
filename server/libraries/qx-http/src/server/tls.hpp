#pragma once
// The TLS server configuration read from a certificate chain file and a private key file.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace qx::http::detail {

// The chain of cert.pem and the single key of key.pem, with ALPN "h2" then "http/1.1". The error
// names the failing step.
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string>
load_tls_config(const std::filesystem::path& cert_path, const std::filesystem::path& key_path);

// The protocol agreed through ALPN on an established connection; empty when none was.
std::string alpn_selected(const SSL* ssl);

} // namespace qx::http::detail
