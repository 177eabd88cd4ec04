#pragma once
// Who holds which role: the users of a role, one assignment, giving a role to a user and taking it
// away again. Fixed assignments, which the system seeds, stay; system users are given no roles.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/queries/daos/user_roles.hpp"
#include "qx/records/catalog.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/function_bodies.hpp"
#include "qx/records/params.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::access {

// The refusals of the assignment services and of every service that takes a role from a user.
struct UserRoleError {
  static constexpr std::string_view type_name = "UserRoleError";
  enum class Kind : std::uint16_t { FixedUserRole = 0, CannotGrantRoleToSystemUser = 2000 };

  Kind kind;
  std::string role; // the role's name (FixedUserRole only)
  std::string user; // the user's name

  static UserRoleError fixed_user_role(std::string role, std::string user) {
    return {Kind::FixedUserRole, std::move(role), std::move(user)};
  }
  static UserRoleError cannot_grant_role_to_system_user(std::string user) {
    return {Kind::CannotGrantRoleToSystemUser, {}, std::move(user)};
  }

  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const;
  std::string debug() const;
};

struct UserRoleResources {
  std::shared_ptr<queries::UserRolePool> pool;
  std::shared_ptr<authz::SqlRbacSource> rbac;
};

using UserRoleListService =
    tower::ContextService<records::ListRequest<records::RoleParam>, objects::ListResponse<records::UserRole>,
                          tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                          tower::SystemScopeService>;
using UserRoleReadService = tower::ContextService<records::ReadRequest<records::UserRoleParam>, records::UserRole,
                                                  tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                                                  tower::SystemScopeService>;
using UserRoleCreateService = tower::ContextService<records::CreateRequest<records::RoleParam, records::UserRoleCreate>,
                                                    records::UserRole, tower::ProvideService<authz::SqlRbacSource>,
                                                    tower::TransactionService, tower::SystemScopeService>;
using UserRoleDeleteService = tower::ContextService<records::DeleteRequest<records::UserRoleParam>, std::monostate,
                                                    tower::ProvideService<authz::SqlRbacSource>,
                                                    tower::TransactionService, tower::SystemScopeService>;

UserRoleListService user_role_list_service(const UserRoleResources& resources);
UserRoleReadService user_role_read_service(const UserRoleResources& resources);
UserRoleCreateService user_role_create_service(const UserRoleResources& resources);
UserRoleDeleteService user_role_delete_service(const UserRoleResources& resources);

} // namespace qx::access
