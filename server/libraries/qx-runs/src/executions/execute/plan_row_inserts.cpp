// The rows a plan materialises, each kind in one INSERT of all its rows, all of one
// step in one round trip: the writer connection is held by the execute, and every round trip inside
// it is paid by every writer behind it.
#include "executions/execute/execute_steps.hpp"

#include <span>
#include <vector>

#include "qx/queries/execution_inserts.hpp"
#include "qx/queries/insert_batch.hpp"
#include "qx/queries/lookups_relations.hpp"

namespace qx::runs::execute_steps {

asio::awaitable<Result<void>> insert_rows_chunked(ExecDb& db, const PlanRows& rows) {
  queries::InsertBatch batch;
  batch.add(rows::executions.entity, rows.execution);
  QX_CO_CHECK(batch.add(queries::relations::transactions, std::span(rows.transactions)));
  QX_CO_CHECK(batch.add(queries::relations::logical_function_runs, std::span(rows.runs)));
  QX_CO_CHECK(batch.add(queries::relations::logical_function_run_pointers, std::span(rows.run_pointers)));
  QX_CO_CHECK(batch.add(rows::logical_table_data_versions, std::span(rows.versions)));
  QX_CO_CHECK(batch.add(queries::relations::logical_table_data_version_pointers, std::span(rows.version_pointers)));
  co_return co_await batch.run(db);
}

asio::awaitable<Result<void>> insert_rows_chunked(ExecDb& db,
                                                  const std::vector<records::LogicalFunctionRunInputDB>& inputs) {
  queries::InsertBatch batch;
  QX_CO_CHECK(batch.add(queries::relations::logical_function_run_inputs, std::span(inputs)));
  co_return co_await batch.run(db);
}

} // namespace qx::runs::execute_steps
