/*
 * Serves the start of an execution and later reads of it: finding earlier executions and runs,
 * locking an external uid, putting runs on hold, and loading input positions, functions and
 * status. Most lookups return an empty optional when nothing matches, so absence is an answer and
 * an error means the query or the decoding failed. A deduplicated start is meant to go through
 * lock_external_uid first and execution_of_external_uid second. The two readers that work on raw
 * rows check columns and values themselves and wrap any failure with an entity label.
 */
#include "qx/queries/daos/executions.hpp"

#include <utility>

#include <fmt/format.h>

#include "qx/database/access.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/execution_inserts.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/queries/key_lists.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/queries/runs_statements.hpp"
#include "qx/schema/columns.hpp"

namespace qx::queries {

namespace asio = boost::asio;
namespace rows = execution_rows;

// ---- what an execute checks ------------------------------------------------------------------------

asio::awaitable<Result<std::optional<records::ExecutionDB>>>
latest_execution_of_version(CatalogConnection& db, const objects::FunctionVersionId& version,
                            objects::TriggerType trigger_type) {
  // The record type is given explicitly, and the entity serves only as the label that goes with
  // the query.
  co_return co_await database::fetch_optional_of<records::ExecutionDB>(
      db, rows::executions.entity, rows::latest_execution_statement(version, trigger_type));
}

asio::awaitable<Result<std::optional<records::LogicalFunctionRunDB>>>
execution_run_of_version(CatalogConnection& db, const objects::ExecutionId& execution,
                         const objects::FunctionVersionId& version) {
  // Shares its statement builder with execution_run_of_function; only the column name and the key
  // differ, and the two must match: a version id with function_version_id, a function id with
  // function_id.
  co_return co_await database::fetch_optional_of<records::LogicalFunctionRunDB>(
      db, relations::logical_function_runs.entity,
      rows::execution_run_statement(execution, "function_version_id", key_sql_value(version)));
}

asio::awaitable<Result<std::optional<records::LogicalFunctionRunDB>>>
execution_run_of_function(CatalogConnection& db, const objects::ExecutionId& execution,
                          const objects::FunctionId& function) {
  co_return co_await database::fetch_optional_of<records::LogicalFunctionRunDB>(
      db, relations::logical_function_runs.entity,
      rows::execution_run_statement(execution, "function_id", key_sql_value(function)));
}

// Works in two steps: the run's current pointer row gives the id of a physical run, and that id
// then selects the attempt. Both steps go through the same connection, one after the other.
asio::awaitable<Result<std::optional<records::PhysicalFunctionRunDB>>>
current_attempt_of_run(CatalogConnection& db, const objects::LogicalFunctionRunId& run) {
  const auto& pointers = rows::logical_function_run_pointers_current;
  Select pointer_select;
  pointer_select.columns(pointers.columns).from(pointers.name);
  pointer_select.where(eq(Sql::ident("logical_function_run_id"), Sql::value(key_sql_value(run))));
  pointer_select.limit(1);
  QX_CO_TRY(auto pointer, co_await database::fetch_optional_of<records::LogicalFunctionRunPointerDB>(
                              db, pointers.entity, pointer_select.statement()));
  // Both a run without a pointer row and a pointer whose physical run id is null mean there is no
  // attempt yet to report, so the result is an empty optional. The check also guards the
  // dereference in the second select.
  if (!pointer || !pointer->physical_function_run_id)
    co_return std::optional<records::PhysicalFunctionRunDB>{};
  const auto& attempts = relations::physical_function_runs;
  Select attempt_select;
  attempt_select.columns(attempts.columns).from(attempts.name);
  attempt_select.where(eq(Sql::ident("id"), Sql::value(key_sql_value(*pointer->physical_function_run_id))));
  // If several rows share the id, the one with the latest triggered_on wins; without the ordering,
  // limit 1 could return any of them.
  attempt_select.order_by(Sql::ident("triggered_on"), Direction::Desc).limit(1);
  co_return co_await database::fetch_optional_of<records::PhysicalFunctionRunDB>(db, attempts.entity,
                                                                                 attempt_select.statement());
}

asio::awaitable<Result<void>> lock_external_uid(CatalogConnection& db, const objects::FunctionId& function,
                                                const objects::ExternalUid& uid) {
  // The function id is part of the key, so the same uid under two functions gives two different
  // locks. For function F and uid abc the key is execution_dedup:F:abc. Every path that must
  // exclude another has to build exactly this text.
  const std::string key = fmt::format("execution_dedup:{}:{}", function.to_text(), uid.str());
  // A transaction-level advisory lock is held until commit or rollback, so take it in the same
  // transaction as the lookup and insert that it protects, and before them.
  QX_CO_CHECK(co_await database::execute_of(db, "Execution", rows::advisory_xact_lock_statement(key)));
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<records::ExecutionDB>>>
execution_of_external_uid(CatalogConnection& db, const objects::FunctionId& function, const objects::ExternalUid& uid) {
  co_return co_await database::fetch_optional_of<records::ExecutionDB>(
      db, rows::executions.entity, rows::execution_by_external_uid_statement(function, uid));
}

// ---- the runs that start on hold -------------------------------------------------------------------

asio::awaitable<Result<std::vector<std::string>>>
runs_starting_on_hold(CatalogConnection& db, const objects::ExecutionId& execution, const objects::AtTime& at,
                      std::span<const objects::LogicalFunctionRunId> candidates) {
  // The ids come back as strings, while put_runs_on_hold takes typed run ids, so the caller has to
  // convert or match them in between.
  co_return co_await database::fetch_scalars_of<std::string>(
      db, relations::logical_function_runs.entity, rows::initial_on_hold_statement(execution, at, candidates));
}

asio::awaitable<Result<void>> put_runs_on_hold(CatalogConnection& db,
                                               std::span<const objects::LogicalFunctionRunId> runs) {
  const auto& relation = relations::logical_function_runs;
  Update update(relation.name);
  // Status is the only column set, and the key list decides which rows get it; the current status
  // of a run is not tested here.
  update.set("status", objects::to_sql_value(objects::LogicalFunctionRunStatus::OnHold));
  QX_CO_CHECK(co_await update_by_key_list(db, relation, update, runs));
  co_return Result<void>{};
}

// ---- a stored execution ----------------------------------------------------------------------------

asio::awaitable<Result<ExecutionInputPositions>>
execution_input_positions(CatalogConnection& db, const objects::ExecutionId& execution,
                          std::span<const objects::FunctionId> functions) {
  constexpr std::string_view entity = "Logical Function Run Input";
  const SqlStatement statement = input_positions_of_execution(execution, functions);
  QX_CO_TRY(const database::PgRows rows, co_await database::rows_of(db, entity, statement));
  // The columns by name once, for every row.
  constexpr std::string_view labels[] = {"function_id", "requirement_dependency_pos", "requirement_version_pos",
                                         "requirement_input_idx"};
  // Slot c holds the position of labels[c], so the order of the labels fixes the meaning of
  // columns[0] to columns[3] in the row loop. Reorder one and the other must follow.
  int columns[4];
  for (std::size_t c = 0; c < 4; ++c) {
    columns[c] = rows.column(labels[c]);
    // A negative position means the result lacks that column. This runs before the row loop, so a
    // wrong statement fails even when it returns no rows.
    if (columns[c] < 0)
      co_return std::unexpected(database::entity_failure(entity, database::detail::column_not_found(labels[c])));
  }
  ExecutionInputPositions out;
  for (int r = 0; r < rows.rows(); ++r) {
    auto function = database::read_column_at<std::string>(rows, r, columns[0], labels[0]);
    auto dependency = database::read_column_at<std::int32_t>(rows, r, columns[1], labels[1]);
    auto version = database::read_column_at<std::int32_t>(rows, r, columns[2], labels[2]);
    auto index = database::read_column_at<std::int32_t>(rows, r, columns[3], labels[3]);
    // All four reads are done before this test. When several fail, the first in column order is
    // reported, and one bad value discards the whole map, not just its row.
    if (!function || !dependency || !version || !index) {
      database::PgError failure = !function     ? function.error()
                                  : !dependency ? dependency.error()
                                  : !version    ? version.error()
                                                : index.error();
      co_return std::unexpected(database::entity_failure(entity, std::move(failure)));
    }
    // The key is function, dependency position and version position, and the value is the input
    // index. A row of f, 0, 1, 4 is stored as (f, 0, 1) with the value 4.
    out.emplace(std::tuple(std::move(*function), *dependency, *version), *index);
  }
  co_return out;
}

// ---- lists -----------------------------------------------------------------------------------------

asio::awaitable<Result<std::vector<records::FunctionDBWithNames>>>
functions_of_execution_runs(CatalogConnection& db, const objects::ExecutionId& execution) {
  const auto& functions = relations::functions_with_names;
  const SqlStatement statement = functions_of_execution_runs_by_chunk(execution);
  QX_CO_TRY(auto rows, co_await database::rows_of(db, functions.entity, statement));
  // The run count travels as a column of the rows, so with no rows there is no row 0 to read it
  // from. Returning here keeps an empty result from becoming an error.
  if (rows.rows() == 0)
    co_return std::vector<records::FunctionDBWithNames>{};
  // The count is read from the first row only.
  auto runs = database::read_column<std::int64_t>(rows, 0, "runs");
  if (!runs)
    co_return std::unexpected(database::entity_failure(functions.entity, std::move(runs).error()));
  // The size passed is the number of runs, not the number of functions returned, because the runs
  // are what the statement is chunked by.
  warn_chunked_query(functions.entity, static_cast<std::size_t>(*runs));
  auto decoded = database::decode_rows<records::FunctionDBWithNames>(rows);
  if (!decoded)
    co_return std::unexpected(database::entity_failure(functions.entity, std::move(decoded).error()));
  co_return std::move(*decoded);
}

// ---- an execution's details ------------------------------------------------------------------------

asio::awaitable<Result<records::ExecutionDBWithStatus>>
execution_with_status_row(CatalogConnection& db, const objects::ExecutionId& execution) {
  // Only the entity label of this relation is used; the statement comes from
  // execution_with_status.
  constexpr auto with_status = relation<records::ExecutionDBWithStatus, objects::ExecutionWithStatusColumns>();
  co_return co_await database::fetch_one_of<records::ExecutionDBWithStatus>(db, with_status.entity,
                                                                            execution_with_status(execution));
}

} // namespace qx::queries
