#pragma once
// The flat permissions of the simple security mode. They are not stored: a user holds
// "view_project", "develop_project" or "manage_project" on a project through a membership of the
// project's own role, "create_projects" through "project_creator" and "manage_system" through
// "sys_admin". Granting a flat permission adds that membership, revoking it removes it, and the
// listings derive the flat permissions from the memberships and role permissions of the catalog.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/queries/daos/permissions.hpp"
#include "qx/records/bodies.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/params.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::access {

// One flat permission of a user; no project for the system permissions.
struct SimplePermission {
  objects::SimplePermissionType permission;
  std::optional<objects::ProjectName> project;
};
QX_RECORD(SimplePermission, (permission, project))

// Someone with authority on a project, and what conferred it.
struct SimpleProjectAccess {
  objects::UserName user;
  objects::SimplePermissionType permission;
  std::string source;
};
QX_RECORD(SimpleProjectAccess, (user, permission, source))

// A flat permission grant or revoke that is refused as asked.
struct SimplePermissionError {
  static constexpr std::string_view type_name = "SimplePermissionError";
  enum class Kind : std::uint8_t {
    RbacOnlyWildcard = 0,
    ProjectRequired = 1,
    ProjectForbidden = 2,
    ProjectRoleNotFound = 3,
    ProjectNotFound = 4,
  };
  Kind kind;
  std::string subject; // the permission, the role name or the project reference

  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const;
  std::string debug() const;
};

struct SimplePermissionResources {
  std::shared_ptr<queries::PermissionPool> pool;
  std::shared_ptr<authz::SqlRbacSource> rbac;
};

using ListByUserRequest = records::ListRequest<records::PermissionGrantUserQuery>;
using ListByProjectRequest = records::ListRequest<records::PermissionGrantProjectQuery>;

using SimplePermissionGrantService =
    tower::ContextService<records::CreateRequest<std::monostate, records::SimplePermissionGrant>, std::monostate,
                          tower::ProvideService<authz::SqlRbacSource>, tower::TransactionService,
                          tower::SystemScopeService>;
using SimplePermissionRevokeService = tower::ContextService<records::DeleteRequest<records::SimplePermissionGrant>,
                                                            std::monostate, tower::ProvideService<authz::SqlRbacSource>,
                                                            tower::TransactionService, tower::SystemScopeService>;
using SimplePermissionListByUserService =
    tower::ContextService<ListByUserRequest, objects::ListResponse<SimplePermission>,
                          tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                          tower::SystemScopeService>;
using SimplePermissionListByProjectService =
    tower::ContextService<ListByProjectRequest, objects::ListResponse<SimpleProjectAccess>,
                          tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                          tower::SystemScopeService>;

SimplePermissionGrantService simple_permission_grant_service(const SimplePermissionResources& resources);
SimplePermissionRevokeService simple_permission_revoke_service(const SimplePermissionResources& resources);
SimplePermissionListByUserService simple_permission_list_by_user_service(const SimplePermissionResources& resources);
SimplePermissionListByProjectService
simple_permission_list_by_project_service(const SimplePermissionResources& resources);

} // namespace qx::access
