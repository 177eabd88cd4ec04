#pragma once
// The row-level scope of a request's transaction: a project's service sees and writes only that
// project's rows; a system service sees every project's rows.

#include <boost/asio/awaitable.hpp>

#include "qx/database/sql_statement.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/tower/handler_ctx.hpp"

namespace qx::tower {

// The request of a project's service as its handler passes it: the request and the project that the
// route's {project} was resolved to.
template <class R> struct ScopedRequest {
  R request;
  objects::ProjectId project_id;
};

// Sets the project setting to the project and turns the bypass off for the rest of the transaction
// (database::project_scope_statement).
// ConnectionLost when the holder has no live connection, CannotSetProjectScope when the database
// refuses.
asio::awaitable<Result<void>> apply_project_scope(ConnectionHolder& connection, const objects::ProjectId& project);
// The statement of apply_project_scope, for a round trip of statements that changes the scope between
// two of them, and its failure as apply_project_scope answers it.
objects::SqlStatement project_scope_statement(const objects::ProjectId& project);
QxError project_scope_failure(database::PgError error);

// Turns the bypass on, with no project, for the rest of the transaction
// (database::bypass_scope_statement). ConnectionLost when the holder has no live connection, CannotBypassProjectScope
// when the database refuses.
asio::awaitable<Result<void>> apply_system_scope(ConnectionHolder& connection);

} // namespace qx::tower
