#include "qx/runs/logical/run_queries.hpp"

#include <string>
#include <utility>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/database/serving.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/queries/runs_statements.hpp"
#include "qx/queries/status_writes.hpp"
#include "qx/queries/versions.hpp"

namespace qx::runs {

namespace asio = boost::asio;

asio::awaitable<Result<std::vector<records::LogicalFunctionRunDB>>>
chunked_live_query_instance(tower::ApiConnection& db, std::span<const objects::ExecutionId> executions) {
  // Named before the await: g++ 12 may destroy a temporary in an awaited call twice.
  const queries::Select select = queries::logical_runs_newest_triggered_first();
  co_return co_await queries::chunked_select(db, queries::relations::logical_function_runs, select, executions);
}

RunsByExecutionAndFunction chunked_live_query_collect(std::span<const records::LogicalFunctionRunDB> rows) {
  RunsByExecutionAndFunction out;
  for (const records::LogicalFunctionRunDB& row : rows) {
    auto& by_function = out[row.execution_id];
    auto [at, inserted] = by_function.try_emplace(row.function_id, row);
    if (inserted)
      continue;
    const records::LogicalFunctionRunDB& kept = at->second;
    if (std::pair(row.triggered_on, row.id) < std::pair(kept.triggered_on, kept.id))
      at->second = row;
  }
  return out;
}

asio::awaitable<Result<std::vector<queries::status_writes::ReportedAttempt>>>
attempts_with_runs(tower::ApiConnection& db, std::span<const std::string> attempts, std::string_view entity) {
  const objects::SqlStatement statement = queries::status_writes::attempts_with_runs(attempts);
  QX_CO_TRY(auto rows, co_await database::by_index(db, database::rows_of(db, entity, statement)));
  auto read = queries::status_writes::reported_attempts(rows);
  if (!read)
    co_return std::unexpected(database::entity_failure(entity, std::move(read).error()));
  co_return std::move(*read);
}

asio::awaitable<Result<RunsByExecutionAndFunction>>
runs_of_attempts(tower::ApiConnection& db, std::span<const objects::PhysicalFunctionRunId> attempts) {
  RunsByExecutionAndFunction out;
  if (attempts.empty())
    co_return out;
  std::vector<std::string> ids;
  ids.reserve(attempts.size());
  for (const objects::PhysicalFunctionRunId& attempt : attempts)
    ids.emplace_back(attempt.text());
  QX_CO_TRY(auto read, co_await attempts_with_runs(db, ids, queries::relations::logical_function_runs.entity));
  for (queries::status_writes::ReportedAttempt& attempt : read)
    if (attempt.run)
      out[attempt.run->execution_id].insert_or_assign(attempt.run->function_id, std::move(*attempt.run));
  co_return out;
}

asio::awaitable<Result<std::vector<records::LogicalTableDataVersionPointerDB>>>
versioned_list_query_instance(tower::ApiConnection& db, std::span<const objects::LogicalTableDataVersionId> versions,
                              const objects::AtTime& at, std::optional<queries::Sql> extra) {
  co_return co_await queries::latest_of_each_at(db, queries::history::logical_table_data_version_pointers, versions, at,
                                                extra);
}

} // namespace qx::runs
