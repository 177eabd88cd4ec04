/*
 * Trades a refresh token for a new token pair. The token is decoded to its id and matched,
 * together with the caller's access token, to one session; once that session and its user pass
 * their checks, the old session is retired and a new one stored on the same connection. The
 * session provider's refresh is queued to follow the commit.
 */
#include <utility>

#include "auth/session_steps.hpp"
#include "qx/access/auth_services.hpp"
#include "qx/objects/auth_error.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

// The refresh token's id; any token that does not decode is the one invalid-token answer.
Result<objects::RefreshTokenId> decode_refresh_token(const common::JwtConfig& jwt, const objects::RefreshToken& token) {
  // Both tokens of a pair are issued by the same function, so the access-token decoder reads this
  // one; its jti is the refresh token's id.
  auto claims = common::decode_access_token(jwt, token.str());
  if (!claims)
    return fail(objects::AuthError::invalid_refresh_token());
  return objects::RefreshTokenId(claims->jti);
}

Result<void> assert_session_active(const records::SessionDB& session) {
  // A session already renewed is InactiveNewToken, so using its refresh token again ends here.
  if (session.status != objects::SessionStatus::Active)
    return fail(objects::AuthError::invalid_refresh_token());
  return {};
}

asio::awaitable<Result<records::TokenResponseX>> refresh(RefreshService::Ctx& ctx) {
  const records::RequestContext& caller = ctx.request.context;
  const objects::AtTime at(caller.time);
  const common::JwtConfig& jwt = ctx.provided<const common::JwtConfig>();
  auth_steps::Db& db = *ctx.connection;

  QX_CO_TRY(auto refresh_id, decode_refresh_token(jwt, ctx.request.body));
  // A refresh token is only taken with the access token of its own session.
  QX_CO_TRY(auto session, co_await queries::session_of_token_pair(db, caller.access_token_id, refresh_id));
  QX_CO_CHECK(assert_session_active(session));
  // The user is read anew, so one disabled since login gets no further tokens.
  QX_CO_TRY(auto user, co_await queries::session_user(db, caller.user_id));
  QX_CO_CHECK(auth_steps::assert_user_enabled(user));
  // Retired only after every check, so a refused request leaves the session's status as it was.
  QX_CO_CHECK(co_await queries::set_session_status(db, "Session New Token", caller.access_token_id,
                                                   objects::SessionStatus::InactiveNewToken, at));
  // With lifetimes of 900 s for access and 3600 s for refresh, the new refresh token expires 2700
  // s after the new access token.
  QX_CO_TRY(auto tokens, co_await auth_steps::issue_session(db, jwt, caller.user_id, at));
  QX_CO_CHECK(co_await auth_steps::refresh_sessions(db, ctx.provided<const common::JwtConfig>(),
                                                    ctx.provided_handle<authz::SqlSessionProvider>(), ctx.post_commit));
  co_return std::move(tokens);
}

} // namespace

RefreshService refresh_service(const AuthResources& r) { return RefreshService(r.pool, r.jwt, r.sessions, refresh); }

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::RefreshService);
