/*
 * Reads and writes users and sessions over a connection the caller supplies. Most functions first
 * build a statement, which can itself fail and end the call before anything is sent, and then run
 * it under an entity name. Failures travel back in the Result. Arguments are mostly references and
 * the coroutines copy none of them, so callers must keep them alive until the await completes.
 */
#include "qx/queries/daos/sessions.hpp"

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/queries/access_statements.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/lookups.hpp"

namespace qx::queries {

namespace asio = boost::asio;

// Uses the same statement as login_user, but a name without a user can come back as an empty
// optional inside a successful Result.
asio::awaitable<Result<std::optional<records::UserDB>>> find_login_user(CatalogConnection& db,
                                                                        const objects::UserName& name) {
  QX_CO_TRY(auto statement, users_named(name));
  co_return co_await database::fetch_optional_of<records::UserDB>(db, relations::users.entity, statement);
}

asio::awaitable<Result<records::UserDB>> login_user(CatalogConnection& db, const objects::UserName& name) {
  QX_CO_TRY(auto statement, users_named(name));
  co_return co_await fetch_one_of(db, relations::users, statement);
}

asio::awaitable<Result<records::UserDB>> session_user(CatalogConnection& db, const objects::UserId& user) {
  co_return co_await select_one_by(db, relations::users, user);
}

asio::awaitable<Result<void>> write_user_password(CatalogConnection& db, const objects::UserId& user,
                                                  const objects::PasswordHash& hash, const objects::AtTime& at) {
  QX_CO_TRY(auto statement, store_user_password(user, hash, at));
  // The row count is dropped here, so an update that matches no user still returns success.
  QX_CO_CHECK(co_await database::execute_of(db, relations::users.entity, statement));
  co_return Result<void>{};
}

asio::awaitable<Result<records::SessionDB>> session_of_token_pair(CatalogConnection& db,
                                                                  const objects::AccessTokenId& access,
                                                                  const objects::RefreshTokenId& refresh) {
  QX_CO_TRY(auto statement, session_of_tokens(access, refresh));
  co_return co_await fetch_one_of(db, relations::sessions, statement);
}

asio::awaitable<Result<void>> store_session(CatalogConnection& db, const records::SessionDB& session) {
  co_return co_await insert_session(db, session);
}

// Success has two forms: true when the session was stored, false when the statement inserted
// nothing. Callers must test the inner bool as well as the Result, since false carries no error.
asio::awaitable<Result<bool>> store_session_of_unchanged_user(CatalogConnection& db, const records::SessionDB& session,
                                                              const records::UserDB& user) {
  QX_CO_TRY(auto statement, insert_session_of_unchanged_user(session, user));
  QX_CO_TRY(auto stored, co_await database::execute_of(db, relations::sessions.entity, statement));
  // A count of 0 gives false and a count of 1 gives true.
  co_return stored != 0;
}

// The caller chooses the entity name the statement runs under, and the view must outlive the
// await. As the count is discarded, a user without matching sessions is not reported.
asio::awaitable<Result<void>> set_user_sessions_status(CatalogConnection& db, std::string_view entity,
                                                       const objects::UserId& user, objects::SessionStatus status,
                                                       const objects::AtTime& at) {
  QX_CO_TRY(auto statement, set_status_of_user_sessions(user, status, at));
  QX_CO_CHECK(co_await database::execute_of(db, entity, statement));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> set_session_status(CatalogConnection& db, std::string_view entity,
                                                 const objects::AccessTokenId& session, objects::SessionStatus status,
                                                 const objects::AtTime& at) {
  QX_CO_TRY(auto statement, set_status_of_session(session, status, at));
  QX_CO_CHECK(co_await database::execute_of(db, entity, statement));
  co_return Result<void>{};
}

// Unlike set_user_sessions_status, this fixes the entity to that of `relations::sessions` and
// takes its statement from a separate builder.
asio::awaitable<Result<void>> end_active_sessions(CatalogConnection& db, const objects::UserId& user,
                                                  objects::SessionStatus status, const objects::AtTime& at) {
  QX_CO_TRY(auto statement, end_active_sessions_of_user(user, status, at));
  QX_CO_CHECK(co_await database::execute_of(db, relations::sessions.entity, statement));
  co_return Result<void>{};
}

asio::awaitable<Result<std::uint64_t>> purge_sessions_expired_before(CatalogConnection& db,
                                                                     const objects::AtTime& cutoff) {
  QX_CO_TRY(auto statement, delete_sessions_expired_before(cutoff));
  // The count is passed on rather than dropped, so 0 means that the purge succeeded and found
  // nothing to delete.
  co_return co_await database::execute_of(db, relations::sessions.entity, statement);
}

} // namespace qx::queries
