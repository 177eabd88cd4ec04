// The stale-run sweep: without a view of the runtime, an attempt that stayed Dispatched past
// stuck_requested_timeout is given up. A Requested logical run gets its in-flight attempts failed and
// goes back to ReScheduled; any other stale attempt is failed alone.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "qx/common/log_span.hpp"
#include "qx/common/logging.hpp"
#include "qx/execution/recovery/recovery.hpp"
#include "qx/queries/daos/recovery.hpp"
#include "qx/runs/logical/run_queries.hpp"
#include "qx/runs/status/physical_runs.hpp"
#include "qx/runs/status/status_update.hpp"
#include "qx/tower/service_envelope.hpp"
#include "recovery_steps.hpp"

namespace qx::execution::recovery {

namespace {

using objects::PhysicalFunctionRunId;
using objects::PhysicalFunctionRunStatus;

// Shared by the fetch and the fail step below, so both report under one target.
spdlog::logger& sweep_log() {
  static spdlog::logger& log = common::log_target("qx_services::recovery::layers::sweep");
  return log;
}

} // namespace

// Splits the stale attempts into two disjoint groups: logical runs to send back, and attempt ids
// to fail on their own. It only reads; stale_run_sweep does the writing.
asio::awaitable<Result<StaleDispatchedRuns>>
fetch_stale_dispatched_runs(tower::ApiConnection& db, const objects::AtTime& at, const RecoveryConfig& config) {
  // With a timeout of 900 seconds and `at` 12:00:00, the cutoff is 11:45:00.
  const objects::AtTime cutoff = time_before(at, config.stuck_requested_timeout);
  QX_CO_TRY(auto stale, co_await queries::attempts_dispatched_before(db, cutoff));
  StaleDispatchedRuns out;
  if (stale.empty())
    co_return out;

  // Several stale attempts can belong to one execution, so each execution is listed once for the
  // run query.
  std::vector<objects::ExecutionId> executions;
  std::set<objects::ExecutionId> seen;
  for (const records::PhysicalFunctionRunDB& attempt : stale)
    if (seen.insert(attempt.execution_id).second)
      executions.push_back(attempt.execution_id);
  QX_CO_TRY(auto runs, co_await runs::chunked_live_query_instance(db, executions));
  // `run` below points into this map, so it has to live, unchanged, until the loop is done.
  const runs::RunsByExecutionAndFunction by_key = runs::chunked_live_query_collect(runs);

  std::set<objects::LogicalFunctionRunId> stuck_ids;
  for (const records::PhysicalFunctionRunDB& attempt : stale) {
    // Stays null when the live runs hold no entry for the attempt's execution and function; the
    // attempt then goes to the abandoned group.
    const records::LogicalFunctionRunDB* run = nullptr;
    if (auto e = by_key.find(attempt.execution_id); e != by_key.end())
      if (auto f = e->second.find(attempt.function_id); f != e->second.end())
        run = &f->second;
    if (run != nullptr && run->status == objects::LogicalFunctionRunStatus::Requested) {
      // Two stale attempts of one Requested run add that run once. The second attempt is not put
      // into `abandoned` either, since its run is already being handled as a whole.
      if (stuck_ids.insert(run->id).second)
        out.stuck.push_back(*run);
    } else {
      // Also taken when the logical run exists but has moved past Requested, for example to
      // Running: the attempt is failed and the run's status is left untouched.
      out.abandoned.push_back(attempt.id);
    }
  }
  sweep_log().debug("scheduler.fetch_stale_dispatched_runs: stale Dispatched PFR(s) past timeout stuck_count={} "
                    "abandoned_count={}",
                    out.stuck.size(), out.abandoned.size());
  co_return out;
}

namespace {

// One sweep: find the stale attempts, fail the abandoned ones, then abandon the attempts of the
// stuck runs and reschedule those runs. An error at any step returns at once, and the later steps
// do not run.
asio::awaitable<Result<tower::Unit>> stale_run_sweep(SweepService::Ctx& ctx) {
  // The same instant sets the cutoff and is passed to both steps that end attempts, so all writes
  // of one sweep agree on the time.
  const objects::AtTime at = recovery_at_time();
  tower::ApiConnection& db = *ctx.connection;
  spdlog::logger& log = sweep_log();
  auto fetch = fetch_stale_dispatched_runs(db, at, ctx.provided<const RecoveryConfig>());
  QX_CO_TRY(auto stale, co_await common::step_span("recovery.fetch_stale_dispatched_runs", "", log, std::move(fetch)));
  // The coroutine keeps references to `at` and a view of `stale.abandoned` and starts only when
  // awaited, so both must be locals that outlive the await, not temporaries.
  auto fail_stale = fail_stale_abandoned_attempts(db, at, stale.abandoned);
  QX_CO_CHECK(co_await common::step_span("scheduler.fail_stale_abandoned_attempts", "", log, std::move(fail_stale)));
  QX_CO_CHECK(co_await runs::recover_abandon(db, stale.stuck, at));
  // Comes after recover_abandon, in the same order as the finalize pipeline: old attempts are
  // dealt with before the run is offered for another.
  QX_CO_CHECK(
      co_await runs::update_status(db, stale.stuck, objects::LogicalFunctionRunStatus::ReScheduled, ctx.req_ctx));
  co_return tower::Unit{};
}

} // namespace

asio::awaitable<Result<void>> fail_stale_abandoned_attempts(tower::ApiConnection& db, const objects::AtTime& at,
                                                            std::span<const PhysicalFunctionRunId> abandoned) {
  if (abandoned.empty())
    co_return Result<void>{};
  // A single change, stamped with `at`, is built once and applied to all the ids.
  QX_CO_TRY(auto change, runs::failed_run_end(at));
  // An attempt that reported meanwhile keeps its report.
  QX_CO_CHECK(co_await runs::update_physical_function_runs_chunked(db, abandoned, change,
                                                                   PhysicalFunctionRunStatus::Dispatched));
  sweep_log().debug("scheduler.fail_stale_abandoned_attempts: terminalized stale attempt(s) failed_count={}",
                    abandoned.size());
  co_return Result<void>{};
}

// The config travels with the service, and stale_run_sweep gets it back through `ctx.provided`.
SweepService stale_run_sweep_service(std::shared_ptr<queries::RecoveryPool> pool,
                                     std::shared_ptr<const RecoveryConfig> config) {
  return SweepService(std::move(pool), std::move(config), stale_run_sweep);
}

} // namespace qx::execution::recovery

QX_SERVICE_ENVELOPE(qx::execution::recovery::SweepService);
