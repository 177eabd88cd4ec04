#include "permissions/permission_steps.hpp"
#include "qx/authz/refresh.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

// The row must belong to the role as addressed: by its id, or by its name exactly. The role itself
// is not looked up, so an unknown role fails here too.
Result<void> assert_role_holds(const objects::RoleIdName& role, const records::PermissionDBWithNames& permission) {
  const bool holds = role.is_id() ? *role.id() == permission.role_id : role.name()->str() == permission.role.str();
  if (!holds)
    return fail(PermissionError{PermissionError::Kind::RolePermissionMismatch, {}});
  return {};
}

Result<void> assert_permission_not_fixed(const records::PermissionDBWithNames& permission) {
  if (permission.fixed.value())
    return fail(PermissionError{PermissionError::Kind::PermissionIsFixed, {}});
  return {};
}

// Existence, then the role, then the requester's rights, then the fixed flag.
asio::awaitable<Result<std::monostate>> delete_permission(PermissionDeleteService::Ctx& ctx) {
  permission_steps::Db& db = *ctx.connection;
  const records::RolePermissionParam& params = ctx.request.params;
  QX_CO_TRY(auto permission, co_await queries::permission_with_names(db, params.permission));
  QX_CO_CHECK(assert_role_holds(params.role, permission));
  const std::optional<objects::ProjectId> project =
      permission_steps::permission_project(permission.entity_type.str(), permission.entity_id);
  QX_CO_CHECK(co_await permission_steps::require_access_management(ctx.provided<authz::SqlRbacSource>(),
                                                                   ctx.request.context, project));
  QX_CO_CHECK(assert_permission_not_fixed(permission));
  QX_CO_CHECK(co_await queries::delete_permission_row(db, permission.id));
  authz::PermissionRow deleted;
  deleted.id = permission.id;
  deleted.role_id = permission.role_id;
  deleted.permission_type = permission.permission_type.str();
  deleted.entity_type = permission.entity_type.str();
  deleted.entity_id = permission.entity_id;
  authz::refresh_after_role_rows_changed(ctx.provided_handle<authz::SqlRbacSource>(), permission.role_id,
                                         std::move(deleted), ctx.post_commit);
  co_return std::monostate{};
}

} // namespace

PermissionDeleteService permission_delete_service(const PermissionResources& r) {
  return PermissionDeleteService(r.pool, r.rbac, delete_permission);
}

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::PermissionDeleteService);
