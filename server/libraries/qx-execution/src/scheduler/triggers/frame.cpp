// The frame around each trigger block: the selection of its workers, and the status and message
// status of the workers its step kept.

#include <utility>

#include <spdlog/spdlog.h>

#include "qx/common/log_span.hpp"
#include "qx/common/logging.hpp"
#include "qx/execution/scheduler/triggers.hpp"
#include "qx/queries/daos/scheduler.hpp"

namespace qx::execution::scheduler {

namespace {

using objects::WorkerMessageStatus;
using objects::WorkerStatus;
using objects::WorkerType;

std::vector<objects::WorkerId> trigger_worker_ids(const std::vector<TriggerWorker>& workers) {
  std::vector<objects::WorkerId> ids;
  ids.reserve(workers.size());
  for (const TriggerWorker& worker : workers)
    ids.push_back(worker.id);
  return ids;
}

// Steps 3 to 7 of a block, on the workers its trigger step kept.
asio::awaitable<Result<void>> record_trigger_block(TickDb& db, const std::vector<TriggerWorker>& kept,
                                                   const queries::UpdateWorkerDB& update) {
  // Collected once so that both updates below cover exactly the same workers.
  const std::vector<objects::WorkerId> ids = trigger_worker_ids(kept);
  // The worker status goes first; if that update fails, the message status is left alone and the
  // failure goes up to the tick.
  QX_CO_CHECK(co_await queries::update_workers_by_ids(db, update, ids));
  QX_CO_CHECK(co_await queries::update_worker_message_status_by_ids(db, locked_message_status(), ids));
  co_return Result<void>{};
}

// One block: its step run on the workers selected for it, in its named span, then steps 3 to 7 on the
// workers the step kept. `step` makes the step's work from the selected workers.
template <class Step>
asio::awaitable<Result<void>> trigger_block(TickDb& db, std::vector<TriggerWorker> workers, std::string_view step_name,
                                            spdlog::logger& log, queries::UpdateWorkerDB update, Step step) {
  // Makes the awaitable and gives up the workers to it; an asio coroutine does not start until
  // awaited, so its work runs under the span below.
  auto work = step(std::move(workers));
  // The step's answer: the workers it kept, or the failure of a step that can fail.
  Result<std::vector<TriggerWorker>> outcome = co_await common::step_span(step_name, "", log, std::move(work));
  // A step that failed as a whole returns here, before any status is written, so its workers keep
  // the status they were selected by.
  QX_CO_TRY(std::vector<TriggerWorker> kept, std::move(outcome));
  QX_CO_CHECK(co_await record_trigger_block(db, kept, update));
  co_return Result<void>{};
}

// Which workers a block selects.
queries::TriggerWorkerSelection trigger_selection(TriggerBlock block) {
  // Stops select workers in StopScheduled and starts those in Scheduled. StageStart leaves the
  // switch for the return below it, which gives the function a value on every path.
  switch (block) {
  case TriggerBlock::CronStop: return {true, WorkerType::CronTrigger, WorkerStatus::StopScheduled};
  case TriggerBlock::CronStart: return {true, WorkerType::CronTrigger, WorkerStatus::Scheduled};
  case TriggerBlock::StageStop: return {true, WorkerType::StageTrigger, WorkerStatus::StopScheduled};
  case TriggerBlock::StageStart: break;
  }
  return {true, WorkerType::StageTrigger, WorkerStatus::Scheduled};
}

} // namespace

asio::awaitable<Result<TriggerSelections>> select_trigger_workers(TickDb& db) {
  TriggerSelections selections;
  std::vector<queries::TriggerWorkerSelection> blocks;
  // The loop index doubles as the enum value, so the enumerators must run from 0 without gaps and
  // match the size of the selections. With the selections in this order, entry i belongs to block
  // i, which is how the caller looks them up.
  for (std::size_t block = 0; block < selections.size(); ++block)
    blocks.push_back(trigger_selection(static_cast<TriggerBlock>(block)));
  // Every block's workers are read before any block writes a status, so what an early block
  // changes cannot alter what a later one works on.
  QX_CO_TRY(auto read, co_await queries::read_trigger_workers(db, blocks));
  // Relies on the read giving one group per requested block, in the order asked.
  for (std::size_t i = 0; i < selections.size(); ++i)
    selections[i] = std::move(read[i]);
  co_return selections;
}

// When the bridge stops workers at once, the tick records Stopped together with the time given.
// Otherwise it records StopRequested with no time, as the worker has only been asked to stop.
queries::UpdateWorkerDB stop_worker_update(bool at_once, const objects::AtTime& at) {
  if (at_once)
    return {std::nullopt, at, WorkerStatus::Stopped};
  return {std::nullopt, std::nullopt, WorkerStatus::StopRequested};
}

// A start is only asked for here, so the status becomes Requested and both optional values stay
// empty.
queries::UpdateWorkerDB start_worker_update() { return {std::nullopt, std::nullopt, WorkerStatus::Requested}; }

queries::UpdateWorkerMessageStatusDB locked_message_status() { return {WorkerMessageStatus::Locked}; }

// Runs the blocks in turn: cron stop, cron start, stage stop, stage start. Within each kind the
// stops come before the starts. The first block that fails ends the function, and the blocks after
// it do not run in this tick.
asio::awaitable<Result<void>> trigger_worker_steps(const TriggerTick& tick) {
  const CallbackTarget target{tick.internal_endpoint, tick.jwt};

  spdlog::logger& cron_log = common::log_target("qx_services::scheduler::layers::request::cron_trigger");
  spdlog::logger& stage_log = common::log_target("qx_services::scheduler::layers::request::stage_trigger");
  // One answer from the bridge serves both stop blocks, so cron and stage workers get the same
  // stop status and time in a tick.
  const queries::UpdateWorkerDB stopped = stop_worker_update(tick.bridge->stops_workers_at_once(), tick.at);
  const queries::UpdateWorkerDB started = start_worker_update();
  QX_CO_TRY(TriggerSelections selected, co_await select_trigger_workers(tick.db));
  // Moves the group out of the selections, so each block may be asked for once; a second call for
  // the same block would get a moved-from vector.
  auto workers_of = [&](TriggerBlock block) { return std::move(selected[static_cast<std::size_t>(block)]); };

  // Captures by reference what the step needs; the block is awaited before this function goes on,
  // so the references stay valid.
  auto cron_stop = [&](std::vector<TriggerWorker> workers) {
    return create_cron_trigger_workers_stop(tick.bridge, target, std::move(workers));
  };
  QX_CO_CHECK(co_await trigger_block(tick.db, workers_of(TriggerBlock::CronStop),
                                     "scheduler.create_cron_trigger_workers_stop", cron_log, stopped, cron_stop));

  auto cron_start = [&](std::vector<TriggerWorker> workers) {
    return create_cron_trigger_workers_start(tick.bridge, target, std::move(workers));
  };
  QX_CO_CHECK(co_await trigger_block(tick.db, workers_of(TriggerBlock::CronStart),
                                     "scheduler.create_cron_trigger_workers_start", cron_log, started, cron_start));

  auto stage_stop = [&](std::vector<TriggerWorker> workers) {
    return create_stage_trigger_workers_stop(tick.bridge, target, std::move(workers));
  };
  QX_CO_CHECK(co_await trigger_block(tick.db, workers_of(TriggerBlock::StageStop),
                                     "scheduler.create_stage_trigger_workers_stop", stage_log, stopped, stage_stop));

  // This step also needs the storage and the connection, because it loads function versions and
  // turns them into locations. It is the one step whose result can be a failure of the whole
  // batch.
  auto stage_start = [&](std::vector<TriggerWorker> workers) {
    return create_stage_trigger_workers_start(tick.bridge, tick.storage, target, tick.db, std::move(workers));
  };
  QX_CO_CHECK(co_await trigger_block(tick.db, workers_of(TriggerBlock::StageStart),
                                     "scheduler.create_stage_trigger_workers_start", stage_log, started, stage_start));
  co_return Result<void>{};
}

} // namespace qx::execution::scheduler
