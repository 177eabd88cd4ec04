/*
 * Sends savepoint statements over the tick's connection: each function formats its SQL with the
 * name written into the text and hands it to one shared helper, which runs it and reports success
 * or the database failure.
 */
#include "savepoint.hpp"

#include <string>

#include <fmt/format.h>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"

namespace qx::execution {

namespace {
// The names are the callers' constants, never outside text.
asio::awaitable<Result<void>> run_savepoint_statement(tower::ApiConnection& db, std::string text) {
  // The name is already part of the text, because SQL takes no bound parameter for an identifier,
  // so none are passed.
  const objects::SqlStatement statement{std::move(text), {}};
  QX_CO_CHECK(co_await database::execute_of(db, "Savepoint", statement));
  co_return Result<void>{};
}
} // namespace

asio::awaitable<Result<void>> set_savepoint(tower::ApiConnection& db, std::string_view name) {
  co_return co_await run_savepoint_statement(db, fmt::format("SAVEPOINT {}", name));
}

asio::awaitable<Result<void>> roll_back_to_savepoint(tower::ApiConnection& db, std::string_view name) {
  co_return co_await run_savepoint_statement(db, fmt::format("ROLLBACK TO SAVEPOINT {}", name));
}

asio::awaitable<Result<void>> release_savepoint(tower::ApiConnection& db, std::string_view name) {
  co_return co_await run_savepoint_statement(db, fmt::format("RELEASE SAVEPOINT {}", name));
}

} // namespace qx::execution
