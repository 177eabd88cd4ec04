// The rows a plan materialises, each kind in one INSERT of all its rows, in as few round trips as
// keep the writer busy: the writer connection is held by the execute, and every round trip or pause
// inside it is paid by every writer behind it.
#include "executions/execute/execute_steps.hpp"

#include <span>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "qx/queries/execution_inserts.hpp"
#include "qx/queries/insert_batch.hpp"
#include "qx/queries/lookups_relations.hpp"

namespace qx::runs::execute_steps {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The statements of the pointers and the table data versions, whose rows are most of the plan's.
asio::awaitable<Result<queries::InsertBatch>> later_plan_rows(const PlanRows& rows) {
  queries::InsertBatch batch;
  QX_CO_CHECK(batch.add(queries::relations::logical_function_run_pointers, std::span(rows.run_pointers)));
  QX_CO_CHECK(batch.add(rows::logical_table_data_versions, std::span(rows.versions)));
  QX_CO_CHECK(batch.add(queries::relations::logical_table_data_version_pointers, std::span(rows.version_pointers)));
  co_return batch;
}

} // namespace

asio::awaitable<Result<void>> insert_rows_chunked(ExecDb& db, const PlanRows& rows) {
  queries::InsertBatch first;
  first.add(rows::executions.entity, rows.execution);
  QX_CO_CHECK(first.add(queries::relations::transactions, std::span(rows.transactions)));
  QX_CO_CHECK(first.add(queries::relations::logical_function_runs, std::span(rows.runs)));
  // The rest is put into statements while the database writes the runs: a second round trip costs
  // less than the time they take to build.
  auto [written, later] = co_await (first.run(db) && later_plan_rows(rows));
  QX_CO_CHECK(std::move(written));
  QX_CO_CHECK(later);
  co_return co_await later->run(db);
}

Result<queries::InsertBatch> run_inputs_insert(const std::vector<records::LogicalFunctionRunInputDB>& inputs) {
  queries::InsertBatch batch;
  QX_TRY(batch.add(queries::relations::logical_function_run_inputs, std::span(inputs)));
  return batch;
}

asio::awaitable<Result<void>> insert_rows_chunked(ExecDb& db, const PlannedInputs& inputs) {
  co_return co_await inputs.insert.run(db);
}

} // namespace qx::runs::execute_steps
