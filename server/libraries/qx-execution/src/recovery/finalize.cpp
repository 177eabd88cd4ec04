// The finalize pipeline of a recovery tick: in one transaction, and under the locks a worker's report
// takes, re-read every attempt the tick gave up on, leave those a callback finished meanwhile, and
// fail the rest with their workers; their logical runs are failed, or sent back to be run again,
// through the run status machine.

#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "qx/common/log_span.hpp"
#include "qx/common/logging.hpp"
#include "qx/execution/recovery/recovery.hpp"
#include "qx/queries/daos/recovery.hpp"
#include "qx/runs/logical/run_queries.hpp"
#include "qx/runs/status/physical_runs.hpp"
#include "qx/runs/status/status_locks.hpp"
#include "qx/runs/status/status_update.hpp"
#include "qx/tower/service_envelope.hpp"
#include "recovery_steps.hpp"

namespace qx::execution::recovery {

namespace {

using objects::LogicalFunctionRunStatus;
using objects::PhysicalFunctionRunId;
using objects::PhysicalFunctionRunStatus;

spdlog::logger& finalize_log() {
  static spdlog::logger& log = common::log_target("qx_services::recovery::layers::reconcile");
  return log;
}

bool attempt_in_flight(PhysicalFunctionRunStatus status) {
  return status == PhysicalFunctionRunStatus::Requested || status == PhysicalFunctionRunStatus::Dispatched ||
         status == PhysicalFunctionRunStatus::Running;
}

bool run_requested_or_running(const records::LogicalFunctionRunDB& run) {
  return run.status == LogicalFunctionRunStatus::Requested || run.status == LogicalFunctionRunStatus::Running;
}

// The actions whose attempt is still in flight, each with its logical run as it now stands;
// `recover` stays only for a run that is Requested or Running.
asio::awaitable<Result<std::vector<FnAction>>> finalize_recovery_actions(tower::ApiConnection& db,
                                                                         std::vector<FnAction> actions) {
  if (actions.empty())
    co_return actions;
  std::vector<PhysicalFunctionRunId> ids;
  ids.reserve(actions.size());
  for (const FnAction& action : actions)
    ids.push_back(action.function_run_id);
  // The locks a worker's report takes, in its order: a report that finished an attempt has
  // committed before the attempt is read here, and one that comes later waits for this transaction.
  const std::span<const PhysicalFunctionRunId> keys(ids);
  QX_CO_CHECK(co_await runs::lock_attempts_with_executions(db, keys));
  QX_CO_TRY(auto attempts, co_await queries::attempts_by_ids(db, keys));
  std::unordered_map<PhysicalFunctionRunId, records::PhysicalFunctionRunDB> attempt_of;
  std::vector<objects::ExecutionId> executions;
  std::set<objects::ExecutionId> seen;
  for (records::PhysicalFunctionRunDB& attempt : attempts) {
    if (seen.insert(attempt.execution_id).second)
      executions.push_back(attempt.execution_id);
    const PhysicalFunctionRunId id = attempt.id;
    attempt_of.insert_or_assign(id, std::move(attempt));
  }
  QX_CO_TRY(auto runs, co_await runs::chunked_live_query_instance(db, executions));
  const runs::RunsByExecutionAndFunction run_of = runs::chunked_live_query_collect(runs);

  std::vector<FnAction> kept;
  for (FnAction& action : actions) {
    auto found = attempt_of.find(action.function_run_id);
    if (found == attempt_of.end())
      continue;
    const records::PhysicalFunctionRunDB& attempt = found->second;
    if (!attempt_in_flight(attempt.status)) {
      finalize_log().debug("recovery: attempt terminalized concurrently; its callback wins function_run_id={}",
                           action.function_run_id.text());
      continue;
    }
    action.logical_run.reset();
    if (auto e = run_of.find(attempt.execution_id); e != run_of.end())
      if (auto f = e->second.find(attempt.function_id); f != e->second.end())
        action.logical_run = f->second;
    action.recover = action.recover && action.logical_run && run_requested_or_running(*action.logical_run);
    finalize_log().warn("recovery: failing function-run attempt worker_id={} function_run_id={} recover={} reason={}",
                        action.worker_id ? std::string(action.worker_id->text()) : std::string(),
                        action.function_run_id.text(), action.recover, action.reason);
    kept.push_back(std::move(action));
  }
  co_return kept;
}

// The workers of the actions, each once, failed at `at`; their start stays as it was.
asio::awaitable<Result<void>> fail_action_workers(tower::ApiConnection& db, std::span<const FnAction> actions,
                                                  const objects::AtTime& at) {
  std::vector<objects::WorkerId> workers;
  std::set<objects::WorkerId> seen;
  for (const FnAction& action : actions)
    if (action.worker_id && seen.insert(*action.worker_id).second)
      workers.push_back(*action.worker_id);
  co_return co_await queries::fail_workers(db, workers, at);
}

asio::awaitable<Result<void>> fail_recovered_attempts(tower::ApiConnection& db, std::span<const FnAction> actions,
                                                      const objects::AtTime& at) {
  std::vector<PhysicalFunctionRunId> ids;
  std::set<PhysicalFunctionRunId> seen;
  for (const FnAction& action : actions)
    if (seen.insert(action.function_run_id).second)
      ids.push_back(action.function_run_id);
  if (ids.empty())
    co_return Result<void>{};
  QX_CO_TRY(auto change, runs::failed_run_end(at));
  QX_CO_CHECK(co_await runs::update_physical_function_runs_chunked(db, ids, change));
  co_return Result<void>{};
}

enum class RunSelection : std::uint8_t {
  RecoveredRunning,            // recover, Running: failed first
  RecoveredRequestedOrRunning, // recover: rescheduled, a Running run shown as the Failed just written
  FailedRequestedOrRunning,    // no recover: failed
};

// The logical runs of the actions that pass the selection, each once, first action first.
std::vector<records::LogicalFunctionRunDB> select_runs(std::span<const FnAction> actions, RunSelection selection) {
  std::vector<records::LogicalFunctionRunDB> out;
  std::set<objects::LogicalFunctionRunId> seen;
  for (const FnAction& action : actions) {
    if (!action.logical_run)
      continue;
    const records::LogicalFunctionRunDB& run = *action.logical_run;
    bool take = false;
    switch (selection) {
    case RunSelection::RecoveredRunning:
      take = action.recover && run.status == LogicalFunctionRunStatus::Running;
      break;
    case RunSelection::RecoveredRequestedOrRunning: take = action.recover && run_requested_or_running(run); break;
    case RunSelection::FailedRequestedOrRunning: take = !action.recover && run_requested_or_running(run); break;
    }
    if (!take || !seen.insert(run.id).second)
      continue;
    out.push_back(run);
    if (selection == RunSelection::RecoveredRequestedOrRunning && run.status == LogicalFunctionRunStatus::Running)
      out.back().status = LogicalFunctionRunStatus::Failed;
  }
  return out;
}

asio::awaitable<Result<tower::Unit>> finalize_recovery(FinalizeService::Ctx& ctx) {
  const objects::AtTime at = recovery_at_time();
  tower::ApiConnection& db = *ctx.connection;
  spdlog::logger& log = finalize_log();
  auto recheck = finalize_recovery_actions(db, std::move(ctx.request.actions));
  QX_CO_TRY(auto actions,
            co_await common::step_span("recovery.finalize_recovery_actions", "", log, std::move(recheck)));
  QX_CO_CHECK(co_await fail_action_workers(db, actions, at));
  auto fail_attempts = fail_recovered_attempts(db, actions, at);
  QX_CO_CHECK(co_await common::step_span("recovery.fail_recovered_attempts", "", log, std::move(fail_attempts)));

  const auto running = select_runs(actions, RunSelection::RecoveredRunning);
  QX_CO_CHECK(co_await runs::update_status(db, running, LogicalFunctionRunStatus::Failed, ctx.req_ctx));
  const auto again = select_runs(actions, RunSelection::RecoveredRequestedOrRunning);
  QX_CO_CHECK(co_await runs::recover_abandon(db, again, at));
  QX_CO_CHECK(co_await runs::update_status(db, again, LogicalFunctionRunStatus::ReScheduled, ctx.req_ctx));
  const auto failed = select_runs(actions, RunSelection::FailedRequestedOrRunning);
  QX_CO_CHECK(co_await runs::update_status(db, failed, LogicalFunctionRunStatus::Failed, ctx.req_ctx));
  co_return tower::Unit{};
}

} // namespace

FinalizeService recovery_finalize_service(std::shared_ptr<queries::RecoveryPool> pool) {
  return FinalizeService(std::move(pool), finalize_recovery);
}

} // namespace qx::execution::recovery

QX_SERVICE_ENVELOPE(qx::execution::recovery::FinalizeService);
