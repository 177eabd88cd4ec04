/*
 * Puts a request's connection under a project's scope or lifts that scope, and turns each failure
 * into a ConnectionError. Both coroutines look for a live connection first, so an emptied holder,
 * or one with just a pool, answers ConnectionLost.
 */
#include "qx/tower/project_scope.hpp"

#include "qx/database/row_security.hpp"
#include "qx/tower/errors.hpp"

namespace qx::tower {

namespace {
using V = ConnectionError::Variant;

database::PgConnection* live_connection(ConnectionHolder& holder) {
  // The has_value test must come first, because dereferencing an empty holder panics.
  return holder.has_value() ? (*holder).connection() : nullptr;
}
} // namespace

asio::awaitable<Result<void>> apply_project_scope(ConnectionHolder& holder, const objects::ProjectId& project) {
  database::PgConnection* connection = live_connection(holder);
  if (connection == nullptr)
    co_return fail(ConnectionError::of(V::ConnectionLost));
  // A named local, so the text lives in the coroutine frame until the awaited call has ended.
  const std::string id_text = project.to_text();
  auto scoped = co_await database::set_project_scope(*connection, id_text);
  if (!scoped)
    co_return std::unexpected(project_scope_failure(std::move(scoped).error()));
  co_return Result<void>{};
}

// Builds the statement without running it; the project's text travels as a bound value and is not
// spliced into the SQL.
objects::SqlStatement project_scope_statement(const objects::ProjectId& project) {
  return objects::SqlStatement{database::project_scope_statement(), {objects::SqlValue(project.to_text())}};
}

QxError project_scope_failure(database::PgError error) {
  return QxError(ConnectionError::with_driver(V::CannotSetProjectScope, std::move(error)));
}

asio::awaitable<Result<void>> apply_system_scope(ConnectionHolder& holder) {
  database::PgConnection* connection = live_connection(holder);
  if (connection == nullptr)
    co_return fail(ConnectionError::of(V::ConnectionLost));
  auto bypassed = co_await database::bypass_project_scope(*connection);
  if (!bypassed)
    co_return fail(ConnectionError::with_driver(V::CannotBypassProjectScope, std::move(bypassed).error()));
  co_return Result<void>{};
}

} // namespace qx::tower
