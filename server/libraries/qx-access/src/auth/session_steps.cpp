#include "auth/session_steps.hpp"

#include <chrono>
#include <limits>
#include <mutex>

#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include "qx/access/error_codes.hpp"
#include "qx/authz/refresh.hpp"
#include "qx/common/blocking.hpp"
#include "qx/common/logging.hpp"
#include "qx/objects/auth_error.hpp"
#include "qx/records/builders.hpp"
#include "qx/security/password.hpp"

namespace qx::access::auth_steps {

namespace {

spdlog::logger& current_password_log() {
  static spdlog::logger& logger = common::log_target("qx_services::auth::layers::assert_current_password");
  return logger;
}

// The salt of the dummy hash: any fixed 16 bytes.
constexpr std::string_view dummy_salt = "qx-dummy-salt-16";

// The work of verifying a password against a stored hash of the configured settings, spent where there
// is no such hash (a name without a user, a stored text that is no hash), so that the answer takes as
// long as a wrong password's: Argon2 over the password with the settings and a fixed salt, the result
// dropped.
void verify_against_dummy(const security::PasswordHashingConfig& config, std::string_view password) {
  if (auto params = config.hasher())
    (void)security::hash_password_with_salt(*params, password, dummy_salt);
}

spdlog::logger& create_token_log() {
  static spdlog::logger& logger = common::log_target("qx_services::auth::layers::create_access_token");
  return logger;
}

// Seconds after the instant, or an internal failure when the sum leaves the range of a time.
Result<objects::AtTime> seconds_after(objects::UtcDateTime instant, std::int64_t seconds) {
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000 / 2;
  if (seconds > limit || seconds < -limit)
    return fail(InlineError::at(ApiError::InternalError, "the access-token lifetime is out of range",
                                codes::access_token_lifetime_out_of_range));
  auto expires = objects::AtTime::from_millis(objects::epoch_millis(instant) + seconds * 1000);
  if (!expires)
    return fail(InlineError::at(ApiError::InternalError, "the session expiry is out of range",
                                codes::session_expiry_out_of_range));
  return *expires;
}

// expires_on: the access-token lifetime after a fresh instant of the record clock.
Result<objects::AtTime> session_expiration(const common::JwtConfig& jwt) {
  return seconds_after(objects::unique_utc_now(), jwt.access_token_expiration);
}

Result<records::SessionDB> build_session(const objects::UserId& user, const objects::AtTime& at,
                                         const common::JwtConfig& jwt) {
  records::SessionDBBuilder builder;
  builder.set(&records::SessionDB::user_id, user);
  builder.set(&records::SessionDB::created_on, at);
  auto expires = QX_TRY(session_expiration(jwt));
  builder.set(&records::SessionDB::expires_on, expires);
  return builder.build();
}

// The token pair of the session: the access token expires with the session, the refresh token the
// difference of the two lifetimes later.
Result<records::TokenResponseX> create_access_token(const common::JwtConfig& jwt, const records::SessionDB& session) {
  const std::int64_t exp =
      std::chrono::duration_cast<std::chrono::seconds>(session.expires_on.value().time_since_epoch()).count();
  auto access = QX_TRY(common::issue_access_token(jwt, common::TokenClaims{session.access_token_id.id(), exp}));
  const std::int64_t refresh_exp = exp + jwt.refresh_lifetime() - jwt.access_token_expiration;
  auto refresh =
      QX_TRY(common::issue_access_token(jwt, common::TokenClaims{session.refresh_token_id.id(), refresh_exp}));
  create_token_log().info("auth.login: success user_id={} access_token_id={}", session.user_id.to_text(),
                          session.access_token_id.to_text());
  return records::TokenResponseX{std::move(access), std::move(refresh), "Bearer", jwt.access_token_expiration};
}

// The expired-session purge runs at most once an hour in the process.
bool expired_purge_due() {
  static std::mutex mutex;
  static std::chrono::steady_clock::time_point last{};
  static bool ran = false;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex);
  if (ran && now - last < std::chrono::hours(1))
    return false;
  ran = true;
  last = now;
  return true;
}

// A session is kept while its refresh token may still renew it: the refresh token's lifetime beyond
// the access token's after its expiry. A window past the range of times keeps every session.
asio::awaitable<Result<void>> delete_expired_sessions(Db& db, const common::JwtConfig& jwt) {
  if (!expired_purge_due())
    co_return Result<void>{};
  const std::int64_t window = jwt.refresh_lifetime() - jwt.access_token_expiration;
  auto cutoff = seconds_after(objects::unique_utc_now(), -std::max<std::int64_t>(window, 0));
  if (!cutoff)
    co_return Result<void>{};
  QX_CO_TRY(auto deleted, co_await queries::purge_sessions_expired_before(db, *cutoff));
  spdlog::debug("Deleted {} expired sessions", deleted);
  co_return Result<void>{};
}

} // namespace

