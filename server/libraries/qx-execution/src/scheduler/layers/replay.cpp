// The replay block of the request tick: attempts waiting in Requested without a worker (minted by a
// replay, or whose worker was skipped) get one, exactly as new attempts do; their logical runs keep
// their status.

#include <set>
#include <utility>

#include <spdlog/logger.h>

#include "qx/common/logging.hpp"
#include "qx/execution/scheduler/scheduler.hpp"
#include "qx/queries/daos/scheduler.hpp"
#include "qx/runs/logical/run_queries.hpp"

namespace qx::execution {

namespace {

spdlog::logger& replay_log() {
  static spdlog::logger& logger = common::log_target("qx_services::scheduler::layers::request::function_runner");
  return logger;
}

} // namespace

// The rows are read under a hold that belongs to the tick's transaction, which is why
// dispatched_pfrs can later update these attempts by id alone. The caller runs this after the new
// attempts have had their workers, so one skipped there is picked up here.
asio::awaitable<Result<std::vector<records::PhysicalFunctionRunDB>>>
fetch_pfrs_to_dispatch(tower::ApiConnection& db, const SchedulerConfig& config, DispatchSaturated& saturated) {
  // The cap counts waiting attempts alone: ready runs already taken in this tick do not lower it.
  const std::uint64_t limit = config.max_functions_per_tick;
  QX_CO_TRY(auto rows, co_await queries::hold_attempts_without_worker(db, limit));
  spdlog::logger& log = replay_log();
  if (rows.empty())
    log.debug("scheduler.dispatch_tick: 0 replay PFRs ready");
  else
    log.debug("scheduler.dispatch_tick: {} replay PFR(s) ready ready_count={}", rows.size(), rows.size());
  if (rows.size() >= limit) {
    log.info("scheduler.dispatch_tick: replay readiness fetch returned a full batch; the backlog continues on the "
             "next tick limit={}",
             limit);
    // The flag is shared with the ready-run fetch and is only ever raised here, so a short batch
    // leaves an earlier true standing. An exact fit raises it too: with a limit of 50 and 50 rows,
    // another tick is asked for even if none are left.
    saturated.value = true;
  }
  co_return std::move(rows);
}

// Gives waiting attempts the shape that minting gives new ones, so give_workers takes both. The
// result follows the order of the input but can be shorter.
asio::awaitable<Result<std::vector<runs::MintedDispatch>>>
materialize_replay_dispatch(tower::ApiConnection& db, const std::vector<records::PhysicalFunctionRunDB>& waiting) {
  std::vector<runs::MintedDispatch> out;
  if (waiting.empty())
    co_return out;
  std::vector<objects::PhysicalFunctionRunId> ids;
  std::vector<objects::ExecutionId> executions;
  std::set<objects::ExecutionId> seen;
  for (const records::PhysicalFunctionRunDB& run : waiting) {
    ids.push_back(run.id);
    // Attempts of one execution share a single lookup: executions A, A, B give three attempt ids
    // but only A and B here.
    if (seen.insert(run.execution_id).second)
      executions.push_back(run.execution_id);
  }
  QX_CO_TRY(auto logical_rows, co_await runs::chunked_live_query_instance(db, executions));
  const runs::RunsByExecutionAndFunction logical = runs::chunked_live_query_collect(logical_rows);

  QX_CO_TRY(auto versions, co_await queries::attempts_data_versions(db, ids));
  // An attempt without data versions has no entry here and ends up with an empty list.
  std::map<objects::PhysicalFunctionRunId, std::vector<records::PhysicalTableDataVersionDB>> by_attempt;
  for (records::PhysicalTableDataVersionDB& version : versions)
    by_attempt[version.physical_function_run_id].push_back(std::move(version));

  spdlog::logger& log = replay_log();
  for (const records::PhysicalFunctionRunDB& run : waiting) {
    // Points into the map of logical runs, which must stay unchanged until the run is copied into
    // the result.
    const records::LogicalFunctionRunDB* found = nullptr;
    if (auto by_execution = logical.find(run.execution_id); by_execution != logical.end())
      if (auto by_function = by_execution->second.find(run.function_id); by_function != by_execution->second.end())
        found = &by_function->second;
    if (found == nullptr) {
      // One orphan attempt must not stop every later tick: it is left out, and fetched again.
      log.warn("replay-dispatch: no LFR for PFR {} via (execution_id={}, function_id={})", run.id.text(),
               run.execution_id.text(), run.function_id.to_text());
      continue;
    }
    auto tdvs = by_attempt.find(run.id);
    // The versions are moved out of the map, so this relies on each attempt being listed once.
    out.push_back(runs::MintedDispatch{
        *found, run, runs::RunnableVersion{run.function_version_id, run.function_version_patch_id},
        tdvs == by_attempt.end() ? std::vector<records::PhysicalTableDataVersionDB>{} : std::move(tdvs->second)});
  }
  log.debug("scheduler.dispatch: materialized replay PFRs for dispatch replay_count={}", out.size());
  co_return out;
}

} // namespace qx::execution
