#pragma once
// Start-up preparation of authorization: the agent store's kind, the administrator's extension
// grants, the agent service's identity with its role, grants and session, and the check of the
// security mode. Every step reads before it writes and only adds what is missing.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qx/authz/rbac/registry.hpp"
#include "qx/queries/daos/grants.hpp"
#include "qx/security/config.hpp"
#include "qx/security/hashing_pool.hpp"

namespace qx::authz {

namespace asio = boost::asio;

// The agent service's fixed identity.
inline const UserId aiagent_user_id = UserId::parse("000000000000000000000a1000").value();
inline const RoleId aiagent_role_id = RoleId::parse("000000000000000000000a2000").value();
// The access-token id (jti) of the agent's provisioned bearer token, unless configured otherwise.
inline const objects::AccessTokenId default_aiagent_access_token_id =
    objects::AccessTokenId::parse("000000000000000000000a3000").value();

// The seeded rows the bootstrap relies on.
inline const UserId system_user_id = UserId::parse("00000000000000000000000000").value();
inline const RoleId sys_admin_role_id = RoleId::parse("00000000000000000000000008").value();

enum class SecurityMode : std::uint8_t { Rbac, Simple };

struct BootstrapSettings {
  objects::AccessTokenId aiagent_access_token_id = default_aiagent_access_token_id;
  security::PasswordHashingConfig password;
  SecurityMode security_mode = SecurityMode::Rbac;
};

struct AuthzBootstrapError {
  static constexpr std::string_view type_name = "AuthzBootstrapError";
  enum class Kind : std::uint16_t { TransactionBegin = 5000, TransactionCommit = 5001, NotRepresentable = 5002 };

  Kind kind;
  std::string text;      // the database error, or the reasons one per line
  std::size_t count = 0; // NotRepresentable: the number of reasons

  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const;
  std::string debug() const;
};

// Registers the "ai" kind into the registry, writes what is missing in one transaction, commits,
// then judges the catalog for the simple mode when that mode is configured. The agent's password is
// hashed on the hashing threads.
asio::awaitable<Result<void>> authz_bootstrap(database::ServingPool& pool, RbacRegistry& registry,
                                              const BootstrapSettings& settings, security::HashingPool& hashing);

} // namespace qx::authz
