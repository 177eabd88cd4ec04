/*
 * Grants and revokes flat permissions by turning them into role memberships: a request names a
 * user, a permission and perhaps a project, and the code finds the role that stands for it and
 * adds or deletes that user's row in it. Both handlers go through checked_grant, which validates
 * the shape of the request, resolves names to ids and checks the requester's rights before
 * anything is written. They then check that the membership is absent or present, write, and pass
 * the user to the authorization refresh. Failures of the flat form itself are
 * SimplePermissionError values.
 */
#include <fmt/format.h>

#include "permissions/permission_steps.hpp"
#include "qx/access/simple_permission_services.hpp"
#include "qx/access/user_role_steps.hpp"
#include "qx/authz/refresh.hpp"
#include "qx/queries/daos/projects.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::access {

std::string SimplePermissionError::message() const {
  switch (kind) {
  case Kind::RbacOnlyWildcard:
    return fmt::format("'{}' is not available in Simple Security Mode; grant 'view_project'/'develop_project' per "
                       "project, or switch to RBAC Mode View to grant an org-wide wildcard",
                       subject);
  case Kind::ProjectRequired: return fmt::format("Permission '{}' is project-scoped and requires a project", subject);
  case Kind::ProjectForbidden:
    return fmt::format("Permission '{}' is system-scoped and must not carry a project", subject);
  case Kind::ProjectRoleNotFound:
    return fmt::format("Per-project role '{}' not found for project; the project may be malformed", subject);
  case Kind::ProjectNotFound: return fmt::format("Project '{}' not found", subject);
  }
  // Reached when kind holds none of the values handled above. The switch has no default, so a
  // compiler can warn when a new kind has no text here.
  return {};
}

std::string SimplePermissionError::debug() const {
  switch (kind) {
  case Kind::RbacOnlyWildcard: return fmt::format("RbacOnlyWildcard({})", subject);
  case Kind::ProjectRequired: return fmt::format("ProjectRequired({})", subject);
  case Kind::ProjectForbidden: return fmt::format("ProjectForbidden({})", subject);
  // The debug format quotes and escapes the role name, so sales_dev prints as
  // ProjectRoleNotFound("sales_dev"); the other kinds print their subject bare.
  case Kind::ProjectRoleNotFound: return fmt::format("ProjectRoleNotFound({:?})", subject);
  case Kind::ProjectNotFound: return fmt::format("ProjectNotFound({})", subject);
  }
  return {};
}

