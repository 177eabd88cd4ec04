/*
 * Builds and runs the statements that lock executions, attempts and commits for status changes.
 * The list functions turn ids into text, and take executes the statement on the caller's
 * connection. attempt_report_locks instead hands its statement back, so the caller decides when to
 * send it.
 */
#include "qx/runs/status/status_locks.hpp"

#include <utility>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/queries/status_writes.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {
template <class Id> std::vector<std::string> id_texts(std::span<const Id> ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const Id& id : ids)
    out.emplace_back(id.text());
  return out;
}

// Only success or failure matters here, so the rows of the result are dropped. The entity name is
// passed along with the statement.
asio::awaitable<Result<void>> take(StatusLockConnection& db, std::string_view entity, const queries::Sql& sql) {
  const objects::SqlStatement statement = sql.statement();
  QX_CO_CHECK(co_await database::execute_of(db, entity, statement));
  co_return Result<void>{};
}
} // namespace

objects::SqlValue text_array_value(std::span<const std::string> items) {
  return queries::status_writes::text_array(items);
}

asio::awaitable<Result<void>> lock_executions(StatusLockConnection& db,
                                              std::span<const objects::ExecutionId> executions) {
  // Nothing to lock means no round trip to the database.
  if (executions.empty())
    co_return Result<void>{};
  const std::vector<std::string> texts = id_texts(executions);
  co_return co_await take(db, "Execution", queries::status_writes::execution_locks(texts));
}

asio::awaitable<Result<void>> lock_attempts_with_executions(StatusLockConnection& db,
                                                            std::span<const objects::PhysicalFunctionRunId> attempts) {
  if (attempts.empty())
    co_return Result<void>{};
  const std::vector<std::string> texts = id_texts(attempts);
  // The commit lock is left out here; a caller that needs it takes it through lock_commits.
  co_return co_await take(db, "Physical Function Run", queries::status_writes::attempt_locks(texts, false));
}

queries::Sql attempt_report_locks(const objects::PhysicalFunctionRunId& attempt, bool with_commit_lock) {
  const std::string text(attempt.text());
  // The single id is passed as a span of one, so one attempt and many share the same statement
  // builder.
  return queries::status_writes::attempt_locks(std::span<const std::string>(&text, 1), with_commit_lock);
}

asio::awaitable<Result<void>> lock_commits(StatusLockConnection& db) {
  co_return co_await take(db, "Logical Function Run", queries::status_writes::commit_lock());
}

} // namespace qx::runs
