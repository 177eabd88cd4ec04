// The request tick as one coroutine of named steps, and the two scheduler services.

#include <utility>

#include <spdlog/logger.h>

#include "qx/bridge/provider.hpp"
#include "qx/common/log_span.hpp"
#include "qx/common/logging.hpp"
#include "qx/execution/scheduler/scheduler.hpp"
#include "qx/execution/scheduler/triggers.hpp"
#include "qx/services/functions/worker_layer.hpp"
#include "qx/storage/storage.hpp"

namespace qx::execution {
using namespace qx::services;

namespace {

namespace dxo = objects::dxo;

// The modules of the tick's steps: their spans and events are logged under these targets.
spdlog::logger& at_time_log() {
  static spdlog::logger& logger = common::log_target("qx_services::scheduler::layers::request::at_time");
  return logger;
}
spdlog::logger& function_runner_step_log() {
  static spdlog::logger& logger = common::log_target("qx_services::scheduler::layers::request::function_runner");
  return logger;
}
spdlog::logger& notify_step_log() {
  static spdlog::logger& logger = common::log_target("qx_services::scheduler::layers::request::notify");
  return logger;
}
spdlog::logger& dispatch_step_log() {
  static spdlog::logger& logger = common::log_target("qx_services::scheduler::layers::dispatch");
  return logger;
}

// The steps that follow the dispatches of a block, for new attempts and replays alike: the context of
// each attempt, its worker and message, the worker rows, the logical runs of new attempts to
// Requested and the attempts that got a worker to Dispatched.
asio::awaitable<Result<void>> give_workers(tower::ApiConnection& db, const WorkerCreation& creation,
                                           const std::vector<MintedDispatch>& minted,
                                           tower::PostCommitActions& post_commit, bool first_dispatch) {
  spdlog::logger& log = function_runner_step_log();
  auto enrich = enrich_minted_dispatch(db, minted);
  QX_CO_TRY(auto runs, co_await common::step_span("scheduler.enrich_minted_dispatch", "", log, std::move(enrich)));
  auto create = create_function_runner_workers(db, creation, runs, post_commit);
  QX_CO_TRY(auto workers,
            co_await common::step_span("scheduler.create_function_runner_workers", "", log, std::move(create)));
  if (!workers.empty()) {
    QX_CO_CHECK(co_await insert_workers(db, workers));
  }
  if (first_dispatch) {
    QX_CO_CHECK(co_await requested_lfrs(db, minted));
  }
  QX_CO_CHECK(co_await dispatched_pfrs(db, workers, creation.at));
  co_return Result<void>{};
}

// The stop and start of cron and stage trigger workers, in the tick's transaction.
asio::awaitable<Result<void>> trigger_worker_steps(RequestTickCtx& ctx, const objects::AtTime& at) {
  const scheduler::TriggerTick tick{*ctx.connection,
                                    at,
                                    ctx.provided_handle<bridge::BridgeProvider>(),
                                    ctx.provided<const InternalServerEndpoint>().authority,
                                    ctx.provided<const common::JwtConfig>(),
                                    ctx.provided<storage::Storage>()};
  co_return co_await scheduler::trigger_worker_steps(tick);
}

void notify_scheduler_if_saturated(const DispatchSaturated& saturated, const std::shared_ptr<SchedulerNotify>& notify,
                                   tower::PostCommitActions& post_commit) {
  common::step_span_now("scheduler.notify_scheduler_if_saturated", "", notify_step_log(), [&] {
    if (!saturated.value)
      return;
    notify_step_log().debug("scheduler.dispatch_tick: capped; re-notifying the scheduler");
    post_commit.push([notify]() -> asio::awaitable<void> {
      notify->notify_scheduler();
      co_return;
    });
  });
}

void notify_dispatcher(const std::shared_ptr<SchedulerNotify>& notify, tower::PostCommitActions& post_commit) {
  common::step_span_now("scheduler.notify_dispatcher", "", dispatch_step_log(), [&] {
    post_commit.push([notify]() -> asio::awaitable<void> {
      notify->notify_dispatcher();
      co_return;
    });
  });
}

asio::awaitable<Result<tower::Unit>> dispatch_tick(DispatchTickService::Ctx& ctx) {
  auto body = dispatch_locked_messages(*ctx.connection, ctx.template provided<bridge::BridgeProvider>());
  QX_CO_CHECK(co_await common::step_span("scheduler.dispatch_tick", "", dispatch_step_log(), std::move(body)));
  co_return tower::Unit{};
}

} // namespace

asio::awaitable<Result<tower::Unit>> request_tick(RequestTickCtx& ctx) {
  tower::ApiConnection& db = *ctx.connection;
  const SchedulerConfig& config = ctx.provided<const SchedulerConfig>();
  const std::shared_ptr<SchedulerNotify>& notify = ctx.provided_handle<SchedulerNotify>();
  spdlog::logger& log = function_runner_step_log();

  const objects::AtTime at = common::step_span_now("scheduler.dispatch_at_time", "", at_time_log(), dispatch_at_time);
  DispatchSaturated saturated =
      common::step_span_now("scheduler.dispatch_saturated_flag", "", log, [] { return DispatchSaturated{}; });
  const WorkerCreation creation{ctx.provided<bridge::BridgeProvider>(),  ctx.provided_handle<bridge::BridgeProvider>(),
                                ctx.provided<storage::Storage>(),        ctx.provided<const InternalServerEndpoint>(),
                                ctx.provided<const common::JwtConfig>(), at};

  // New attempts of the ready runs.
  auto fetch_ready = fetch_lfr_to_dispatch(db, at, config, saturated);
  QX_CO_TRY(auto ready, co_await common::step_span("scheduler.fetch_lfr_to_dispatch", "", log, std::move(fetch_ready)));
  const std::span<const dxo::LogicalFunctionRunDB> ready_runs(ready);
  QX_CO_TRY(auto minted, co_await mint_function_runs_on_dispatch(db, ready_runs, at));
  QX_CO_CHECK(co_await give_workers(db, creation, minted, ctx.post_commit, true));

  // Attempts still waiting for a worker: replays, and those skipped above or in earlier ticks.
  auto fetch_waiting = fetch_pfrs_to_dispatch(db, config, saturated);
  QX_CO_TRY(auto waiting,
            co_await common::step_span("scheduler.fetch_pfrs_to_dispatch", "", log, std::move(fetch_waiting)));
  auto materialize = materialize_replay_dispatch(db, waiting);
  QX_CO_TRY(auto replays,
            co_await common::step_span("scheduler.materialize_replay_dispatch", "", log, std::move(materialize)));
  QX_CO_CHECK(co_await give_workers(db, creation, replays, ctx.post_commit, false));

  // cron and stage trigger workers
  QX_CO_CHECK(co_await trigger_worker_steps(ctx, at));

  notify_scheduler_if_saturated(saturated, notify, ctx.post_commit);
  notify_dispatcher(notify, ctx.post_commit);
  co_return tower::Unit{};
}

RequestTickService
request_tick_service(std::shared_ptr<database::ServingPool> pool, std::shared_ptr<storage::Storage> storage,
                     std::shared_ptr<bridge::BridgeProvider> bridge,
                     std::shared_ptr<const InternalServerEndpoint> endpoint, std::shared_ptr<SchedulerNotify> notify,
                     std::shared_ptr<const common::JwtConfig> jwt, std::shared_ptr<const SchedulerConfig> config) {
  return RequestTickService(std::move(pool), std::move(storage), std::move(bridge), std::move(endpoint),
                            std::move(notify), std::move(jwt), std::move(config), request_tick);
}

DispatchTickService dispatch_tick_service(std::shared_ptr<database::ServingPool> pool,
                                          std::shared_ptr<bridge::BridgeProvider> bridge) {
  return DispatchTickService(std::move(pool), std::move(bridge), dispatch_tick);
}

} // namespace qx::execution
