// One recovery tick: observe the runtime, read the candidates, classify, remove workloads, finalize
// in one transaction, recreate trigger workloads, wake the scheduler. Without an observation the
// stale-run sweep stands in for everything between observing and waking.

#include <utility>

#include <spdlog/logger.h>

#include "qx/common/log_span.hpp"
#include "qx/common/logging.hpp"
#include "qx/execution/error_codes.hpp"
#include "qx/execution/recovery/recovery.hpp"
#include "qx/execution/scheduler/scheduler.hpp"
#include "qx/execution/scheduler/triggers.hpp"
#include "qx/storage/server_config.hpp"

namespace qx::execution::recovery {

namespace {

spdlog::logger& tick_log() {
  static spdlog::logger& log = common::log_target("qx_services::recovery::layers::reconcile");
  return log;
}

// The workloads the runtime reports, or none when it has no observer or observing failed.
asio::awaitable<std::optional<std::vector<bridge::ObservedWorkload>>>
observe_workloads(bridge::BridgeProvider& bridge) {
  bridge::WorkloadObserver* observer = bridge.observer();
  if (observer == nullptr)
    co_return std::nullopt;
  auto observed = co_await observer->observe();
  if (!observed) {
    tick_log().warn("recovery.observe: workload observation failed reason={}", observed.error().message());
    co_return std::nullopt;
  }
  co_return std::move(*observed);
}

// Removes the workloads of the plan; the function-run actions whose removal failed are left to a
// later tick, the others are what the finalize pipeline gets.
asio::awaitable<RecoveryActions> execute_workload_removals(bridge::WorkloadObserver& observer, ReconcilePlan& plan) {
  RecoveryActions kept;
  for (FnAction& action : plan.fn_actions) {
    if (action.workload) {
      auto removed = co_await observer.remove(*action.workload);
      if (!removed) {
        tick_log().warn("recovery: workload removal failed; retrying next tick workload={} reason={}",
                        action.workload->name, removed.error().message());
        continue;
      }
    }
    kept.actions.push_back(std::move(action));
  }
  for (const StageRestart& restart : plan.stage_restarts) {
    tick_log().warn("recovery: restarting streamer workload worker_id={} workload={}", restart.worker_id.text(),
                    restart.workload.name);
    if (auto removed = co_await observer.remove(restart.workload); !removed)
      tick_log().warn("recovery: streamer removal failed; retrying next tick workload={} reason={}",
                      restart.workload.name, removed.error().message());
  }
  for (const bridge::WorkloadRef& orphan : plan.orphan_removals) {
    tick_log().warn("recovery: removing orphan workload workload={}", orphan.name);
    if (auto removed = co_await observer.remove(orphan); !removed)
      tick_log().warn("recovery: orphan removal failed; retrying next tick workload={} reason={}", orphan.name,
                      removed.error().message());
  }
  co_return kept;
}

QxError no_trigger_start() {
  return QxError::from_located_error(InlineError::at(ApiError::InternalError, "No trigger worker start is configured",
                                                     codes::no_trigger_worker_start));
}

// Starts the plan's cron and streamer workloads again; a failed start waits for a later tick.
asio::awaitable<void> recreate_triggers(const bridge::BridgeProviderHandle& bridge, const TriggerStarts& starts,
                                        const ReconcilePlan& plan, const StageFunctions& functions) {
  const bool supervised = bridge->takes_supervisor_messages();
  for (const records::WorkerDBWithNames& worker : plan.cron_recreates) {
    tick_log().warn("recovery: recreating cron workload worker_id={}", worker.id.text());
    Result<void> started = fail(no_trigger_start());
    if (starts.cron)
      started = co_await starts.cron(bridge, worker, supervised);
    if (!started)
      tick_log().warn("recovery: cron recreate failed; retrying next tick worker_id={} reason={}", worker.id.text(),
                      started.error().message());
  }
  for (const records::WorkerDBWithNames& worker : plan.stage_recreates) {
    tick_log().warn("recovery: recreating streamer workload worker_id={}", worker.id.text());
    Result<void> started = fail(no_trigger_start());
    if (starts.stage)
      started = co_await starts.stage(bridge, functions, worker, supervised);
    if (!started)
      tick_log().warn("recovery: streamer recreate failed; retrying next tick worker_id={} reason={}", worker.id.text(),
                      started.error().message());
  }
}

} // namespace

TriggerStarts scheduler_trigger_starts(std::shared_ptr<const InternalServerEndpoint> endpoint,
                                       std::shared_ptr<const common::JwtConfig> jwt,
                                       std::shared_ptr<const storage::Storage> storage) {
  // Plain functions handing back the scheduler's coroutines: their arguments are the caller's, who
  // holds them until the start is done; the handles live in the closures as long as the service.
  TriggerStarts starts;
  starts.cron = [endpoint, jwt](const bridge::BridgeProviderHandle& bridge, const records::WorkerDBWithNames& worker,
                                bool supervised) {
    const scheduler::CallbackTarget target{endpoint->authority, *jwt};
    return scheduler::build_cron_start_message(bridge, target, worker, supervised);
  };
  starts.stage = [endpoint, jwt, storage](const bridge::BridgeProviderHandle& bridge, const StageFunctions& functions,
                                          const records::WorkerDBWithNames& worker, bool supervised) {
    const scheduler::CallbackTarget target{endpoint->authority, *jwt};
    return scheduler::build_stage_trigger_start_message(bridge, *storage, target, worker, functions, supervised);
  };
  return starts;
}

RecoveryConfig recovery_config_of(const storage::Config& config) {
  RecoveryConfig out;
  if (config.max_running_time && *config.max_running_time > 0)
    out.max_running_time = std::chrono::seconds(*config.max_running_time);
  out.max_recoveries_per_tick = static_cast<std::uint64_t>(std::max<std::int64_t>(config.max_recoveries_per_tick, 0));
  out.check_frequency = std::chrono::seconds(config.check_frequency);
  out.recovery_tick_timeout = std::chrono::seconds(config.recovery_tick_timeout);
  out.stuck_requested_timeout = std::chrono::seconds(config.stuck_requested_timeout);
  out.dispatch_grace = std::chrono::seconds(config.dispatch_grace);
  out.max_pre_running_time = std::chrono::seconds(config.max_pre_running_time);
  out.max_completion_time = std::chrono::seconds(config.max_completion_time);
  return out;
}

RecoveryService::RecoveryService(SweepService sweep, CandidateService candidates, FinalizeService finalize,
                                 bridge::BridgeProviderHandle bridge,
                                 std::shared_ptr<functions::SchedulerNotify> notify,
                                 std::shared_ptr<const RecoveryConfig> config, TriggerStarts starts)
    : sweep_(std::move(sweep)), candidates_(std::move(candidates)), finalize_(std::move(finalize)),
      bridge_(std::move(bridge)), notify_(std::move(notify)), config_(std::move(config)), starts_(std::move(starts)) {}

asio::awaitable<Result<void>> RecoveryService::tick() const {
  auto observed = co_await observe_workloads(*bridge_);
  if (!observed) {
    QX_CO_CHECK(co_await sweep_.call(tower::Unit{}));
    // Without a view of the runtime, a Running attempt is judged by its time alone: past the running
    // time it is failed once, with its run, and not run again, since a new worker would run the same
    // code for as long while the first one may still be at it.
    if (config_->max_running_time) {
      QX_CO_TRY(auto candidates, co_await candidates_.call(tower::Unit{}));
      RecoveryActions overdue = running_overdue(candidates.data, *config_);
      if (!overdue.actions.empty()) {
        QX_CO_CHECK(co_await finalize_.call(std::move(overdue)));
      }
    }
    notify_->notify_scheduler();
    co_return Result<void>{};
  }
  QX_CO_TRY(auto candidates, co_await candidates_.call(tower::Unit{}));
  const RecoverySnapshot& snapshot = candidates.data;
  ReconcilePlan plan = classify(snapshot, *observed, *config_);
  spdlog::logger& log = tick_log();
  auto removals = execute_workload_removals(*bridge_->observer(), plan);
  RecoveryActions actions =
      co_await common::step_span("recovery.execute_workload_removals", "", log, std::move(removals));
  QX_CO_CHECK(co_await finalize_.call(std::move(actions)));
  auto recreations = recreate_triggers(bridge_, starts_, plan, snapshot.stage_functions);
  co_await common::step_span("recovery.recreate_triggers", "", log, std::move(recreations));
  notify_->notify_scheduler();
  co_return Result<void>{};
}

} // namespace qx::execution::recovery
