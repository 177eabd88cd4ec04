#include "qx/authz/rbac/layers.hpp"
#include "qx/authz/refresh.hpp"
#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/queries/access_statements.hpp"
#include "qx/tower/service_envelope.hpp"
#include "roles/role_steps.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

asio::awaitable<Result<void>> delete_for_role(role_steps::Db& db,
                                              queries::SqlStatement (*statement_of)(const objects::RoleId&),
                                              std::string_view entity, const objects::RoleId& role) {
  const queries::SqlStatement statement = statement_of(role);
  QX_CO_CHECK(co_await database::execute_of(db, entity, statement));
  co_return Result<void>{};
}

// The role's grants, then its assignments, then the role; the cached grants go now and again once
// committed.
asio::awaitable<Result<std::monostate>> delete_role(RoleDeleteService::Ctx& ctx) {
  QX_CO_CHECK(co_await authz::require_step(ctx, authz::requirements::ManageRoles, authz::system_scope()));
  role_steps::Db& db = *ctx.connection;
  QX_CO_TRY(auto role, co_await role_steps::role_by_reference(db, ctx.request.params.role));
  QX_CO_CHECK(role_steps::assert_not_fixed(role));
  QX_CO_CHECK(co_await delete_for_role(db, queries::delete_grants_of_role, "Permission", role.id));
  QX_CO_CHECK(co_await delete_for_role(db, queries::delete_assignments_of_role, "User Role", role.id));
  QX_CO_CHECK(co_await delete_for_role(db, queries::delete_role, "Role", role.id));
  authz::refresh_after_commit(ctx.provided_handle<authz::SqlRbacSource>(), ctx.post_commit);
  co_return std::monostate{};
}

} // namespace

RoleDeleteService role_delete_service(const RoleResources& r) { return RoleDeleteService(r.pool, r.rbac, delete_role); }

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::RoleDeleteService);