namespace {

namespace asio = boost::asio;
using objects::SimplePermissionType;
using SimpleKind = SimplePermissionError::Kind;

// What a flat permission means in role terms: the membership of this user in this role.
struct ResolvedGrant {
  // Empty for a system grant. It decides which rights checked_grant asks of the requester; the
  // membership row is built from the role and the user alone.
  std::optional<objects::ProjectId> project;
  objects::UserId user;
  objects::RoleId role;
};

std::string simple_permission_text(SimplePermissionType permission) { return std::string(objects::code(permission)); }

// The wildcards have no flat form; the project permissions need a project, the system ones refuse it.
Result<void> validate_grant(const records::SimplePermissionGrant& grant) {
  const SimplePermissionType p = grant.permission;
  // Wildcards are refused first, because the tests below would otherwise treat them as project
  // permissions: whatever is not one of the two system permissions counts as project-scoped.
  if (p == SimplePermissionType::ViewAllProjects || p == SimplePermissionType::DevelopAllProjects)
    return fail(SimplePermissionError{SimpleKind::RbacOnlyWildcard, simple_permission_text(p)});
  const bool system = p == SimplePermissionType::CreateProjects || p == SimplePermissionType::ManageSystem;
  if (system && grant.project)
    return fail(SimplePermissionError{SimpleKind::ProjectForbidden, simple_permission_text(p)});
  if (!system && !grant.project)
    return fail(SimplePermissionError{SimpleKind::ProjectRequired, simple_permission_text(p)});
  return {};
}

std::string_view project_role_suffix(SimplePermissionType permission) {
  switch (permission) {
  case SimplePermissionType::ViewProject: return "view";
  case SimplePermissionType::DevelopProject: return "dev";
  // ManageProject is the permission that lands here, since resolve_grant sends just the three
  // project permissions down this path.
  default: return "admin";
  }
}

// The project's own role of the permission: "<project>_view", "_dev" or "_admin".
asio::awaitable<Result<ResolvedGrant>> resolve_project_grant(user_role_steps::Db& db,
                                                             const records::SimplePermissionGrant& grant,
                                                             const objects::UserId& user) {
  // The dereference relies on validate_grant having refused a project permission without a
  // project, so validation has to run before resolution.
  QX_CO_TRY(auto project, co_await queries::active_project(db, *grant.project));
  // The role is found by its composed name, not by a link from the project. DevelopProject on a
  // project named sales looks up the role sales_dev.
  const std::string role_text = fmt::format("{}_{}", project.name.str(), project_role_suffix(grant.permission));
  // The composed text is checked as a role name, so one that breaks the naming rules fails here
  // and no lookup is made.
  QX_CO_TRY(auto role_name, objects::RoleName::try_from(role_text));
  QX_CO_TRY(auto role, co_await queries::find_role_of_name(db, role_name));
  // This lookup gives an empty result for a missing role, which lets the failure carry the role
  // name that was expected.
  if (!role)
    co_return fail(SimplePermissionError{SimpleKind::ProjectRoleNotFound, role_text});
  co_return ResolvedGrant{project.id, user, role->id};
}

asio::awaitable<Result<ResolvedGrant>> resolve_system_grant(user_role_steps::Db& db, std::string_view role_text,
                                                            const objects::UserId& user) {
  // The text is one of the two literals in resolve_grant and not request input, so it is taken as
  // a stored name without a failure path.
  const objects::RoleName name = objects::RoleName::from_stored(std::string(role_text));
  QX_CO_TRY(auto role, co_await queries::role_of_name(db, name));
  co_return ResolvedGrant{std::nullopt, user, role.id};
}

asio::awaitable<Result<ResolvedGrant>> resolve_grant(user_role_steps::Db& db,
                                                     const records::SimplePermissionGrant& grant) {
  // The user is resolved before the role, so an unknown user is reported ahead of a missing
  // project or project role.
  QX_CO_TRY(auto user, co_await queries::non_system_user_named(db, grant.user));
  switch (grant.permission) {
  case SimplePermissionType::ViewProject:
  case SimplePermissionType::DevelopProject:
  case SimplePermissionType::ManageProject: co_return co_await resolve_project_grant(db, grant, user.id);
  case SimplePermissionType::CreateProjects: co_return co_await resolve_system_grant(db, "project_creator", user.id);
  case SimplePermissionType::ManageSystem: co_return co_await resolve_system_grant(db, "sys_admin", user.id);
  default: break;
  }
  // validate_grant already refuses the wildcards; this answer covers a call that did not pass
  // through it.
  co_return fail(SimplePermissionError{SimpleKind::RbacOnlyWildcard, simple_permission_text(grant.permission)});
}

// Validation, resolution, then the requester's right over the membership: ManageAccess, or on a
// project also ManageProject there.
template <class Ctx>
asio::awaitable<Result<ResolvedGrant>> checked_grant(Ctx& ctx, const records::SimplePermissionGrant& grant) {
  QX_CO_CHECK(validate_grant(grant));
  QX_CO_TRY(auto resolved, co_await resolve_grant(*ctx.connection, grant));
  // The check needs the project id that resolution produced, so it cannot move above
  // resolve_grant. An empty project asks for ManageAccess.
  QX_CO_CHECK(co_await permission_steps::require_access_management(ctx.template provided<authz::SqlRbacSource>(),
                                                                   ctx.request.context, resolved.project));
  co_return resolved;
}

asio::awaitable<Result<std::monostate>> grant_simple_permission(SimplePermissionGrantService::Ctx& ctx) {
  user_role_steps::Db& db = *ctx.connection;
  QX_CO_TRY(auto grant, co_await checked_grant(ctx, ctx.request.body));
  // Granting a permission whose role the user already holds fails here, before the insert is
  // tried.
  QX_CO_CHECK(co_await queries::assert_user_role_absent(db, grant.role, grant.user));
  QX_CO_TRY(auto membership, user_role_steps::build_user_role(grant.role, grant.user, ctx.request.context));
  QX_CO_CHECK(co_await queries::insert_user_role(db, membership));
  // The refresh also gets the post-commit hook, because the new row is not visible outside this
  // transaction until it commits.
  authz::refresh_after_user_change(ctx.provided_handle<authz::SqlRbacSource>(), grant.user, ctx.post_commit);
  co_return std::monostate{};
}

asio::awaitable<Result<std::monostate>> revoke_simple_permission(SimplePermissionRevokeService::Ctx& ctx) {
  user_role_steps::Db& db = *ctx.connection;
  // A revoke goes through the same validation and resolution as a grant, so it must name the
  // permission, and the project where one is needed, in the same way.
  QX_CO_TRY(auto grant, co_await checked_grant(ctx, ctx.request.params));
  QX_CO_CHECK(co_await queries::assert_user_role_present(db, grant.role, grant.user));
  QX_CO_TRY(auto membership, co_await queries::read_user_role_with_names(db, grant.role, grant.user));
  // The membership row is read just above for this check, which has to pass before the delete so
  // that a fixed membership stays in place.
  QX_CO_CHECK(user_role_steps::assert_user_role_not_fixed(membership));
  QX_CO_CHECK(co_await queries::delete_user_role(db, grant.role, grant.user));
  authz::refresh_after_user_change(ctx.provided_handle<authz::SqlRbacSource>(), grant.user, ctx.post_commit);
  co_return std::monostate{};
}

} // namespace

SimplePermissionGrantService simple_permission_grant_service(const SimplePermissionResources& r) {
  return SimplePermissionGrantService(r.pool, r.rbac, grant_simple_permission);
}

SimplePermissionRevokeService simple_permission_revoke_service(const SimplePermissionResources& r) {
  return SimplePermissionRevokeService(r.pool, r.rbac, revoke_simple_permission);
}

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::SimplePermissionGrantService);
QX_SERVICE_ENVELOPE(qx::access::SimplePermissionRevokeService);
