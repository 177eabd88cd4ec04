// The request tick as one coroutine of named steps, and the two scheduler services.

#include <string>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "qx/bridge/provider.hpp"
#include "qx/common/log_span.hpp"
#include "qx/common/logging.hpp"
#include "qx/execution/scheduler/scheduler.hpp"
#include "qx/execution/scheduler/triggers.hpp"
#include "qx/functions/worker_layer.hpp"
#include "qx/queries/daos/scheduler.hpp"
#include "qx/storage/storage.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::execution {

namespace {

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
                                           const std::vector<runs::MintedDispatch>& minted,
                                           tower::PostCommitActions& post_commit, bool first_dispatch) {
  spdlog::logger& log = function_runner_step_log();
  auto enrich = enrich_minted_dispatch(db, minted);
  QX_CO_TRY(auto runs, co_await common::step_span("scheduler.enrich_minted_dispatch", "", log, std::move(enrich)));
  auto create = create_function_runner_workers(db, creation, runs, post_commit);
  QX_CO_TRY(auto workers,
            co_await common::step_span("scheduler.create_function_runner_workers", "", log, std::move(create)));
  if (!workers.empty()) {
    QX_CO_CHECK(co_await functions::insert_workers(db, workers));
  }
  if (first_dispatch) {
    QX_CO_CHECK(co_await requested_lfrs(db, minted));
  }
  QX_CO_CHECK(co_await dispatched_pfrs(db, workers, creation.at));
  co_return Result<void>{};
}

// Mints the ready runs as one batch; when the batch fails, one run at a time, so that a run that
// cannot be minted stays behind alone, as it was, and everything else goes on. The next tick tries it
// again.
asio::awaitable<Result<std::vector<runs::MintedDispatch>>>
mint_ready_runs(tower::ApiConnection& db, std::span<const records::LogicalFunctionRunDB> ready,
                const objects::AtTime& at) {
  if (ready.empty())
    co_return std::vector<runs::MintedDispatch>{};
  constexpr std::string_view batch_savepoint = "mint_batch";
  auto whole = runs::mint_function_runs_on_dispatch(db, ready, at);
  QX_CO_TRY(auto batch, co_await queries::contained(db, batch_savepoint, std::move(whole)));
  if (batch)
    co_return std::move(*batch);
  std::vector<runs::MintedDispatch> minted;
  constexpr std::string_view run_savepoint = "mint_run";
  for (const records::LogicalFunctionRunDB& run : ready) {
    const std::span<const records::LogicalFunctionRunDB> one(&run, 1);
    auto single = runs::mint_function_runs_on_dispatch(db, one, at);
    QX_CO_TRY(auto outcome, co_await queries::contained(db, run_savepoint, std::move(single)));
    if (!outcome) {
      function_runner_step_log().warn("request: skipping logical run dispatch; will retry next tick lfr_id={} "
                                      "reason={}",
                                      run.id.text(), outcome.error().display());
      continue;
    }
    for (runs::MintedDispatch& m : *outcome)
      minted.push_back(std::move(m));
  }
  co_return minted;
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

void notify_scheduler_if_saturated(const DispatchSaturated& saturated,
                                   const std::shared_ptr<functions::SchedulerNotify>& notify,
                                   tower::PostCommitActions& post_commit) {
  common::step_span_now("scheduler.notify_scheduler_if_saturated", "", notify_step_log(), [&] {
    if (!saturated.value)
      return;
    notify_step_log().debug("scheduler.dispatch_tick: capped; re-notifying the scheduler");
    post_commit.push([notify]() -> asio::awaitable<void> {
      notify->notify_scheduler_to_go_on();
      co_return;
    });
  });
}

void notify_dispatcher(const std::shared_ptr<functions::SchedulerNotify>& notify,
                       tower::PostCommitActions& post_commit) {
  common::step_span_now("scheduler.notify_dispatcher", "", dispatch_step_log(), [&] {
    post_commit.push([notify]() -> asio::awaitable<void> {
      notify->notify_dispatcher();
      co_return;
    });
  });
}

asio::awaitable<Result<tower::Unit>> dispatch_tick(DispatchTickService::Ctx& ctx) {
  auto body =
      dispatch_locked_messages(*ctx.connection, ctx.template provided<bridge::BridgeProvider>(), ctx.request.messages);
  QX_CO_CHECK(co_await common::step_span("scheduler.dispatch_tick", "", dispatch_step_log(), std::move(body)));
  co_return tower::Unit{};
}

} // namespace

