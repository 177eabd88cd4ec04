#include <utility>

#include "auth/session_steps.hpp"
#include "qx/access/auth_services.hpp"
#include "qx/objects/auth_error.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

// An unknown name is answered like a wrong password, and logs nothing.
Result<records::UserDB> assert_login_user(std::optional<records::UserDB> user) {
  if (!user)
    return fail(objects::AuthError::authentication_failed());
  return std::move(*user);
}

Result<void> assert_no_password_change_required(const records::UserDB& user) {
  if (user.password_must_change.value())
    return fail(objects::AuthError::user_must_change_password());
  return {};
}

// The user and its password are checked on a reading transaction, and the hash is verified with no
// connection held; the single read-write connection is taken only to store the session. The session
// is stored only while the user's row still holds what was checked, so the answer is the one a login
// run wholly in the write would give; only when the row changed meanwhile is the user read again in
// the write and checked again, the password verified once more only when its hash changed.
asio::awaitable<Result<records::TokenResponseX>> login(LoginService::Ctx& ctx) {
  const objects::AtTime at(objects::unique_utc_now());
  const records::Login& body = ctx.request;
  const queries::SessionPool& pool = ctx.provided<const queries::SessionPool>();
  security::HashingPool& hashing_threads = ctx.provided<security::HashingPool>();
  const security::PasswordHashingConfig& hashing = ctx.provided<const security::PasswordHashingConfig>();
  const common::JwtConfig& jwt = ctx.provided<const common::JwtConfig>();

  std::optional<records::UserDB> seen;
  {
    QX_CO_TRY(auto reader, co_await auth_steps::begin_system_read(pool));
    QX_CO_TRY(auto found, co_await queries::find_login_user(*reader, body.name));
    seen = std::move(found);
  }
  if (!seen) {
    QxError refused =
        co_await auth_steps::refuse_unknown_user(hashing_threads, hashing, security::PasswordCopy(body.password.str()));
    co_return std::unexpected(std::move(refused));
  }
  QX_CO_TRY(auto verified, assert_login_user(std::move(seen)));
  QX_CO_CHECK(co_await auth_steps::assert_current_password(hashing_threads, hashing, verified.password_hash,
                                                           security::PasswordCopy(body.password.str())));
  QX_CO_CHECK(auth_steps::assert_user_enabled(verified));
  QX_CO_CHECK(assert_no_password_change_required(verified));

  QX_CO_TRY(auto writer, co_await auth_steps::begin_system_write(pool));
  auth_steps::Db& db = *writer;
  QX_CO_TRY(auto issued, co_await auth_steps::issue_session_of_unchanged_user(db, jwt, verified, at));
  if (!issued) {
    QX_CO_TRY(auto found, co_await queries::find_login_user(db, body.name));
    QX_CO_TRY(auto user, assert_login_user(std::move(found)));
    if (user.password_hash.str() != verified.password_hash.str()) {
      QX_CO_CHECK(co_await auth_steps::assert_current_password(hashing_threads, hashing, user.password_hash,
                                                               security::PasswordCopy(body.password.str())));
    }
    QX_CO_CHECK(auth_steps::assert_user_enabled(user));
    QX_CO_CHECK(assert_no_password_change_required(user));
    QX_CO_TRY(auto tokens, co_await auth_steps::issue_session(db, jwt, user.id, at));
    issued = std::move(tokens);
  }
  tower::PostCommitActions after_commit;
  QX_CO_CHECK(
      co_await auth_steps::refresh_sessions(db, jwt, ctx.provided_handle<authz::SqlSessionProvider>(), after_commit));
  QX_CO_CHECK(co_await auth_steps::commit_system_write(writer, std::move(after_commit)));
  co_return std::move(*issued);
}

} // namespace

LoginService login_service(const AuthResources& r) {
  return LoginService(r.jwt, r.password, r.sessions, r.hashing, r.pool, login);
}

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::LoginService);
