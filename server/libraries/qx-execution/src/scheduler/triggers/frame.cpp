// The frame around each trigger block: the selection of its workers, and the status and message
// status of the workers its step kept.

#include <utility>

#include <spdlog/spdlog.h>

#include "qx/common/log_span.hpp"
#include "qx/common/logging.hpp"
#include "qx/execution/scheduler/triggers.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/queries/lookups_failure.hpp"
#include "qx/queries/statement.hpp"
#include "qx/schema/state_conditions.hpp"

namespace qx::execution::scheduler {

namespace {

namespace dxo = objects::dxo;
using objects::WorkerMessageStatus;
using objects::WorkerStatus;
using objects::WorkerType;

constexpr auto trigger_workers_relation = queries::relation<TriggerWorker, objects::WorkerWithNamesColumns>();

// The relation of `workers` under the entity names that failures of the two updates report.
queries::Relation<dxo::WorkerDB> workers_updated_as(std::string_view entity) {
  auto relation = queries::relation<dxo::WorkerDB, objects::WorkerColumns>();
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

} // namespace

TriggerSelection trigger_selection(TriggerBlock block) {
  switch (block) {
  case TriggerBlock::CronStop: return {true, WorkerType::CronTrigger, WorkerStatus::StopScheduled};
  case TriggerBlock::CronStart: return {true, WorkerType::CronTrigger, WorkerStatus::Scheduled};
  case TriggerBlock::StageStop: return {true, WorkerType::StageTrigger, WorkerStatus::StopScheduled};
  case TriggerBlock::StageStart: break;
  }
  return {true, WorkerType::StageTrigger, WorkerStatus::Scheduled};
}

asio::awaitable<Result<std::vector<TriggerWorker>>> select_trigger_workers(TickDb& db,
                                                                           const TriggerSelection& selection) {
  queries::Select select;
  select.columns(trigger_workers_relation.columns)
      .from(trigger_workers_relation.name)
      .where(queries::condition_sql(dxo::workers_by(selection.worker_enabled, selection.worker_type, selection.status)))
      .order_by(queries::Sql::ident("id"), queries::Direction::Desc);
  const queries::SqlStatement statement = select.statement();
  auto rows = co_await database::fetch_all<TriggerWorker>(db, statement);
  if (!rows)
    co_return std::unexpected(queries::statement_failure(trigger_workers_relation.entity, std::move(rows).error()));
  co_return std::move(*rows);
}

UpdateWorkerDB stop_worker_update(bool is_kubernetes, const objects::AtTime& at) {
  if (is_kubernetes)
    return {std::nullopt, at, WorkerStatus::Stopped};
  return {std::nullopt, std::nullopt, WorkerStatus::StopRequested};
}

UpdateWorkerDB start_worker_update() { return {std::nullopt, std::nullopt, WorkerStatus::Requested}; }

UpdateWorkerMessageStatusDB locked_message_status() { return {WorkerMessageStatus::Locked}; }

asio::awaitable<Result<std::uint64_t>> update_workers_by_ids(TickDb& db, const UpdateWorkerDB& update,
                                                             std::span<const objects::WorkerId> ids) {
  const auto relation = workers_updated_as("Update Worker");
  queries::Update statement(relation.name);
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
  queries::Update statement(relation.name);
  statement.set("message_status", queries::field_sql_value(update.message_status));
  co_return co_await queries::chunked_update(db, relation, statement, ids);
}

asio::awaitable<Result<void>> trigger_worker_steps(const TriggerTick& tick) {
  const CallbackTarget target{tick.internal_endpoint, tick.jwt};
  const bool is_kubernetes = tick.bridge->is_kubernetes();

  spdlog::logger& cron_log = common::log_target("qx_services::scheduler::layers::request::cron_trigger");
  spdlog::logger& stage_log = common::log_target("qx_services::scheduler::layers::request::stage_trigger");

  QX_CO_TRY(auto cron_stopping, co_await select_trigger_workers(tick.db, trigger_selection(TriggerBlock::CronStop)));
  auto cron_stop = create_cron_trigger_workers_stop(tick.bridge, target, std::move(cron_stopping));
  auto cron_stopped =
      co_await common::step_span("scheduler.create_cron_trigger_workers_stop", "", cron_log, std::move(cron_stop));
  QX_CO_CHECK(co_await record_trigger_block(tick.db, cron_stopped, stop_worker_update(is_kubernetes, tick.at)));

  QX_CO_TRY(auto cron_starting, co_await select_trigger_workers(tick.db, trigger_selection(TriggerBlock::CronStart)));
  auto cron_start = create_cron_trigger_workers_start(tick.bridge, target, std::move(cron_starting));
  auto cron_started =
      co_await common::step_span("scheduler.create_cron_trigger_workers_start", "", cron_log, std::move(cron_start));
  QX_CO_CHECK(co_await record_trigger_block(tick.db, cron_started, start_worker_update()));

  QX_CO_TRY(auto stage_stopping, co_await select_trigger_workers(tick.db, trigger_selection(TriggerBlock::StageStop)));
  auto stage_stop = create_stage_trigger_workers_stop(tick.bridge, target, std::move(stage_stopping));
  auto stage_stopped =
      co_await common::step_span("scheduler.create_stage_trigger_workers_stop", "", stage_log, std::move(stage_stop));
  QX_CO_CHECK(co_await record_trigger_block(tick.db, stage_stopped, stop_worker_update(is_kubernetes, tick.at)));

  QX_CO_TRY(auto stage_starting, co_await select_trigger_workers(tick.db, trigger_selection(TriggerBlock::StageStart)));
  auto stage_start =
      create_stage_trigger_workers_start(tick.bridge, tick.storage, target, tick.db, std::move(stage_starting));
  QX_CO_TRY(auto stage_started, co_await common::step_span("scheduler.create_stage_trigger_workers_start", "",
                                                           stage_log, std::move(stage_start)));
  QX_CO_CHECK(co_await record_trigger_block(tick.db, stage_started, start_worker_update()));
  co_return Result<void>{};
}

} // namespace qx::execution::scheduler
