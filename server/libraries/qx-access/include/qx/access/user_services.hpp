#pragma once
// The management of users: list, read, create, update and delete. System users are neither listed,
// read, changed nor deleted. Disabling, resetting or deleting a user ends its sessions at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/authz/session_provider.hpp"
#include "qx/objects/clock.hpp"
#include "qx/queries/daos/users.hpp"
#include "qx/records/bodies.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/params.hpp"
#include "qx/security/config.hpp"
#include "qx/security/hashing_pool.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::access {

// A user as the API answers it: its row without the password hash.
struct UserRead {
  objects::UserId id;
  std::string name;
  std::string full_name;
  std::optional<std::string> email;
  objects::UtcDateTime created_on;
  objects::UserId created_by_id;
  objects::UtcDateTime modified_on;
  objects::UserId modified_by_id;
  objects::UtcDateTime password_set_on;
  bool password_must_change = false;
  bool enabled = false;
  bool system = false;
  std::string created_by;
  std::string modified_by;

  friend bool operator==(const UserRead&, const UserRead&) = default;
};
QX_RECORD(UserRead, (id, name, full_name, email, created_on, created_by_id, modified_on, modified_by_id,
                     password_set_on, password_must_change, enabled, system, created_by, modified_by))

} // namespace qx::access

namespace qx::access {

namespace asio = boost::asio;

// The refusals of the user services.
struct UserError {
  static constexpr std::string_view type_name = "UserError";
  enum class Kind : std::uint16_t {
    PasswordChangeNotAllowed = 0,
    UserCannotEnableDisableThemselves = 1,
    UpdateRequestHasNothingToUpdate = 2,
    UserNotFound = 1000,
    NotAllowedToDeleteThemselves = 2000,
    SystemUserProtected = 2001,
  };

  Kind kind;

  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const;
  std::string debug() const;
};

// What the user services share, built once at start-up.
struct UserResources {
  std::shared_ptr<queries::UserPool> pool;
  std::shared_ptr<authz::SqlRbacSource> rbac;
  std::shared_ptr<authz::SqlSessionProvider> sessions;
  std::shared_ptr<const security::PasswordHashingConfig> password;
  // Argon2 runs here, never on an I/O thread.
  std::shared_ptr<security::HashingPool> hashing;
};

using UserListService =
    tower::ContextService<records::ListRequest<>, objects::ListResponse<access::UserRead>, tower::ProvideService<>,
                          tower::ConnectionService, tower::SystemScopeService>;

using UserReadService = tower::ContextService<records::ReadRequest<records::UserParam>, access::UserRead,
                                              tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                                              tower::SystemScopeService>;

// Create and update hash a password with no read-write connection held: they check and hash first,
// then open their write transaction themselves and check again inside it.
using UserCreateService =
    tower::ContextService<records::CreateRequest<std::monostate, records::UserCreate>, access::UserRead,
                          tower::ProvideService<authz::SqlRbacSource, const security::PasswordHashingConfig,
                                                security::HashingPool, const queries::UserPool>>;

using UserUpdateService = tower::ContextService<
    records::UpdateRequest<records::UserParam, records::UserUpdate>, access::UserRead,
    tower::ProvideService<authz::SqlRbacSource, const security::PasswordHashingConfig, security::HashingPool,
                          authz::SqlSessionProvider, const queries::UserPool>>;

using UserDeleteService = tower::ContextService<records::DeleteRequest<records::UserParam>, std::monostate,
                                                tower::ProvideService<authz::SqlRbacSource, authz::SqlSessionProvider>,
                                                tower::TransactionService, tower::SystemScopeService>;

UserListService user_list_service(const UserResources& resources);
UserReadService user_read_service(const UserResources& resources);
UserCreateService user_create_service(const UserResources& resources);
UserUpdateService user_update_service(const UserResources& resources);
UserDeleteService user_delete_service(const UserResources& resources);

} // namespace qx::access
