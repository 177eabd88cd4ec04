#include "qx/authz/rbac/layers.hpp"
#include "qx/tower/service_envelope.hpp"
#include "users/user_steps.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

// The user is found and its system flag checked before authorization: a caller without the right
// learns only that a user exists.
asio::awaitable<Result<access::UserRead>> read_user(UserReadService::Ctx& ctx) {
  user_steps::Db& db = *ctx.connection;
  QX_CO_TRY(auto row, co_await queries::user_with_names_by_reference(db, ctx.request.params.user));
  if (row.system.value())
    co_return fail(UserError{UserError::Kind::UserNotFound});
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::SelfUserOrManageAccess, authz::user_scope(row.id)));
  co_return user_steps::user_read_from_row(row);
}

} // namespace

UserReadService user_read_service(const UserResources& r) { return UserReadService(r.pool, r.rbac, read_user); }

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::UserReadService);
