/*
 * Decides whether a requester may manage a permission, and words the errors of the permission
 * handlers. A caller passes the permission's entity type and id to permission_project, then hands
 * the result to require_access_management, which accepts ManageAccess in system scope or, if there
 * is a project, ManageProject on it.
 */
#include "permissions/permission_steps.hpp"

#include <fmt/format.h>

#include "qx/authz/rbac/layers.hpp"

namespace qx::access {

namespace asio = boost::asio;

// The subject is the role's name for RoleIsFixed and the permission type for UnknownPermission;
// the other two kinds do not use it.
std::string PermissionError::message() const {
  switch (kind) {
  case Kind::PermissionIsFixed: return "The permission is a system permission that cannot be deleted";
  case Kind::RolePermissionMismatch: return "The given role does not have the given permission";
  case Kind::RoleIsFixed:
    return fmt::format("Role '{}' is system-managed; its permissions cannot be modified", subject);
  case Kind::UnknownPermission:
    return fmt::format("Permission '{}' is not registered in the authorization registry (no built-in or extension "
                       "entity kind declares it)",
                       subject);
  }
  return {};
}

std::string PermissionError::debug() const {
  switch (kind) {
  case Kind::PermissionIsFixed: return "PermissionIsFixed";
  case Kind::RolePermissionMismatch: return "RolePermissionMismatch";
  case Kind::RoleIsFixed: return fmt::format("RoleIsFixed({:?})", subject);
  case Kind::UnknownPermission: return fmt::format("UnknownPermission({:?})", subject);
  }
  return {};
}

namespace permission_steps {

asio::awaitable<Result<void>> require_access_management(authz::SqlRbacSource& source,
                                                        const records::RequestContext& requester,
                                                        const std::optional<objects::ProjectId>& project) {
  QX_CO_TRY(auto grants, co_await source.grants_for(requester.user_id));
  if (authz::satisfies(*grants, authz::Need::ManageAccess, authz::system_scope()))
    co_return Result<void>{};
  // Without a project there is no second right to try, so the error names ManageAccess alone;
  // further down it names both rights, since either would have been enough.
  if (!project)
    co_return fail(authz::RbacError{"ManageAccess", authz::scope_text(authz::system_scope())});
  const authz::Scope on = authz::project_scope(*project);
  if (authz::satisfies(*grants, authz::Need::ManageProject, on))
    co_return Result<void>{};
  co_return fail(authz::RbacError{"(ManageAccess, ManageProject)", authz::scope_text(on)});
}

// An empty result means that no single project is concerned, which leaves the requester only the
// system-wide right. That happens for another entity type, for a missing id and for an id that
// entity_of_stored resolves to nothing.
std::optional<objects::ProjectId> permission_project(std::string_view entity_type,
                                                     const std::optional<objects::EntityId>& entity) {
  if (entity_type != "project" || !entity)
    return std::nullopt;
  auto on = authz::entity_of_stored(*entity);
  if (!on)
    return std::nullopt;
  return objects::ProjectId(on->id());
}

} // namespace permission_steps
} // namespace qx::access