asio::awaitable<Result<tower::Unit>> request_tick(RequestTickCtx& ctx) {
  tower::ApiConnection& db = *ctx.connection;
  const SchedulerConfig& config = ctx.provided<const SchedulerConfig>();
  const std::shared_ptr<functions::SchedulerNotify>& notify = ctx.provided_handle<functions::SchedulerNotify>();
  spdlog::logger& log = function_runner_step_log();

  const objects::AtTime at = common::step_span_now("scheduler.dispatch_at_time", "", at_time_log(), dispatch_at_time);
  DispatchSaturated saturated =
      common::step_span_now("scheduler.dispatch_saturated_flag", "", log, [] { return DispatchSaturated{}; });
  const WorkerCreation creation{ctx.provided<bridge::BridgeProvider>(),  ctx.provided_handle<bridge::BridgeProvider>(),
                                ctx.provided<storage::Storage>(),        ctx.provided<const InternalServerEndpoint>(),
                                ctx.provided<const common::JwtConfig>(), at};

  // New attempts of the ready runs; a run that cannot be minted stays behind alone.
  auto fetch_ready = fetch_lfr_to_dispatch(db, at, config, ctx.request.ids, saturated);
  QX_CO_TRY(auto ready, co_await common::step_span("scheduler.fetch_lfr_to_dispatch", "", log, std::move(fetch_ready)));
  const std::span<const records::LogicalFunctionRunDB> ready_runs(ready);
  QX_CO_TRY(auto minted, co_await mint_ready_runs(db, ready_runs, at));
  // An attempt skipped here is tried again by the replay block of this same tick.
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

namespace {
// The read's step: the tick's candidates as of now (the time held here, for the read takes it by
// reference), among the runs of its scope.
asio::awaitable<Result<ReadyCandidates>> read_ready_runs_now(ReadyRunsReadService::Ctx& ctx) {
  const objects::AtTime at = dispatch_at_time();
  const SchedulerConfig& config = ctx.provided<const SchedulerConfig>();
  ReadyRunsScope& scope = ctx.request;
  if (scope.every_run)
    co_return co_await read_ready_runs(*ctx.connection, at, config);
  // Runs past a few ticks' worth (the consumers of a fan-out's producer, a large execution) are read
  // as every waiting run is: the walk in trigger order stops at the ready ones, where a read by their
  // ids tests them all.
  const std::uint64_t most = 10 * config.max_functions_per_tick;
  QX_CO_TRY(std::vector<objects::LogicalFunctionRunId> ids,
            co_await queries::scoped_run_ids(*ctx.connection, scope.done, scope.executions, most));
  // So are they when the candidates and runs left by the reads before, with them, are more than that.
  if (ids.size() > most || ids.size() + scope.carried.size() > most + config.max_functions_per_tick)
    co_return co_await read_ready_runs(*ctx.connection, at, config);
  ids.insert(ids.end(), scope.carried.begin(), scope.carried.end());
  co_return co_await read_ready_runs_among(*ctx.connection, at, config, ids, scope.walk_from);
}
} // namespace

ReadyRunsReadService ready_runs_read_service(std::shared_ptr<queries::SchedulerPool> pool,
                                             std::shared_ptr<const SchedulerConfig> config) {
  return ReadyRunsReadService(std::move(pool), std::move(config), read_ready_runs_now);
}

asio::awaitable<Result<void>> run_request_tick(const ReadyRunsReadService& read, const RequestTickService& tick,
                                               ReadyRunsMemory& memory) {
  const ReadyRunsMemory::Clock::time_point started = ReadyRunsMemory::Clock::now();
  // Named, not a temporary of the awaited expression: g++ 12 may destroy those twice.
  ReadyRunsScope scope = memory.next_scope(started);
  auto candidates = co_await read.call(std::move(scope));
  memory.record(candidates ? &candidates->data : nullptr, started, ReadyRunsMemory::Clock::now(),
                co_await asio::this_coro::executor);
  QX_CO_CHECK(candidates);
  QX_CO_CHECK(co_await tick.call(std::move(candidates->data)));
  co_return Result<void>{};
}

RequestTickService request_tick_service(std::shared_ptr<queries::SchedulerPool> pool,
                                        std::shared_ptr<storage::Storage> storage,
                                        std::shared_ptr<bridge::BridgeProvider> bridge,
                                        std::shared_ptr<const InternalServerEndpoint> endpoint,
                                        std::shared_ptr<functions::SchedulerNotify> notify,
                                        std::shared_ptr<const common::JwtConfig> jwt,
                                        std::shared_ptr<const SchedulerConfig> config) {
  return RequestTickService(std::move(pool), std::move(storage), std::move(bridge), std::move(endpoint),
                            std::move(notify), std::move(jwt), std::move(config), request_tick);
}

asio::awaitable<Result<void>> run_dispatch_tick(const DispatchTickService& service, bridge::BridgeProvider& bridge) {
  // The listing in a span of the tick's name, as the hand-over is: its lines read as the tick's.
  auto listing = list_locked_messages(bridge);
  LockedMessages locked =
      co_await common::step_span("scheduler.dispatch_tick", "", dispatch_step_log(), std::move(listing));
  QX_CO_CHECK(co_await service.call(std::move(locked)));
  co_return Result<void>{};
}

DispatchTickService dispatch_tick_service(std::shared_ptr<queries::SchedulerPool> pool,
                                          std::shared_ptr<bridge::BridgeProvider> bridge) {
  return DispatchTickService(std::move(pool), std::move(bridge), dispatch_tick);
}

} // namespace qx::execution

QX_SERVICE_ENVELOPE(qx::execution::ReadyRunsReadService);
QX_SERVICE_ENVELOPE(qx::execution::RequestTickService);
QX_SERVICE_ENVELOPE(qx::execution::DispatchTickService);
