/*
 * Answers a login by taking the request through a fixed chain of checks on one connection and then
 * issuing a session's tokens. Each step ends the coroutine with its own error when it fails, so
 * tokens are issued only after the name, password, enabled state and must-change flag have all
 * passed. The sessions are refreshed last, once the new one has been issued.
 */
#include <utility>

#include "auth/session_steps.hpp"
#include "qx/objects/auth_error.hpp"
#include "qx/services/auth/auth_services.hpp"

namespace qx::services {

namespace {

namespace asio = boost::asio;
namespace dxo = objects::dxo;

// An unknown name is answered like a wrong password, and logs nothing.
Result<dxo::UserDB> assert_login_user(std::optional<dxo::UserDB> user) {
  if (!user)
    return fail(objects::AuthError::authentication_failed());
  return std::move(*user);
}

Result<void> assert_no_password_change_required(const dxo::UserDB& user) {
  if (user.password_must_change.value())
    return fail(objects::AuthError::user_must_change_password());
  return {};
}

asio::awaitable<Result<dxo::TokenResponseX>> login(LoginService::Ctx& ctx) {
  const objects::AtTime at(objects::unique_utc_now());
  const dxo::Login& body = ctx.request;
  auth_steps::Db& db = *ctx.connection;

  QX_CO_TRY(auto found, co_await auth_steps::find_user_by_name(db, body.name));
  QX_CO_TRY(auto user, assert_login_user(std::move(found)));
  // The password comes before the two account checks, so a caller without it never learns that the
  // account is disabled or awaits a password change.
  QX_CO_CHECK(co_await auth_steps::assert_current_password(ctx.provided<asio::thread_pool>(), user.password_hash,
                                                           body.password.str()));
  QX_CO_CHECK(auth_steps::assert_user_enabled(user));
  QX_CO_CHECK(assert_no_password_change_required(user));
  QX_CO_TRY(auto tokens, co_await auth_steps::issue_session(db, ctx.provided<const common::JwtConfig>(), user.id, at));
  QX_CO_CHECK(
      co_await auth_steps::refresh_sessions(db, ctx.provided_handle<authz::SqlSessionProvider>(), ctx.post_commit));
  co_return std::move(tokens);
}

} // namespace

LoginService login_service(const AuthResources& r) {
  return LoginService(r.pool, r.jwt, r.sessions, r.blocking, login);
}

} // namespace qx::services
