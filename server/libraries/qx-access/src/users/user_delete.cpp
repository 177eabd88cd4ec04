/*
 * Deletes a user and ends its access. After authorization the reference is resolved and the user
 * checked, and then its rows are deleted and its active sessions ended on the request's
 * connection. The refreshes of the cached sessions and grants are arranged last, once no step that
 * can fail remains.
 */
#include "auth/session_steps.hpp"
#include "qx/authz/rbac/layers.hpp"
#include "qx/authz/refresh.hpp"
#include "qx/tower/service_envelope.hpp"
#include "users/user_steps.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

// System users first, then the requester's own account.
Result<void> assert_deletable(const records::UserDB& user, const objects::UserId& requester) {
  QX_TRY(user_steps::assert_not_system(user));
  // Compared by id, since the path may name the user by name or by id and both must be caught.
  if (user.id == requester)
    return fail(UserError{UserError::Kind::NotAllowedToDeleteThemselves});
  return {};
}

asio::awaitable<Result<std::monostate>> delete_user(UserDeleteService::Ctx& ctx) {
  QX_CO_CHECK(co_await authz::require_step(ctx, authz::requirements::ManageAccess, authz::system_scope()));
  user_steps::Db& db = *ctx.connection;
  QX_CO_TRY(auto user, co_await user_steps::user_by_reference(db, ctx.request.params.user));
  // Comes before the first write, so a refused deletion has changed nothing.
  QX_CO_CHECK(assert_deletable(user, ctx.request.context.user_id));
  QX_CO_CHECK(co_await queries::delete_user_rows(db, user.id));
  // The deleted user's sessions end and its cached grants go with the commit.
  const objects::AtTime at(ctx.request.context.time);
  // Works from the id read earlier, as the user's rows are already deleted by now.
  QX_CO_CHECK(co_await auth_steps::end_active_sessions(db, user.id, objects::SessionStatus::InactiveUserDisabled, at));
  authz::refresh_after_commit(ctx.provided_handle<authz::SqlSessionProvider>(), ctx.post_commit);
  authz::refresh_after_user_change(ctx.provided_handle<authz::SqlRbacSource>(), user.id, ctx.post_commit);
  co_return std::monostate{};
}

} // namespace

UserDeleteService user_delete_service(const UserResources& r) {
  return UserDeleteService(r.pool, r.rbac, r.sessions, delete_user);
}

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::UserDeleteService);
