/*
 * Ends the attempts still in flight for runs that are in status Requested, marking them Failed
 * with one common end time. recover_abandon wraps the work in a logged step. Inside it the given
 * runs are narrowed to the Requested ones, their executions are locked, the runs are read again,
 * and only then are attempts chosen and updated. The locks must come before both reads, since the
 * choice rests on what those reads return.
 */
#include "qx/runs/status/physical_runs.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "qx/common/log_span.hpp"
#include "qx/common/logging.hpp"
#include "qx/objects/clock.hpp"
#include "qx/queries/catalog_parts.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/runs/status/status_locks.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {
using objects::PhysicalFunctionRunId;
using objects::PhysicalFunctionRunStatus;

spdlog::logger& abandon_log() {
  static spdlog::logger& log = common::log_target("qx_services::execution::layers::recover_abandon");
  return log;
}

// An attempt in a status outside these three is left untouched, so a recorded result or end time
// is not overwritten.
bool in_flight(PhysicalFunctionRunStatus status) {
  return status == PhysicalFunctionRunStatus::Requested || status == PhysicalFunctionRunStatus::Dispatched ||
         status == PhysicalFunctionRunStatus::Running;
}
} // namespace

// Builds the change without writing it. The end time is stored with the start of its hour, day,
// week and month, all derived from the same instant so that they agree. A time that can't be
// bucketed or converted gives an error instead of a partial change.
Result<UpdatePhysicalFunctionRunDB> failed_run_end(const objects::AtTime& ended_on) {
  const objects::TimeBuckets buckets = QX_TRY(objects::time_buckets_of(ended_on.value()));
  UpdatePhysicalFunctionRunDBBuilder builder;
  builder.set(&UpdatePhysicalFunctionRunDB::status, PhysicalFunctionRunStatus::Failed);
  builder.set(&UpdatePhysicalFunctionRunDB::ended_on, std::optional(ended_on));
  builder.set(&UpdatePhysicalFunctionRunDB::ended_on_hour_ms,
              std::optional(QX_TRY(objects::EpochMs::try_from(buckets.hour_ms))));
  builder.set(&UpdatePhysicalFunctionRunDB::ended_on_day_ms,
              std::optional(QX_TRY(objects::EpochMs::try_from(buckets.day_ms))));
  builder.set(&UpdatePhysicalFunctionRunDB::ended_on_week_ms,
              std::optional(QX_TRY(objects::EpochMs::try_from(buckets.week_ms))));
  builder.set(&UpdatePhysicalFunctionRunDB::ended_on_month_ms,
              std::optional(QX_TRY(objects::EpochMs::try_from(buckets.month_ms))));
  return builder.build();
}

namespace {
asio::awaitable<Result<void>> abandon_in_flight_attempts(RunsConnection& db,
                                                         std::span<const records::LogicalFunctionRunDB> runs,
                                                         const objects::AtTime& at) {
  std::vector<objects::LogicalFunctionRunId> requested;
  std::vector<objects::ExecutionId> executions;
  std::set<std::string> seen_executions;
  for (const records::LogicalFunctionRunDB& run : runs) {
    // A cheap first pass on the caller's copy: runs in other statuses cause no lock and no read.
    if (run.status != objects::LogicalFunctionRunStatus::Requested)
      continue;
    requested.push_back(run.id);
    // Many runs can share an execution, so each is listed once: three Requested runs in two
    // executions give three run ids and two executions to lock.
    if (seen_executions.emplace(run.execution_id.text()).second)
      executions.push_back(run.execution_id);
  }
  if (requested.empty())
    co_return Result<void>{};

  // Which runs are still Requested is decided under their executions' locks, on the runs as they
  // now stand: a caller's list may have been read before a worker's report moved a run on.
  QX_CO_CHECK(co_await lock_executions(db, executions));
  const auto& run_relation = queries::relations::logical_function_runs;
  queries::Select run_select;
  run_select.columns(run_relation.columns).from(run_relation.name);
  const std::span<const objects::LogicalFunctionRunId> requested_ids(requested);
  QX_CO_TRY(auto current, co_await queries::chunked_select(db, run_relation, run_select, requested_ids));
  // An attempt is matched to its run by execution and function together. If function F is
  // Requested in execution 1 but Running in execution 2, only F's attempts in execution 1 may be
  // failed; either half of the key alone would be too wide.
  std::set<std::pair<std::string, std::string>> keys;
  for (const records::LogicalFunctionRunDB& run : current)
    if (run.status == objects::LogicalFunctionRunStatus::Requested)
      keys.emplace(run.execution_id.text(), run.function_id.to_text());
  if (keys.empty())
    co_return Result<void>{};

  const auto& relation = queries::relations::physical_function_runs;
  queries::Select select;
  select.columns(relation.columns).from(relation.name);
  // This reads the attempts of all locked executions, including those of runs that have moved on;
  // the keys filter them out below.
  const std::span<const objects::ExecutionId> all(executions);
  QX_CO_TRY(auto attempts, co_await queries::chunked_select(db, relation, select, all));
  std::vector<PhysicalFunctionRunId> abandoned;
  for (const records::PhysicalFunctionRunDB& attempt : attempts)
    if (in_flight(attempt.status) &&
        keys.contains({std::string(attempt.execution_id.text()), attempt.function_id.to_text()}))
      abandoned.push_back(attempt.id);
  if (abandoned.empty())
    co_return Result<void>{};

  // A single change serves all abandoned attempts, so they share the same end time and buckets.
  QX_CO_TRY(auto change, failed_run_end(at));
  QX_CO_CHECK(co_await update_physical_function_runs_chunked(db, abandoned, change));
  abandon_log().debug("execution.recover_abandon: terminalized in-flight PFR(s) of Requested LFR(s) abandoned_count={}",
                      abandoned.size());
  co_return Result<void>{};
}
} // namespace

asio::awaitable<Result<void>> recover_abandon(RunsConnection& db, std::span<const records::LogicalFunctionRunDB> runs,
                                              const objects::AtTime& at) {
  // The coroutine does not run when it is created; it starts when step_span awaits it, so its work
  // falls inside the step.
  auto abandon = abandon_in_flight_attempts(db, runs, at);
  co_return co_await common::step_span("execution.recover_abandon", "", abandon_log(), std::move(abandon));
}

} // namespace qx::runs
