/*
 * Moves a set of logical function runs to a target status and carries out what follows from that.
 * The runs are first filtered down to those that may make the transition, their rows are updated
 * in chunks, and then a finished status leads to committing transactions while certain others
 * cascade downstream. Everything happens on the caller's connection; chunks written before a
 * failure are not undone here.
 */
#include "qx/services/execution/status_update.hpp"

#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"
#include "qx/database/access.hpp"
#include "qx/database/sql_error.hpp"
#include "qx/objects/bindings.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/records/run_status.hpp"
#include "qx/services/execution/commit.hpp"

namespace qx::services {

namespace {
namespace dxo = objects::dxo;
using objects::LogicalFunctionRunId;
using objects::LogicalFunctionRunStatus;

spdlog::logger& status_update_log() {
  static spdlog::logger& log = common::log_target("qx_services::execution::layers::update_status");
  return log;
}

std::vector<objects::SqlValue> status_update_id_values(std::span<const LogicalFunctionRunId> ids) {
  std::vector<objects::SqlValue> out;
  out.reserve(ids.size());
  for (const LogicalFunctionRunId& id : ids)
    out.emplace_back(std::in_place_type<std::string>, std::string(id.text()));
  return out;
}
} // namespace

asio::awaitable<Result<void>> update_logical_function_runs_status_chunked(RunsConnection& db,
                                                                          std::span<const LogicalFunctionRunId> ids,
                                                                          LogicalFunctionRunStatus status) {
  queries::warn_chunked_query("Logical Function Run", ids.size());
  const objects::SqlValue code(std::in_place_type<std::string>, objects::code(status));
  // Each chunk becomes its own UPDATE, which bounds the id list of one statement. The first
  // failing chunk ends the loop.
  for (std::span<const LogicalFunctionRunId> chunk : queries::chunks_of(ids)) {
    const std::vector<objects::SqlValue> values = status_update_id_values(chunk);
    queries::Update update("logical_function_runs");
    update.set("status", code).where(queries::in_list(queries::Sql::ident("id"), values));
    QX_CO_TRY(auto statement, update.statement());
    auto updated = co_await database::execute(db, statement);
    if (!updated) {
      // The error carries only the status as a binding, not the ids. The span points at this
      // local, which outlives the call that reads it.
      const objects::Binding binding{"status", objects::to_display_string(code)};
      co_return fail(database::SqlError::from_driver_error("Update Logical Function Run", std::move(updated).error(),
                                                           std::span<const objects::Binding>(&binding, 1)));
    }
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> update_status(RunsConnection& db, std::span<const dxo::LogicalFunctionRunDB> runs,
                                            LogicalFunctionRunStatus target, dxo::ReqCtx& context) {
  spdlog::logger& log = status_update_log();
  // The filter judges transitions by the statuses in the runs the caller passed; they are not read
  // again from the database.
  std::vector<dxo::RunStatus> statuses;
  statuses.reserve(runs.size());
  for (const dxo::LogicalFunctionRunDB& run : runs)
    statuses.push_back({run.id, run.status});
  // Warnings reach the answer only when the whole step succeeds.
  dxo::ReqCtx collected;
  auto filtered = dxo::filter_status_update(statuses, target, collected);
  if (!filtered) {
    log.error("execution.update_status failed target_status={} input_count={} error={}", objects::debug_name(target),
              runs.size(), filtered.error().message());
    co_return std::unexpected(std::move(filtered).error());
  }
  const std::vector<LogicalFunctionRunId>& applied = *filtered;
  log.debug("execution.update_status: filtered transitions input_count={} actionable_count={}", runs.size(),
            applied.size());
  // Having nothing left to change counts as success, with a warning, and the database is not
  // touched.
  if (applied.empty()) {
    log.debug("execution.update_status: no-op (all filtered)");
    dxo::record_warning(collected, dxo::UpdateStatusRunError::no_op());
  } else {
    Result<void> done = co_await update_logical_function_runs_status_chunked(db, applied, target);
    if (done) {
      log.debug("execution.update_status: updated LFR(s) updated_count={}", applied.size());
      // Follow-up work starts only once the new status is written, and it concerns the runs that
      // passed the filter. A target that is neither Done nor has a downstream status needs none.
      if (target == LogicalFunctionRunStatus::Done)
        done = co_await commit_finished_transactions(db, runs, applied);
      else if (auto downstream = downstream_status(target))
        done = co_await on_hold_cascade(db, applied, *downstream);
    }
    // Failures of the update and of the follow-up both leave here, and the collected warnings are
    // dropped with them.
    if (!done) {
      log.error("execution.update_status failed target_status={} input_count={} error={}", objects::debug_name(target),
                runs.size(), done.error().message());
      co_return done;
    }
  }
  for (dxo::Message& warning : collected.warnings)
    context.warnings.push_back(std::move(warning));
  co_return Result<void>{};
}

} // namespace qx::services
