/*
 * Looks up users, checks that names and emails are free, and writes, changes or deletes user rows.
 * The free checks treat a missing row as success and share one error builder, while the
 * single-user reads treat it as a failure. Creating and deleting a user takes two statements each,
 * in opposite orders, so that an assignment is not left without its user. Neither pair is wrapped
 * in a transaction here, so undoing a half-finished one is up to the caller.
 */
#include "qx/queries/daos/users.hpp"

#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/database/sql_error.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/lookups_relations.hpp"

namespace qx::queries {

namespace asio = boost::asio;

namespace {
// Pairs the record with names to its columns; the plain reads and the free checks use
// relations::users instead.
constexpr auto users_with_names = relation<records::UserDBWithNames, objects::UserWithNamesColumns>();

// Builds the error without raising it; callers wrap it in fail. For column "name" and value "x"
// the detail reads " for 'name' = 'x'".
QxError user_taken(std::string_view column, const std::string& value) {
  return database::SqlError::entity_already_exists(std::string(relations::users.entity),
                                                   fmt::format(" for '{}' = '{}'", column, value));
}
} // namespace

asio::awaitable<Result<records::UserDB>> user_by_reference(CatalogConnection& db,
                                                           const objects::UserIdName& reference) {
  // The reference is handed to the builder as it came, and a builder error returns before any
  // query is sent.
  QX_CO_TRY(auto statement, newest_user(reference));
  co_return co_await fetch_one_of(db, relations::users, statement);
}

asio::awaitable<Result<records::UserDBWithNames>> user_with_names_by_reference(CatalogConnection& db,
                                                                               const objects::UserIdName& reference) {
  // Same lookup as user_by_reference, but through the statement and relation that also carry the
  // joined names.
  QX_CO_TRY(auto statement, newest_user_with_names(reference));
  co_return co_await fetch_one_of(db, users_with_names, statement);
}

asio::awaitable<Result<records::UserDBWithNames>> user_with_names(CatalogConnection& db, const objects::UserId& user) {
  // The same builder name as above, called here with a plain user id in place of a reference.
  QX_CO_TRY(auto statement, newest_user_with_names(user));
  co_return co_await fetch_one_of(db, users_with_names, statement);
}

asio::awaitable<Result<std::vector<records::UserDBWithNames>>>
user_list_page(CatalogConnection& db, const objects::ListQueryParams& query,
               std::span<const objects::ListCondition> own) {
  co_return co_await relation_page(db, users_with_names, query, own);
}

// There is no exception for a current holder, unlike with emails: a user's own present name counts
// as taken, so an update should ask only when the name really changes.
asio::awaitable<Result<void>> assert_user_name_free(CatalogConnection& db, const objects::UserName& name) {
  QX_CO_TRY(auto statement, first_user_named(name));
  QX_CO_TRY(auto found, co_await fetch_optional_of(db, relations::users, statement));
  if (found)
    co_return fail(user_taken("name", name.str()));
  co_return Result<void>{};
}

// The holder is the user who may already have the address. Leave it empty for a new user, so that
// any match counts as a clash.
asio::awaitable<Result<void>> assert_email_free(CatalogConnection& db, const std::optional<objects::Email>& email,
                                                const std::optional<objects::UserId>& holder) {
  // Without an email there is nothing to clash with, so no query is run.
  if (!email)
    co_return Result<void>{};
  QX_CO_TRY(auto statement, first_user_with_email(*email));
  QX_CO_TRY(auto found, co_await fetch_optional_of(db, relations::users, statement));
  // If the row found has id 7, holder 7 passes because the address is already theirs, while holder
  // 9 or no holder gives the error.
  if (found && (!holder || found->id != *holder))
    co_return fail(user_taken("email", email->str()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> write_new_user(CatalogConnection& db, const records::UserDB& user,
                                             const records::UserRoleDB& membership) {
  // The user goes in first because the membership refers to it, and a failure here stops before
  // the membership is tried. That the membership names this same user is not checked.
  QX_CO_CHECK(co_await insert_user(db, user));
  co_return co_await insert_user_role(db, membership);
}

asio::awaitable<Result<void>> write_user_changes(CatalogConnection& db, const objects::UserId& user,
                                                 const UserChanges& changes) {
  // The changes are turned into a statement first, so a set the builder refuses leaves the row
  // untouched.
  QX_CO_TRY(auto statement, update_user(user, changes));
  QX_CO_CHECK(co_await database::execute_of(db, "User Update", statement));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> delete_user_rows(CatalogConnection& db, const objects::UserId& user) {
  // Assignments go before the user they point to; the other order would leave them, for a moment
  // or after a failure, referring to a user that is gone.
  QX_CO_TRY(auto assignments, delete_assignments_of_user(user));
  QX_CO_CHECK(co_await database::execute_of(db, "User Role", assignments));
  // Built after the first delete has already run, so a failure from here on leaves the user
  // without assignments unless the caller rolls back.
  QX_CO_TRY(auto row, delete_user(user));
  QX_CO_CHECK(co_await database::execute_of(db, "User", row));
  co_return Result<void>{};
}

} // namespace qx::queries
