/*
 * Deletes a role with its dependent rows and passes what was removed to the authorization refresh,
 * after checking the requester's right to manage roles and that the role is not fixed.
 */
#include "qx/authz/rbac/layers.hpp"
#include "qx/authz/refresh.hpp"
#include "qx/tower/service_envelope.hpp"
#include "roles/role_steps.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

// The role's grants, then its assignments, then the role; the cached grants go now and again once
// committed.
asio::awaitable<Result<std::monostate>> delete_role(RoleDeleteService::Ctx& ctx) {
  QX_CO_CHECK(co_await authz::require_step(ctx, authz::requirements::ManageRoles, authz::system_scope()));
  role_steps::Db& db = *ctx.connection;
  QX_CO_TRY(auto role, co_await queries::role_by_reference(db, ctx.request.params.role));
  // Has to run before the delete, so that a fixed role keeps its grants and assignments.
  QX_CO_CHECK(role_steps::assert_not_fixed(role));
  QX_CO_TRY(auto deleted, co_await queries::delete_role_rows(db, role.id));
  // The delete reports the rows it removed because they can no longer be queried here; they are
  // moved out, so deleted must not be used after this call.
  authz::refresh_after_roles_deleted(ctx.provided_handle<authz::SqlRbacSource>(), std::move(deleted.roles),
                                     std::move(deleted.members), std::move(deleted.grants), ctx.post_commit);
  co_return std::monostate{};
}

} // namespace

RoleDeleteService role_delete_service(const RoleResources& r) { return RoleDeleteService(r.pool, r.rbac, delete_role); }

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::RoleDeleteService);
