#pragma once
// The authentication services: login, token refresh, logout, password change and the download of the
// server's certificate. Sessions are rows of "sessions"; the bearer-token layer reads them through the
// session cache, which every service that writes sessions purges before and after its commit.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/thread_pool.hpp>

#include "qx/authz/session_provider.hpp"
#include "qx/common/tokens.hpp"
#include "qx/queries/daos/sessions.hpp"
#include "qx/records/bodies.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/response_payloads.hpp"
#include "qx/security/config.hpp"
#include "qx/security/hashing_pool.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::access {

namespace asio = boost::asio;

// The folder that holds the server's TLS material, "cert.pem" among it.
struct CertificateFolder {
  std::filesystem::path path;
};

// What the authentication services share, built once at start-up.
struct AuthResources {
  std::shared_ptr<queries::SessionPool> pool;
  std::shared_ptr<const common::JwtConfig> jwt;
  std::shared_ptr<authz::SqlSessionProvider> sessions;
  std::shared_ptr<const security::PasswordHashingConfig> password;
  // Argon2 runs here, never on an I/O thread.
  std::shared_ptr<security::HashingPool> hashing;
  std::shared_ptr<const CertificateFolder> certificate;
  // The certificate is read here.
  std::shared_ptr<boost::asio::thread_pool> blocking;
};

// Login and password change open their transactions themselves: they read and check on the
// read-only pool and take the read-write connection only for their writes, never across a hash.
using LoginService = tower::ContextService<
    records::Login, records::TokenResponseX,
    tower::ProvideService<const common::JwtConfig, const security::PasswordHashingConfig, authz::SqlSessionProvider,
                          security::HashingPool, const queries::SessionPool>>;

using RefreshService =
    tower::ContextService<records::UpdateRequest<std::monostate, objects::RefreshToken>, records::TokenResponseX,
                          tower::ProvideService<const common::JwtConfig, authz::SqlSessionProvider>,
                          tower::TransactionService, tower::SystemScopeService>;

using LogoutService = tower::ContextService<records::UpdateRequest<>, std::monostate,
                                            tower::ProvideService<const common::JwtConfig, authz::SqlSessionProvider>,
                                            tower::TransactionService, tower::SystemScopeService>;

using PasswordChangeService = tower::ContextService<
    records::PasswordChange, std::monostate,
    tower::ProvideService<const common::JwtConfig, const security::PasswordHashingConfig, authz::SqlSessionProvider,
                          security::HashingPool, const queries::SessionPool>>;

// The certificate file's bytes.
struct CertificateFile {
  std::string bytes;
};

using CertDownloadService =
    tower::ContextService<std::monostate, CertificateFile,
                          tower::ProvideService<const CertificateFolder, boost::asio::thread_pool>>;

// The certificate could not be handed out. NotFound is the caller's input kind (400).
struct CertDownloadError {
  static constexpr std::string_view type_name = "CertDownloadError";
  enum class Kind : std::uint16_t { NotFound = 0, Open = 5000, Read = 5001 };

  Kind kind;
  std::string cause; // the operating system's text, for Open and Read

  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const;
  std::string debug() const;
};

LoginService login_service(const AuthResources& resources);
RefreshService refresh_service(const AuthResources& resources);
LogoutService logout_service(const AuthResources& resources);
PasswordChangeService password_change_service(const AuthResources& resources);
CertDownloadService cert_download_service(const AuthResources& resources);

} // namespace qx::access
