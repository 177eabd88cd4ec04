#pragma once
// The permissions a role holds: list, create and delete. A permission names one permission type on
// the system, on every entity of its kind, or on one project; granting or removing it needs the
// access-management right over that entity.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/queries/daos/permissions.hpp"
#include "qx/records/bodies.hpp"
#include "qx/records/catalog.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/params.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::access {

// A role permission that cannot be created or deleted as asked.
struct PermissionError {
  static constexpr std::string_view type_name = "PermissionError";
  enum class Kind : std::uint8_t {
    PermissionIsFixed = 0,
    RolePermissionMismatch = 1,
    RoleIsFixed = 2,
    UnknownPermission = 3
  };
  Kind kind;
  std::string subject; // the role's name (RoleIsFixed) or the permission type (UnknownPermission)

  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const;
  std::string debug() const;
};

struct PermissionResources {
  std::shared_ptr<queries::PermissionPool> pool;
  std::shared_ptr<authz::SqlRbacSource> rbac;
};

using PermissionListService =
    tower::ContextService<records::ListRequest<records::RoleParam>, objects::ListResponse<records::Permission>,
                          tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                          tower::SystemScopeService>;
using PermissionCreateService =
    tower::ContextService<records::CreateRequest<records::RoleParam, records::PermissionCreate>, records::Permission,
                          tower::ProvideService<authz::SqlRbacSource>, tower::TransactionService,
                          tower::SystemScopeService>;
using PermissionDeleteService = tower::ContextService<records::DeleteRequest<records::RolePermissionParam>,
                                                      std::monostate, tower::ProvideService<authz::SqlRbacSource>,
                                                      tower::TransactionService, tower::SystemScopeService>;

PermissionListService permission_list_service(const PermissionResources& resources);
PermissionCreateService permission_create_service(const PermissionResources& resources);
PermissionDeleteService permission_delete_service(const PermissionResources& resources);

} // namespace qx::access
