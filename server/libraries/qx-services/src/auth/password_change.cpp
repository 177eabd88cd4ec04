/*
 * Changes a user's password after proving the old one, and ends the sessions that user had. An
 * inner coroutine does the work and returns the precise error of the first failing step; an outer
 * one, which is what the service runs, logs server-side causes and replaces every error with a
 * single answer. The row update and the session update share one timestamp.
 */
#include <utility>

#include <spdlog/spdlog.h>

#include "auth/session_steps.hpp"
#include "qx/common/logging.hpp"
#include "qx/database/access.hpp"
#include "qx/objects/auth_error.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/security/password.hpp"
#include "qx/services/auth/auth_services.hpp"

namespace qx::services {

namespace {

namespace asio = boost::asio;
namespace dxo = objects::dxo;

namespace relations = queries::relations;

spdlog::logger& password_change_log() {
  static spdlog::logger& logger = common::log_target("qx_services::auth::password_change");
  return logger;
}

// Writes the new hash, when it was set, and clears the must-change flag; nothing else of the row.
asio::awaitable<Result<void>> store_new_password(auth_steps::Db& db, const objects::UserId& user,
                                                 const objects::PasswordHash& hash, const objects::AtTime& at) {
  queries::Update update(relations::users.name);
  update.set("password_hash", queries::key_sql_value(hash))
      .set("password_set_on", queries::field_sql_value(at))
      .set("password_must_change", queries::key_sql_value(objects::PasswordMustChange(false)))
      .where(queries::eq(queries::Sql::ident("id"),
                         queries::Sql::value(objects::SqlValue(std::in_place_type<std::string>, user.to_text()))));
  // Building the statement can fail by itself, and that error is passed on unchanged. A failure of
  // the database is turned into one that names the users entity.
  QX_CO_TRY(auto statement, update.statement());
  auto updated = co_await database::execute(db, statement);
  if (!updated)
    co_return std::unexpected(queries::statement_failure(relations::users.entity, std::move(updated).error()));
  co_return Result<void>{};
}

asio::awaitable<Result<std::monostate>> change_password(PasswordChangeService::Ctx& ctx) {
  const objects::AtTime at(objects::unique_utc_now());
  const dxo::PasswordChange& body = ctx.request;
  asio::thread_pool& blocking = ctx.provided<asio::thread_pool>();
  auth_steps::Db& db = *ctx.connection;

  QX_CO_TRY(auto user, co_await auth_steps::user_by_name(db, body.name));
  QX_CO_CHECK(co_await auth_steps::assert_current_password(blocking, user.password_hash, body.old_password.str()));
  // The must-change flag is not tested here, unlike at login: a user refused there because of it
  // can still pass through this service, which clears it.
  QX_CO_CHECK(auth_steps::assert_user_enabled(user));
  // The new password is hashed only after the old one was accepted, and on the blocking pool, so
  // this costly work does not hold up the coroutine's executor.
  QX_CO_TRY(auto hash, co_await security::hash_password_on(
                           blocking, ctx.provided<const security::PasswordHashingConfig>(), body.new_password.str()));
  const objects::PasswordHash new_hash = objects::PasswordHash::from_stored(std::move(hash));
  QX_CO_CHECK(co_await store_new_password(db, user.id, new_hash, at));
  // The user's sessions are marked inactive after the new hash is stored, and the refresh has to
  // follow so that it works from the changed rows.
  QX_CO_CHECK(co_await auth_steps::set_session_status(db, "Session Password Change", "user_id", user.id.id(),
                                                      objects::SessionStatus::InactivePasswordChange, at));
  QX_CO_CHECK(
      co_await auth_steps::refresh_sessions(db, ctx.provided_handle<authz::SqlSessionProvider>(), ctx.post_commit));
  co_return std::monostate{};
}

// Every failure is the one authentication answer; a cause on the server's side is logged first so
// that outages stay visible.
asio::awaitable<Result<std::monostate>> password_change(PasswordChangeService::Ctx& ctx) {
  auto changed = co_await change_password(ctx);
  if (changed)
    co_return changed;
  // Causes on the caller's side, such as a wrong old password, are not logged here.
  if (tower::api_error_is_server_error(changed.error().api_error()))
    password_change_log().error("Password change failed: {}", changed.error().debug(true));
  co_return fail(objects::AuthError::authentication_failed());
}

} // namespace

PasswordChangeService password_change_service(const AuthResources& r) {
  return PasswordChangeService(r.pool, r.password, r.sessions, r.blocking, password_change);
}

} // namespace qx::services
