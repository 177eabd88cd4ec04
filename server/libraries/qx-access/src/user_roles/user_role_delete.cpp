/*
 * Takes a role away from a user. Both halves of the path are resolved to ids, the assignment is
 * read to learn whether it is fixed, and then it is deleted on the same connection. The cached
 * grants are dropped after the delete has succeeded.
 */
#include "qx/access/user_role_services.hpp"
#include "qx/access/user_role_steps.hpp"
#include "qx/authz/rbac/layers.hpp"
#include "qx/authz/refresh.hpp"
#include "qx/tower/service_envelope.hpp"
#include "roles/role_steps.hpp"
#include "users/user_steps.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

// Fixed assignments stay; the cached grants go now and again once committed.
asio::awaitable<Result<std::monostate>> remove_user_role(UserRoleDeleteService::Ctx& ctx) {
  QX_CO_CHECK(co_await authz::require_step(ctx, authz::requirements::ManageAccess, authz::system_scope()));
  user_role_steps::Db& db = *ctx.connection;
  const records::UserRoleParam& path = ctx.request.params;
  QX_CO_TRY(auto role, co_await role_steps::role_by_reference(db, path.role));
  QX_CO_TRY(auto user, co_await user_steps::user_by_reference(db, path.user));
  QX_CO_TRY(auto user_role, co_await queries::read_user_role_with_names(db, role.id, user.id));
  // Must precede the delete, which is given the two ids and no condition on the flag. The refusal
  // names role and user, hence the read with names above.
  QX_CO_CHECK(user_role_steps::assert_user_role_not_fixed(user_role));
  QX_CO_CHECK(co_await queries::delete_user_role(db, role.id, user.id));
  authz::refresh_after_user_change(ctx.provided_handle<authz::SqlRbacSource>(), user.id, ctx.post_commit);
  co_return std::monostate{};
}

} // namespace

UserRoleDeleteService user_role_delete_service(const UserRoleResources& r) {
  return UserRoleDeleteService(r.pool, r.rbac, remove_user_role);
}

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::UserRoleDeleteService);