asio::awaitable<Result<tower::ConnectionHolder>> begin_system_read(const queries::SessionPool& pool) {
  QX_CO_TRY(auto begun, co_await tower::detail::begin_request_read(pool));
  tower::ConnectionHolder holder{Db(std::move(begun))};
  QX_CO_CHECK(co_await tower::apply_system_scope(holder));
  co_return std::move(holder);
}

asio::awaitable<Result<tower::ConnectionHolder>> begin_system_write(const queries::SessionPool& pool) {
  QX_CO_TRY(auto begun, co_await tower::detail::begin_request_write(pool));
  tower::ConnectionHolder holder{Db(std::move(begun))};
  QX_CO_CHECK(co_await tower::apply_system_scope(holder));
  co_return std::move(holder);
}

asio::awaitable<Result<void>> commit_system_write(tower::ConnectionHolder& writer, tower::PostCommitActions actions) {
  auto* tx = writer.open_transaction();
  if (tx == nullptr)
    co_return fail(tower::ConnectionError::of(tower::ConnectionError::Variant::ConnectionLost));
  co_return co_await tower::detail::commit_then_run_actions(std::move(*tx), std::move(actions));
}

asio::awaitable<Result<void>> assert_current_password(security::HashingPool& hashing_threads,
                                                      const security::PasswordHashingConfig& config,
                                                      const objects::PasswordHash& stored,
                                                      security::PasswordCopy password) {
  // Verified on the hashing threads; a stored text that is no PHC string matches no password, after the
  // work a real one costs.
  auto work = [config, phc = stored.str(), password = std::move(password)]() -> Result<bool> {
    auto verified = security::verify_password(phc, password.view());
    if (!verified && verified.error().kind == security::PasswordError::Kind::MalformedHash) {
      verify_against_dummy(config, password.view());
      return false;
    }
    if (!verified)
      return fail(std::move(verified).error());
    return *verified;
  };
  auto verifying = common::run_blocking(hashing_threads.get_executor(), std::move(work));
  QX_CO_TRY(const bool matches, co_await std::move(verifying));
  if (!matches) {
    current_password_log().error("Authentication failed: invalid password");
    co_return fail(objects::AuthError::authentication_failed());
  }
  co_return Result<void>{};
}

asio::awaitable<QxError> refuse_unknown_user(security::HashingPool& hashing_threads,
                                             const security::PasswordHashingConfig& config,
                                             security::PasswordCopy password) {
  // The same Argon2 work as a real check, so an unknown name answers no sooner than a wrong password.
  auto work = [config, password = std::move(password)]() -> bool {
    verify_against_dummy(config, password.view());
    return false;
  };
  auto verifying = common::run_blocking(hashing_threads.get_executor(), std::move(work));
  co_await std::move(verifying);
  co_return QxError(objects::AuthError::authentication_failed());
}

Result<void> assert_user_enabled(const records::UserDB& user) {
  if (!user.enabled.value())
    return fail(objects::AuthError::user_disabled());
  return {};
}

asio::awaitable<Result<records::TokenResponseX>> issue_session(Db& db, const common::JwtConfig& jwt,
                                                               const objects::UserId& user, const objects::AtTime& at) {
  QX_CO_TRY(auto session, build_session(user, at, jwt));
  QX_CO_CHECK(co_await queries::store_session(db, session));
  co_return create_access_token(jwt, session);
}

asio::awaitable<Result<std::optional<records::TokenResponseX>>>
issue_session_of_unchanged_user(Db& db, const common::JwtConfig& jwt, const records::UserDB& user,
                                const objects::AtTime& at) {
  QX_CO_TRY(auto session, build_session(user.id, at, jwt));
  QX_CO_TRY(const bool stored, co_await queries::store_session_of_unchanged_user(db, session, user));
  if (!stored)
    co_return std::optional<records::TokenResponseX>{};
  QX_CO_TRY(auto tokens, create_access_token(jwt, session));
  co_return std::optional(std::move(tokens));
}

asio::awaitable<Result<void>> refresh_sessions(Db& db, const common::JwtConfig& jwt,
                                               const std::shared_ptr<authz::SqlSessionProvider>& sessions,
                                               tower::PostCommitActions& after_commit) {
  QX_CO_CHECK(co_await delete_expired_sessions(db, jwt));
  authz::refresh_after_commit(sessions, after_commit);
  co_return Result<void>{};
}

} // namespace qx::access::auth_steps
