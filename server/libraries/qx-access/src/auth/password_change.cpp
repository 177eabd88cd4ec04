#include <utility>

#include <spdlog/spdlog.h>

#include "auth/session_steps.hpp"
#include "qx/access/auth_services.hpp"
#include "qx/common/logging.hpp"
#include "qx/objects/auth_error.hpp"
#include "qx/security/password.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

spdlog::logger& password_change_log() {
  static spdlog::logger& logger = common::log_target("qx_services::auth::password_change");
  return logger;
}

// Every failure of the steps is the one authentication answer; a cause on the server's side is
// logged first so that outages stay visible.
QxError authentication_failure(const QxError& cause) {
  if (api_error_is_server_error(cause.api_error()))
    password_change_log().error("Password change failed: {}", cause.debug(true));
  return QxError(objects::AuthError::authentication_failed());
}

// The old password against the user's stored hash, the enabled flag, and the new hash.
asio::awaitable<Result<objects::PasswordHash>> check_and_hash(PasswordChangeService::Ctx& ctx,
                                                              const records::UserDB& user) {
  const records::PasswordChange& body = ctx.request;
  security::HashingPool& hashing_threads = ctx.provided<security::HashingPool>();
  const security::PasswordHashingConfig& hashing = ctx.provided<const security::PasswordHashingConfig>();
  QX_CO_CHECK(co_await auth_steps::assert_current_password(hashing_threads, hashing, user.password_hash,
                                                           security::PasswordCopy(body.old_password.str())));
  QX_CO_CHECK(auth_steps::assert_user_enabled(user));
  // The new password is needed for nothing else: its text moves to the hashing work.
  QX_CO_TRY(auto hash,
            co_await security::hash_password_on(hashing_threads, hashing,
                                                security::PasswordCopy(std::move(ctx.request.new_password).take())));
  co_return objects::PasswordHash::from_stored(std::move(hash));
}

// Inside the write the user is read and checked again, so the outcome is the one a change run
// wholly in the write would give: the old password is verified once more only when the stored hash
// changed since it was checked.
asio::awaitable<Result<void>> write_change(PasswordChangeService::Ctx& ctx, auth_steps::Db& db,
                                           const records::UserDB& checked, const objects::PasswordHash& new_hash,
                                           const objects::AtTime& at, tower::PostCommitActions& after_commit) {
  const records::PasswordChange& body = ctx.request;
  QX_CO_TRY(auto user, co_await queries::login_user(db, body.name));
  if (user.password_hash.str() != checked.password_hash.str()) {
    QX_CO_CHECK(co_await auth_steps::assert_current_password(
        ctx.provided<security::HashingPool>(), ctx.provided<const security::PasswordHashingConfig>(),
        user.password_hash, security::PasswordCopy(body.old_password.str())));
  }
  QX_CO_CHECK(auth_steps::assert_user_enabled(user));
  // The new hash and the cleared must-change flag; nothing else of the row.
  QX_CO_CHECK(co_await queries::write_user_password(db, user.id, new_hash, at));
  QX_CO_CHECK(co_await queries::set_user_sessions_status(db, "Session Password Change", user.id,
                                                         objects::SessionStatus::InactivePasswordChange, at));
  QX_CO_CHECK(co_await auth_steps::refresh_sessions(db, ctx.provided<const common::JwtConfig>(),
                                                    ctx.provided_handle<authz::SqlSessionProvider>(), after_commit));
  co_return Result<void>{};
}

// The user is read and both hashes are computed with no read-write connection held; the single
// read-write connection is taken only for the writes. Beginning, scoping and committing the
// transactions keep their own errors; every other failure is the one authentication answer.
asio::awaitable<Result<std::monostate>> password_change(PasswordChangeService::Ctx& ctx) {
  const objects::AtTime at(objects::unique_utc_now());
  const queries::SessionPool& pool = ctx.provided<const queries::SessionPool>();

  std::optional<records::UserDB> seen;
  {
    QX_CO_TRY(auto reader, co_await auth_steps::begin_system_read(pool));
    auto found = co_await queries::login_user(*reader, ctx.request.name);
    if (!found && found.error().api_error() != ApiError::NotFound)
      co_return std::unexpected(authentication_failure(found.error()));
    if (found)
      seen = std::move(*found);
  }
  if (!seen) {
    // A name without a user takes as long as a wrong password.
    QxError refused = co_await auth_steps::refuse_unknown_user(ctx.provided<security::HashingPool>(),
                                                               ctx.provided<const security::PasswordHashingConfig>(),
                                                               security::PasswordCopy(ctx.request.old_password.str()));
    co_return std::unexpected(std::move(refused));
  }
  auto new_hash = co_await check_and_hash(ctx, *seen);
  if (!new_hash)
    co_return std::unexpected(authentication_failure(new_hash.error()));

  QX_CO_TRY(auto writer, co_await auth_steps::begin_system_write(pool));
  tower::PostCommitActions after_commit;
  auto written = co_await write_change(ctx, *writer, *seen, *new_hash, at, after_commit);
  if (!written)
    co_return std::unexpected(authentication_failure(written.error()));
  QX_CO_CHECK(co_await auth_steps::commit_system_write(writer, std::move(after_commit)));
  co_return std::monostate{};
}

} // namespace

PasswordChangeService password_change_service(const AuthResources& r) {
  return PasswordChangeService(r.jwt, r.password, r.sessions, r.hashing, r.pool, password_change);
}

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::PasswordChangeService);
