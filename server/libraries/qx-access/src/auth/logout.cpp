/*
 * Marks the session of the caller's access token as logged out, then queues the session provider's
 * refresh among the request's post-commit actions, so that the refresh follows the committed
 * status.
 */
#include "auth/session_steps.hpp"
#include "qx/access/auth_services.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

// Ends the caller's session only; an ended one is stamped again, a missing one is no error.
asio::awaitable<Result<std::monostate>> logout(LogoutService::Ctx& ctx) {
  const records::RequestContext& caller = ctx.request.context;
  auth_steps::Db& db = *ctx.connection;
  // Stamped with the request's own time, not a fresh reading of the clock.
  QX_CO_CHECK(co_await queries::set_session_status(db, "Session Logout", caller.access_token_id,
                                                   objects::SessionStatus::InactiveLogout,
                                                   objects::AtTime(caller.time)));
  // This may also purge expired sessions, at most once an hour per process; a purge that fails
  // makes the logout fail.
  QX_CO_CHECK(co_await auth_steps::refresh_sessions(db, ctx.provided<const common::JwtConfig>(),
                                                    ctx.provided_handle<authz::SqlSessionProvider>(), ctx.post_commit));
  co_return std::monostate{};
}

} // namespace

LogoutService logout_service(const AuthResources& r) { return LogoutService(r.pool, r.jwt, r.sessions, logout); }

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::LogoutService);
