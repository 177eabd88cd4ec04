#include "qx/queries/daos/scheduler.hpp"

#include <string>

#include <fmt/format.h>

#include "qx/database/access.hpp"
#include "qx/database/batch.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/catalog_parts.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/identifiers.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/queries/latest_pointer.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/queries/statement.hpp"
#include "qx/queries/versions.hpp"
#include "qx/schema/row_decoders.hpp"
#include "qx/schema/state_conditions.hpp"

namespace qx::queries {

namespace asio = boost::asio;

// ---- savepoints -----------------------------------------------------------------------------------

namespace {
// The names are the callers' constants, never outside text.
asio::awaitable<Result<void>> run_savepoint_statement(CatalogConnection& db, std::string text) {
  const SqlStatement statement{std::move(text), {}};
  QX_CO_CHECK(co_await database::execute_of(db, "Savepoint", statement));
  co_return Result<void>{};
}
} // namespace

asio::awaitable<Result<void>> set_savepoint(CatalogConnection& db, std::string_view name) {
  co_return co_await run_savepoint_statement(db, fmt::format("SAVEPOINT {}", name));
}

asio::awaitable<Result<void>> roll_back_to_savepoint(CatalogConnection& db, std::string_view name) {
  co_return co_await run_savepoint_statement(db, fmt::format("ROLLBACK TO SAVEPOINT {}", name));
}

asio::awaitable<Result<void>> release_savepoint(CatalogConnection& db, std::string_view name) {
  co_return co_await run_savepoint_statement(db, fmt::format("RELEASE SAVEPOINT {}", name));
}

// ---- the ready runs -------------------------------------------------------------------------------

namespace {

// The ready runs: in Scheduled or ReScheduled without a blocking input at the time, in trigger order.
Select ready_runs_select(const objects::AtTime& at) {
  using Runs = records::LogicalFunctionRunDB;
  using Inputs = records::LogicalFunctionRunInputDB;
  using Pointers = records::LogicalTableDataVersionPointerDB;
  using Status = objects::LogicalFunctionRunStatus;
  using PointerStatus = objects::LogicalPointerStatus;
  const objects::SqlValue blocking_pointers[] = {objects::to_sql_value(PointerStatus::Voided),
                                                 objects::to_sql_value(PointerStatus::Pending)};
  const auto& runs = relations::logical_function_runs;
  // A blocking input of the run: tested for each waiting run in trigger order, as a statement of
  // its own (OFFSET 0) read through the run's inputs, so that a tick reads the runs up to the ones
  // it takes (and the blocked ones before them), not every input of every waiting run.
  Select blocking = lfr_inputs_latest_pointer_query(objects::SqlDateTime(at.value()));
  blocking.column(Sql("1"))
      .where(eq(qcol(&Inputs::logical_function_run_id), Sql::column(runs.name, "id")))
      .where(any_of(
          {in_list(qcol(ids::latest_pointer, &Pointers::status), blocking_pointers), producer_unfinished_condition()}))
      .offset(0);
  // The waiting runs in trigger order, through the index of the waiting runs: the statuses are
  // written in the statement, as the index's condition is.
  static_assert(objects::code(Status::Scheduled) == std::string_view("S") &&
                objects::code(Status::ReScheduled) == std::string_view("RS"));
  Select select;
  for (std::string_view column : runs.columns)
    select.column(Sql::column(runs.name, column));
  select.from(runs.name)
      .where(Sql::column(runs.name, "status") + " IN ('S', 'RS')")
      .where(not_exists(blocking))
      .order_by(qcol(&Runs::triggered_on));
  return select;
}

// The ready runs among some, read by their ids.
Select ready_runs_among_select(const objects::AtTime& at, std::span<const objects::LogicalFunctionRunId> ids) {
  const auto& runs = relations::logical_function_runs;
  Select select = ready_runs_select(at);
  select.where(any_of_array(Sql::column(runs.name, "id"), key_values(ids)));
  return select;
}

// The ready runs among some, each read by its id (a lateral read behind OFFSET 0, which the planner
// keeps as it is), then put in trigger order: as one read of them all, a walk of every waiting run in
// trigger order, testing each id, looked as cheap as the keys while a fan-out's runs waited (the
// read of 200 runs made ready at once: 0.48 ms behind 1,000 waiting runs, 1.1 ms behind 10,000).
Select ready_runs_by_key_select(const objects::AtTime& at, std::span<const objects::LogicalFunctionRunId> ids) {
  const auto& runs = relations::logical_function_runs;
  const Select keys = distinct_keys_select(key_values(ids), "id");
  Select run = ready_runs_select(at);
  run.where(eq(Sql::column(runs.name, "id"), Sql::column("key", "id"))).offset(0);
  Select select;
  for (std::string_view column : runs.columns)
    select.column(Sql::column("ready", column));
  select.from(keys, "key")
      .join(JoinKind::CrossLateral, run, "ready")
      .order_by(Sql::column("ready", name_of(&records::LogicalFunctionRunDB::triggered_on)));
  return select;
}

// The candidates still ready, as the tick takes them, read by their ids: with no LIMIT (there are no
// more of them than a tick takes), a walk of the waiting runs in trigger order does not look cheaper
// than reading them by key. The runs read are held until the tick ends, so that what the tick writes
// on them (Requested) is decided on them as they stand: a cancel or recover of one of them waits for
// the tick, and one already under way is left to the next tick (skipped, never waited for, so that
// the tick never waits in a circle with a writer that holds several runs).
SqlStatement ready_candidates_statement(const objects::AtTime& at,
                                        std::span<const objects::LogicalFunctionRunId> candidates) {
  const auto& runs = relations::logical_function_runs;
  const Select select = ready_runs_among_select(at, candidates);
  return (select.sql() + " FOR NO KEY UPDATE OF " + Sql::ident(runs.name) + " SKIP LOCKED").statement();
}

// The runs of a narrower read: those that read the Done runs' tables, found through the tables'
// versions by their producer and then the inputs that require each, by the version (a statement of
// its own per version, OFFSET 0; joined as one, the statistics of a fan-out, one version read by
// thousands of runs, made the database scan every input of the catalog for a producer that nobody
// reads), and the waiting runs of the new executions.
SqlStatement scoped_runs_statement(std::span<const objects::LogicalFunctionRunId> done,
                                   std::span<const objects::ExecutionId> executions, std::uint64_t most) {
  using Inputs = records::LogicalFunctionRunInputDB;
  using Versions = records::LogicalTableDataVersionDB;
  using Runs = records::LogicalFunctionRunDB;
  std::vector<Sql> parts;
  if (!done.empty()) {
    Select readers;
    readers.column(qcol(&Inputs::logical_function_run_id))
        .from(relation_name<Inputs>())
        .where(eq(qcol(&Inputs::requirement_logical_table_data_version_id), qcol(&Versions::id)))
        .offset(0);
    constexpr std::string_view consumer = "consumer";
    Select consumers;
    consumers.column(Sql::column(consumer, name_of(&Inputs::logical_function_run_id)), "id")
        .from(relation_name<Versions>())
        .join(JoinKind::InnerLateral, readers, consumer, Sql::value(true))
        .where(any_of_array(qcol(&Versions::producer_logical_function_run_id), key_values(done)));
    parts.push_back(consumers.sql());
  }
  if (!executions.empty()) {
    Select waiting;
    waiting.column(qcol(&Runs::id), "id")
        .from(relation_name<Runs>())
        .where(any_of_array(qcol(&Runs::execution_id), key_values(executions)))
        .where(Sql::column(relations::logical_function_runs.name, "status") + " IN ('S', 'RS')");
    parts.push_back(waiting.sql());
  }
  Sql all = std::move(parts.front());
  for (std::size_t i = 1; i < parts.size(); ++i)
    all = all + " UNION ALL " + parts[i];
  return (Sql("SELECT \"scoped\".\"id\" FROM (") + all + ") AS \"scoped\" LIMIT " + Sql::integer(most + 1)).statement();
}

} // namespace

asio::awaitable<Result<std::vector<records::LogicalFunctionRunDB>>>
walk_ready_runs(CatalogConnection& db, const objects::AtTime& at, std::uint64_t limit,
                std::optional<objects::TriggeredOn> from) {
  Select select = ready_runs_select(at);
  if (from)
    select.where(
        ge(qcol(&records::LogicalFunctionRunDB::triggered_on), Sql::value(time_value(objects::AtTime(from->value())))));
  const SqlStatement statement = select.limit(limit).statement();
  auto rows =
      database::fetch_all_of<records::LogicalFunctionRunDB>(db, relations::logical_function_runs.entity, statement);
  // Its estimate grows with the waiting runs (the planner expects few of them to pass the blocking
  // test, so the walk to the limit reads them all): among thousands it would be compiled on every
  // tick, for longer than it runs.
  if (!from)
    co_return co_await database::without_compilation(db, std::move(rows));
  // From a trigger time, the walk goes through the index of the waiting runs in its order, as from the
  // first: planned from the statistics of runs just made (a few runs from then on), the runs from then
  // on were all fetched, tested and sorted, where the walk stops at a tick's worth.
  static constexpr database::LocalSetting in_order[] = {{"enable_bitmapscan", "off"}, {"enable_sort", "off"}};
  co_return co_await database::without_compilation(db, database::with_local_settings(db, in_order, std::move(rows)));
}

asio::awaitable<Result<std::vector<records::LogicalFunctionRunDB>>>
ready_runs_among(CatalogConnection& db, const objects::AtTime& at, std::span<const objects::LogicalFunctionRunId> ids) {
  if (ids.empty())
    co_return std::vector<records::LogicalFunctionRunDB>{};
  const SqlStatement statement = ready_runs_by_key_select(at, ids).statement();
  co_return co_await database::fetch_all_of<records::LogicalFunctionRunDB>(db, relations::logical_function_runs.entity,
                                                                           statement);
}

asio::awaitable<Result<std::vector<objects::LogicalFunctionRunId>>>
scoped_run_ids(CatalogConnection& db, std::span<const objects::LogicalFunctionRunId> done,
               std::span<const objects::ExecutionId> executions, std::uint64_t most) {
  if (done.empty() && executions.empty())
    co_return std::vector<objects::LogicalFunctionRunId>{};
  const SqlStatement statement = scoped_runs_statement(done, executions, most);
  co_return co_await database::fetch_scalars_of<objects::LogicalFunctionRunId>(
      db, relations::logical_function_runs.entity, statement);
}

asio::awaitable<Result<std::vector<records::LogicalFunctionRunDB>>>
hold_ready_runs(CatalogConnection& db, const objects::AtTime& at,
                std::span<const objects::LogicalFunctionRunId> candidates) {
  if (candidates.empty())
    co_return std::vector<records::LogicalFunctionRunDB>{};
  const SqlStatement statement = ready_candidates_statement(at, candidates);
  co_return co_await database::fetch_all_of<records::LogicalFunctionRunDB>(db, relations::logical_function_runs.entity,
                                                                           statement);
}

asio::awaitable<Result<void>> write_runs_requested(CatalogConnection& db,
                                                   std::span<const objects::LogicalFunctionRunId> ids) {
  if (ids.empty())
    co_return Result<void>{};
  Update update = update_of<objects::LogicalFunctionRunUpdateColumns>();
  update.set("status", objects::to_sql_value(objects::LogicalFunctionRunStatus::Requested));
  QX_CO_CHECK(co_await chunked_update(db, relations::logical_function_runs, update, ids));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> write_attempts_dispatched(CatalogConnection& db,
                                                        std::span<const objects::PhysicalFunctionRunId> ids,
                                                        const objects::AtTime& at) {
  if (ids.empty())
    co_return Result<void>{};
  const Relation<records::PhysicalFunctionRunDB> updated{relations::physical_function_runs.name,
                                                         relations::physical_function_runs.columns,
                                                         "Update Physical Function Run"};
  Update update = update_of<objects::PhysicalFunctionRunUpdateColumns>();
  update.set("dispatched_on", time_value(at))
      .set("status", objects::to_sql_value(objects::PhysicalFunctionRunStatus::Dispatched));
  QX_CO_CHECK(co_await chunked_update(db, updated, update, ids));
  co_return Result<void>{};
}

// ---- attempts waiting for a worker ----------------------------------------------------------------

asio::awaitable<Result<std::vector<records::PhysicalFunctionRunDB>>> hold_attempts_without_worker(CatalogConnection& db,
                                                                                                  std::uint64_t limit) {
  const auto& runs = relations::physical_function_runs;
  Select select;
  for (std::string_view column : runs.columns)
    select.column(Sql::column(runs.name, column));
  select.from(runs.name)
      .join(JoinKind::Left, "workers",
            eq(Sql::column("workers", "physical_function_run_id"), Sql::column(runs.name, "id")))
      .where(eq(Sql::column(runs.name, "status"),
                Sql::value(objects::to_sql_value(objects::PhysicalFunctionRunStatus::Requested))))
      .where(is_null(Sql::column("workers", "id")))
      .order_by(Sql::column(runs.name, "triggered_on"))
      .limit(limit);
  // Held until the tick ends, as the ready runs are: a recover that ends one of them waits for the
  // tick, and one already being ended is left to the next tick.
  const SqlStatement statement =
      (select.sql() + " FOR NO KEY UPDATE OF " + Sql::ident(runs.name) + " SKIP LOCKED").statement();
  auto fetch = database::fetch_all_of<records::PhysicalFunctionRunDB>(db, runs.entity, statement);
  // Few attempts ever wait here, among every attempt the catalog holds: read through the index of their
  // status, each then looked up among the workers. A plan from the statistics (a generic one sees one
  // status among a handful, each with a share of the table) scanned every attempt and every worker on
  // each tick, and a bitmap read never marks the entries of the attempts that left the status as gone.
  static constexpr database::LocalSetting by_status[] = {
      {"enable_seqscan", "off"}, {"enable_bitmapscan", "off"}, {"enable_hashjoin", "off"}, {"enable_mergejoin", "off"}};
  co_return co_await database::with_local_settings(db, by_status, std::move(fetch));
}

asio::awaitable<Result<std::vector<records::PhysicalTableDataVersionDB>>>
attempts_data_versions(CatalogConnection& db, std::span<const objects::PhysicalFunctionRunId> attempts) {
  constexpr auto versions = relation<records::PhysicalTableDataVersionDB, objects::PhysicalTableDataVersionColumns>();
  Select prepared;
  prepared.columns(versions.columns).from(versions.name).order_by(Sql::ident("triggered_on"), Direction::Desc);
  co_return co_await chunked_select(db, versions, prepared, attempts);
}

// ---- what a rolled-back message sends back --------------------------------------------------------

asio::awaitable<Result<std::uint64_t>> run_back_to_scheduled(CatalogConnection& db,
                                                             const objects::LogicalFunctionRunId& run,
                                                             const objects::PhysicalFunctionRunId& attempt) {
  using PfrStatus = objects::PhysicalFunctionRunStatus;
  const Sql attempt_dispatched = Sql("EXISTS (SELECT 1 FROM ") + Sql::ident(relations::physical_function_runs.name) +
                                 " WHERE " + Sql::ident("id") + " = " + Sql::value(key_sql_value(attempt)) + " AND " +
                                 Sql::ident("status") + " = " +
                                 Sql::value(objects::to_sql_value(PfrStatus::Dispatched)) + ")";
  Update update("logical_function_runs");
  update.set("status", objects::to_sql_value(objects::LogicalFunctionRunStatus::Scheduled))
      .where(eq(Sql::ident("id"), Sql::value(key_sql_value(run))))
      .where(eq(Sql::ident("status"), Sql::value(objects::to_sql_value(objects::LogicalFunctionRunStatus::Requested))))
      .where(attempt_dispatched);
  QX_CO_TRY(auto statement, update.statement());
  co_return co_await database::execute_of(db, "Update Logical Function Run", statement);
}

asio::awaitable<Result<std::uint64_t>> trigger_worker_asked_again(CatalogConnection& db,
                                                                  const objects::WorkerId& worker, bool stop) {
  using S = objects::WorkerStatus;
  Update update("workers");
  update.set("status", field_sql_value(stop ? S::StopScheduled : S::Scheduled))
      .where(eq(Sql::ident("id"), Sql::value(key_sql_value(worker))))
      .where(eq(Sql::ident("status"), Sql::value(field_sql_value(stop ? S::StopRequested : S::Requested))));
  QX_CO_TRY(auto statement, update.statement());
  co_return co_await database::execute_of(db, "Update Worker", statement);
}

QxError logical_run_not_found() {
  return database::entity_failure(relations::logical_function_runs.entity,
                                  database::PgError{database::PgError::Kind::RowNotFound, "no rows returned", ""});
}

// ---- trigger workers ------------------------------------------------------------------------------

namespace {

constexpr auto selected_trigger_workers = relation<records::WorkerDBWithNames, objects::WorkerWithNamesColumns>();

// The relation of `workers` under the entity names that failures of the two updates report.
Relation<records::WorkerDB> workers_updated_as(std::string_view entity) {
  auto updated = relation<records::WorkerDB, objects::WorkerColumns>();
  updated.entity = entity;
  return updated;
}

// The statement of one block's selection.
SqlStatement trigger_workers_statement(const TriggerWorkerSelection& selection) {
  // A trigger worker stands for its function, never for a run: only a function runner has a run. Said
  // here, it lets the database reach the trigger workers through the index of the workers' runs, where
  // it read every worker row ever written (one per run attempt) on every tick.
  const Sql selected =
      all_of({condition_sql(schema::workers_by(selection.worker_enabled, selection.worker_type, selection.status)),
              is_null(Sql::ident("physical_function_run_id"))});
  // The workers' own rows are held until the tick ends, so that the status the tick writes is decided
  // on them as they stand: a stop scheduled meanwhile waits for the tick and is then kept, and a
  // worker being changed right now is left to the next tick (skipped, never waited for).
  const Sql held = Sql::ident("id") + " IN (SELECT " + Sql::ident("id") + " FROM " + Sql::ident("workers") + " WHERE " +
                   selected + " FOR NO KEY UPDATE SKIP LOCKED)";
  Select select;
  select.columns(selected_trigger_workers.columns)
      .from(selected_trigger_workers.name)
      .where(selected)
      .where(held)
      .order_by(Sql::ident("id"), Direction::Desc);
  return select.statement();
}

} // namespace

asio::awaitable<Result<std::vector<std::vector<records::WorkerDBWithNames>>>>
read_trigger_workers(CatalogConnection& db, std::span<const TriggerWorkerSelection> selections) {
  std::vector<SqlStatement> statements;
  for (const TriggerWorkerSelection& selection : selections)
    statements.push_back(trigger_workers_statement(selection));
  const std::string_view entity[] = {selected_trigger_workers.entity};
  // Planned for its values (a worker type and status), each took 1.7 ms to plan, on every tick; their
  // plans depend on none of them.
  QX_CO_TRY(auto rows, co_await database::on_generic_plan(db, database::rows_of_batch(db, statements, entity)));
  std::vector<std::vector<records::WorkerDBWithNames>> out(selections.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    QX_CO_TRY(out[i], database::all_records_of<records::WorkerDBWithNames>(rows[i], entity[0]));
  }
  co_return out;
}

asio::awaitable<Result<std::uint64_t>> update_workers_by_ids(CatalogConnection& db, const UpdateWorkerDB& update,
                                                             std::span<const objects::WorkerId> ids) {
  const auto updated = workers_updated_as("Update Worker");
  Update statement = update_of<objects::WorkerColumns>();
  if (update.started_on)
    statement.set("started_on", Sql("COALESCE(") + Sql::ident("started_on") + Sql(", ") +
                                    Sql::value(field_sql_value(*update.started_on)) + Sql(")"));
  if (update.ended_on)
    statement.set("ended_on", field_sql_value(*update.ended_on));
  statement.set("status", field_sql_value(update.status));
  co_return co_await chunked_update(db, updated, statement, ids);
}

asio::awaitable<Result<std::uint64_t>> update_worker_message_status_by_ids(CatalogConnection& db,
                                                                           const UpdateWorkerMessageStatusDB& update,
                                                                           std::span<const objects::WorkerId> ids) {
  const auto updated = workers_updated_as("Update Worker Message Status");
  Update statement = update_of<objects::WorkerMessageStatusUpdateColumns>();
  statement.set("message_status", field_sql_value(update.message_status));
  co_return co_await chunked_update(db, updated, statement, ids);
}

} // namespace qx::queries
