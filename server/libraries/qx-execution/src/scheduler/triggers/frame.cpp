// The frame around each trigger block: the selection of its workers, and the status and message
// status of the workers its step kept.

#include <utility>

#include <spdlog/spdlog.h>

#include "qx/common/log_span.hpp"
#include "qx/common/logging.hpp"
#include "qx/database/batch.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/execution/scheduler/triggers.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/catalog_parts.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/queries/statement.hpp"
#include "qx/schema/state_conditions.hpp"

namespace qx::execution::scheduler {

namespace {

using objects::WorkerMessageStatus;
using objects::WorkerStatus;
using objects::WorkerType;

constexpr auto trigger_workers_relation = queries::relation<TriggerWorker, objects::WorkerWithNamesColumns>();

// The relation of `workers` under the entity names that failures of the two updates report.
queries::Relation<records::WorkerDB> workers_updated_as(std::string_view entity) {
  auto relation = queries::relation<records::WorkerDB, objects::WorkerColumns>();
  relation.entity = entity;
  return relation;
}

std::vector<objects::WorkerId> trigger_worker_ids(const std::vector<TriggerWorker>& workers) {
  std::vector<objects::WorkerId> ids;
  ids.reserve(workers.size());
  for (const TriggerWorker& worker : workers)
    ids.push_back(worker.id);
  return ids;
}

// Steps 3 to 7 of a block, on the workers its trigger step kept.
asio::awaitable<Result<void>> record_trigger_block(TickDb& db, const std::vector<TriggerWorker>& kept,
                                                   const UpdateWorkerDB& update) {
  const std::vector<objects::WorkerId> ids = trigger_worker_ids(kept);
  QX_CO_CHECK(co_await update_workers_by_ids(db, update, ids));
  QX_CO_CHECK(co_await update_worker_message_status_by_ids(db, locked_message_status(), ids));
  co_return Result<void>{};
}

// One block: its step run on the workers selected for it, in its named span, then steps 3 to 7 on the
// workers the step kept. `step` makes the step's work from the selected workers.
template <class Step>
asio::awaitable<Result<void>> trigger_block(TickDb& db, std::vector<TriggerWorker> workers, std::string_view step_name,
                                            spdlog::logger& log, UpdateWorkerDB update, Step step) {
  auto work = step(std::move(workers));
  // The step's answer: the workers it kept, or the failure of a step that can fail.
  Result<std::vector<TriggerWorker>> outcome = co_await common::step_span(step_name, "", log, std::move(work));
  QX_CO_TRY(std::vector<TriggerWorker> kept, std::move(outcome));
  QX_CO_CHECK(co_await record_trigger_block(db, kept, update));
  co_return Result<void>{};
}

// Which workers a block selects.
struct TriggerSelection {
  bool worker_enabled = true;
  objects::WorkerType worker_type{};
  objects::WorkerStatus status{};
};

TriggerSelection trigger_selection(TriggerBlock block) {
  switch (block) {
  case TriggerBlock::CronStop: return {true, WorkerType::CronTrigger, WorkerStatus::StopScheduled};
  case TriggerBlock::CronStart: return {true, WorkerType::CronTrigger, WorkerStatus::Scheduled};
  case TriggerBlock::StageStop: return {true, WorkerType::StageTrigger, WorkerStatus::StopScheduled};
  case TriggerBlock::StageStart: break;
  }
  return {true, WorkerType::StageTrigger, WorkerStatus::Scheduled};
}

// The statement of one block's selection.
queries::SqlStatement trigger_workers_statement(const TriggerSelection& selection) {
  using queries::Sql;
  // A trigger worker stands for its function, never for a run: only a function runner has a run. Said
  // here, it lets the database reach the trigger workers through the index of the workers' runs, where
  // it read every worker row ever written (one per run attempt) on every tick.
  const Sql selected = queries::all_of(
      {queries::condition_sql(schema::workers_by(selection.worker_enabled, selection.worker_type, selection.status)),
       queries::is_null(Sql::ident("physical_function_run_id"))});
  // The workers' own rows are held until the tick ends, so that the status the tick writes is decided
  // on them as they stand: a stop scheduled meanwhile waits for the tick and is then kept, and a
  // worker being changed right now is left to the next tick (skipped, never waited for).
  const Sql held = Sql::ident("id") + " IN (SELECT " + Sql::ident("id") + " FROM " + Sql::ident("workers") + " WHERE " +
                   selected + " FOR NO KEY UPDATE SKIP LOCKED)";
  queries::Select select;
  select.columns(trigger_workers_relation.columns)
      .from(trigger_workers_relation.name)
      .where(selected)
      .where(held)
      .order_by(Sql::ident("id"), queries::Direction::Desc);
  return select.statement();
}

} // namespace

asio::awaitable<Result<TriggerSelections>> select_trigger_workers(TickDb& db) {
  TriggerSelections selections;
  std::vector<queries::SqlStatement> statements;
  for (std::size_t block = 0; block < selections.size(); ++block)
    statements.push_back(trigger_workers_statement(trigger_selection(static_cast<TriggerBlock>(block))));
  const std::string_view entity[] = {trigger_workers_relation.entity};
  // Planned for its values (a worker type and status), each took 1.7 ms to plan, on every tick; their
  // plans depend on none of them.
  QX_CO_TRY(auto rows, co_await database::on_generic_plan(db, database::rows_of_batch(db, statements, entity)));
  for (std::size_t i = 0; i < selections.size(); ++i) {
    QX_CO_TRY(selections[i], database::all_records_of<TriggerWorker>(rows[i], entity[0]));
  }
  co_return selections;
}

UpdateWorkerDB stop_worker_update(bool at_once, const objects::AtTime& at) {
  if (at_once)
    return {std::nullopt, at, WorkerStatus::Stopped};
  return {std::nullopt, std::nullopt, WorkerStatus::StopRequested};
}

UpdateWorkerDB start_worker_update() { return {std::nullopt, std::nullopt, WorkerStatus::Requested}; }

UpdateWorkerMessageStatusDB locked_message_status() { return {WorkerMessageStatus::Locked}; }

asio::awaitable<Result<std::uint64_t>> update_workers_by_ids(TickDb& db, const UpdateWorkerDB& update,
                                                             std::span<const objects::WorkerId> ids) {
  const auto relation = workers_updated_as("Update Worker");
  queries::Update statement = queries::update_of<objects::WorkerColumns>();
  if (update.started_on)
    statement.set("started_on", queries::Sql("COALESCE(") + queries::Sql::ident("started_on") + queries::Sql(", ") +
                                    queries::Sql::value(queries::field_sql_value(*update.started_on)) +
                                    queries::Sql(")"));
  if (update.ended_on)
    statement.set("ended_on", queries::field_sql_value(*update.ended_on));
  statement.set("status", queries::field_sql_value(update.status));
  co_return co_await queries::chunked_update(db, relation, statement, ids);
}

asio::awaitable<Result<std::uint64_t>> update_worker_message_status_by_ids(TickDb& db,
                                                                           const UpdateWorkerMessageStatusDB& update,
                                                                           std::span<const objects::WorkerId> ids) {
  const auto relation = workers_updated_as("Update Worker Message Status");
  queries::Update statement = queries::update_of<objects::WorkerMessageStatusUpdateColumns>();
  statement.set("message_status", queries::field_sql_value(update.message_status));
  co_return co_await queries::chunked_update(db, relation, statement, ids);
}

asio::awaitable<Result<void>> trigger_worker_steps(const TriggerTick& tick) {
  const CallbackTarget target{tick.internal_endpoint, tick.jwt};

  spdlog::logger& cron_log = common::log_target("qx_services::scheduler::layers::request::cron_trigger");
  spdlog::logger& stage_log = common::log_target("qx_services::scheduler::layers::request::stage_trigger");
  const UpdateWorkerDB stopped = stop_worker_update(tick.bridge->stops_workers_at_once(), tick.at);
  const UpdateWorkerDB started = start_worker_update();
  QX_CO_TRY(TriggerSelections selected, co_await select_trigger_workers(tick.db));
  auto workers_of = [&](TriggerBlock block) { return std::move(selected[static_cast<std::size_t>(block)]); };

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

  auto stage_start = [&](std::vector<TriggerWorker> workers) {
    return create_stage_trigger_workers_start(tick.bridge, tick.storage, target, tick.db, std::move(workers));
  };
  QX_CO_CHECK(co_await trigger_block(tick.db, workers_of(TriggerBlock::StageStart),
                                     "scheduler.create_stage_trigger_workers_start", stage_log, started, stage_start));
  co_return Result<void>{};
}

} // namespace qx::execution::scheduler
