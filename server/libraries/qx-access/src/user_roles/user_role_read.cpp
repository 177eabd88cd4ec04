/*
 * Reads one assignment, named by a role and a user, and answers it with the names filled in. Both
 * references are resolved to ids before the assignment is looked up.
 */
#include "qx/access/user_role_services.hpp"
#include "qx/access/user_role_steps.hpp"
#include "qx/authz/rbac/layers.hpp"
#include "qx/records/conversions.hpp"
#include "qx/tower/service_envelope.hpp"
#include "roles/role_steps.hpp"
#include "users/user_steps.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

asio::awaitable<Result<records::UserRole>> read_user_role(UserRoleReadService::Ctx& ctx) {
  // Wider than for granting and removing, which need ManageAccess. It runs before the lookups, so
  // a refused caller does not learn whether the role or user exists.
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ManageAccessOrAnyProjectManager, authz::system_scope()));
  user_role_steps::Db& db = *ctx.connection;
  const records::UserRoleParam& path = ctx.request.params;
  QX_CO_TRY(auto role, co_await role_steps::role_by_reference(db, path.role));
  QX_CO_TRY(auto user, co_await user_steps::user_by_reference(db, path.user));
  QX_CO_TRY(auto row, co_await queries::read_user_role_with_names(db, role.id, user.id));
  co_return records::user_role_from_row(row).build();
}

} // namespace

UserRoleReadService user_role_read_service(const UserRoleResources& r) {
  return UserRoleReadService(r.pool, r.rbac, read_user_role);
}

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::UserRoleReadService);
