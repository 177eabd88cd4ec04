/*
 * Reads the workers, attempts and function versions that recovery works on, and marks workers as
 * failed. Reads by state build one select each, and those over attempts run through a wrapper that
 * settles how the database plans them. Reads and writes by a list of ids are split into chunks,
 * with the rows gathered into one vector. The functions share no state beyond the connection, and
 * only `fail_workers` writes.
 */
#include "qx/queries/daos/recovery.hpp"

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/catalog_parts.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/schema/state_conditions.hpp"

namespace qx::queries {

namespace asio = boost::asio;

namespace {

constexpr Relation<records::WorkerDBWithNames> standing_trigger_workers =
    relation<records::WorkerDBWithNames, objects::WorkerWithNamesColumns>();
// Serves a read by attempt ids and an update by worker ids. Neither statement names its key
// column, which the chunk helpers add for the type of id they are given.
constexpr Relation<records::WorkerDB> recovery_workers = relation<records::WorkerDB, objects::WorkerColumns>();

// The column is not qualified by a table, so this suits selects from a single relation. A join
// needs `Sql::column` with the table's name, as below.
template <class T> Sql recovery_code_is(std::string_view column, T value) {
  return eq(Sql::ident(column), Sql::value(field_sql_value(value)));
}

// Plain functions build the statements: a braced list inside a coroutine trips the compiler.
Select in_flight_attempts_select() {
  // In flight means Dispatched or Running; the latest triggered comes first.
  const auto& runs = relations::physical_function_runs;
  Select select;
  select.columns(runs.columns)
      .from(runs.name)
      .where(any_of({recovery_code_is("status", objects::PhysicalFunctionRunStatus::Dispatched),
                     recovery_code_is("status", objects::PhysicalFunctionRunStatus::Running)}))
      .order_by(Sql::ident("triggered_on"), Direction::Desc);
  return select;
}

Select functions_with_bundle_path_select(std::span<const objects::SqlValue> ids) {
  Select select;
  // Each column is qualified because `functions` and `bundles` both have an `id`, which would be
  // ambiguous in the join.
  for (std::string_view column : relations::functions.columns)
    select.column(Sql::column("functions", column));
  // The bundle's path wins when there is one, otherwise the function's own `stage_base_path` is
  // used: 'b/1' and 's/1' give 'b/1', while NULL and 's/1' give 's/1'. The alias is the name under
  // which the record receives it.
  select.column(call("COALESCE", {Sql::column("bundles", "base_path"), Sql::column("functions", "stage_base_path")}),
                "bundle_base_path");
  // The left join keeps functions without a bundle. An inner join would drop them, and the
  // fallback above would never apply to them.
  from_relation<objects::FunctionColumns>(select)
      .join(JoinKind::Left, "bundles", eq(Sql::column("bundles", "id"), Sql::column("functions", "bundle_id")))
      .where(in_list(Sql::column("functions", "id"), ids));
  return select;
}

} // namespace

asio::awaitable<Result<std::vector<records::WorkerDBWithNames>>>
enabled_trigger_workers(CatalogConnection& db, objects::WorkerType type,
                        std::span<const objects::WorkerStatus> statuses) {
  // A trigger worker has no run: said so, the selection reads the workers without one through the
  // index of the workers' runs in place of every worker row ever written.
  std::vector<Sql> any_status;
  for (objects::WorkerStatus status : statuses)
    any_status.push_back(condition_sql(schema::workers_in_status(status)));
  Select select;
  // The separate `where` calls add up with AND, and the statuses are joined with OR inside one of
  // them. For two statuses A and B this reads: enabled, of this type, (A or B), and without a run.
  select.columns(standing_trigger_workers.columns)
      .from(standing_trigger_workers.name)
      .where(eq(Sql::ident("worker_enabled"), Sql("true")))
      .where(recovery_code_is("worker_type", type))
      .where(any_of(any_status))
      .where(is_null(Sql::ident("physical_function_run_id")))
      .order_by(Sql::ident("id"), Direction::Desc);
  co_return co_await database::fetch_all_of<records::WorkerDBWithNames>(db, standing_trigger_workers.entity,
                                                                        select.statement());
}

// Returns those of the given versions that are found in `functions_current`: of three ids with one
// absent there, two come back. The select sets no order, so results must be matched by id and not
// by position.
asio::awaitable<Result<std::vector<objects::FunctionVersionId>>>
current_function_versions(CatalogConnection& db, std::span<const objects::FunctionVersionId> versions) {
  const auto& current = relations::functions_current;
  Select select;
  select.columns(current.columns).from(current.name);
  QX_CO_TRY(auto rows, co_await chunked_select(db, current, select, versions));
  std::vector<objects::FunctionVersionId> out;
  out.reserve(rows.size());
  for (const records::FunctionDB& row : rows)
    out.push_back(row.id);
  co_return out;
}

asio::awaitable<Result<std::vector<records::PhysicalFunctionRunDB>>> in_flight_attempts(CatalogConnection& db) {
  const auto& runs = relations::physical_function_runs;
  const SqlStatement statement = in_flight_attempts_select().statement();
  // Nothing is sent yet: an asio awaitable starts only when awaited, which lets the wrapper put
  // its settings in place first. `statement` stays in this frame until then.
  auto fetch = database::fetch_all_of<records::PhysicalFunctionRunDB>(db, runs.entity, statement);
  // The attempts in flight are few among every attempt the catalog holds: read through the index of
  // their status, whatever the statistics say (a plan made from those of a catalog whose attempts all
  // ended scans every attempt on every tick).
  co_return co_await database::on_generic_plan_by_index(db, std::move(fetch));
}

asio::awaitable<Result<std::vector<records::WorkerDB>>>
attempts_workers(CatalogConnection& db, std::span<const objects::PhysicalFunctionRunId> attempts) {
  Select workers;
  workers.columns(recovery_workers.columns).from(recovery_workers.name).order_by(Sql::ident("id"), Direction::Desc);
  // The select has no condition of its own; the attempt ids passed here are what limits it to
  // their workers.
  co_return co_await chunked_select(db, recovery_workers, workers, attempts);
}

asio::awaitable<Result<std::vector<records::FunctionDBWithBundlePath>>>
functions_with_bundle_path(CatalogConnection& db, std::span<const objects::FunctionVersionId> versions) {
  // Owns the values that the chunks below only view, so it must stay alive and unchanged through
  // the loop.
  std::vector<objects::SqlValue> ids;
  ids.reserve(versions.size());
  for (const objects::FunctionVersionId& version : versions)
    ids.push_back(key_sql_value(version));
  const auto& functions = relations::functions;
  warn_chunked_query(functions.entity, ids.size());
  std::vector<records::FunctionDBWithBundlePath> out;
  // The statement sets no order, and rows are gathered chunk by chunk. An id given twice yields
  // one row when both fall in the same chunk, but two when they fall in different ones.
  for (std::span<const objects::SqlValue> chunk : chunks_of(std::span<const objects::SqlValue>(ids))) {
    const Select select = functions_with_bundle_path_select(chunk);
    QX_CO_TRY(auto rows, co_await database::fetch_all_of<records::FunctionDBWithBundlePath>(db, functions.entity,
                                                                                            select.statement()));
    for (records::FunctionDBWithBundlePath& row : rows)
      out.push_back(std::move(row));
  }
  co_return out;
}

asio::awaitable<Result<std::vector<records::PhysicalFunctionRunDB>>>
attempts_dispatched_before(CatalogConnection& db, const objects::AtTime& cutoff) {
  const auto& runs = relations::physical_function_runs;
  Select select;
  // The comparison is strict: with a cutoff of 12:00:00, an attempt dispatched at 11:59:59 is
  // returned and one at 12:00:00 is not. A NULL `dispatched_on` never matches. Attempts already
  // Running are left out, and the longest waiting come first.
  select.columns(runs.columns)
      .from(runs.name)
      .where(recovery_code_is("status", objects::PhysicalFunctionRunStatus::Dispatched))
      .where(lt(Sql::ident("dispatched_on"), Sql::value(field_sql_value(cutoff))))
      .order_by(Sql::ident("dispatched_on"), Direction::Asc);
  const SqlStatement statement = select.statement();
  auto fetch = database::fetch_all_of<records::PhysicalFunctionRunDB>(db, runs.entity, statement);
  // The Dispatched attempts are few among every attempt the catalog holds: read through the index of
  // their status, whatever the statistics say (a plan made from those of a catalog whose attempts all
  // ended scanned every attempt on every sweep, on the writer).
  co_return co_await database::on_generic_plan_by_index(db, std::move(fetch));
}

asio::awaitable<Result<std::vector<records::PhysicalFunctionRunDB>>>
attempts_by_ids(CatalogConnection& db, std::span<const objects::PhysicalFunctionRunId> attempts) {
  const auto& runs = relations::physical_function_runs;
  Select select;
  // Neither status nor order is asked for, so ended attempts are returned too and callers must
  // match rows by id.
  select.columns(runs.columns).from(runs.name);
  co_return co_await chunked_select(db, runs, select, attempts);
}

asio::awaitable<Result<void>> fail_workers(CatalogConnection& db, std::span<const objects::WorkerId> workers,
                                           const objects::AtTime& at) {
  // No workers means no statement at all.
  if (workers.empty())
    co_return Result<void>{};
  Update update = update_of<objects::WorkerColumns>();
  // The end time and the status are set together, so no failed worker is left without an end. The
  // current status is not part of the condition: a worker that has already ended would be
  // overwritten, so the caller has to choose the ids with care.
  update.set("ended_on", field_sql_value(at)).set("status", field_sql_value(objects::WorkerStatus::Failed));
  QX_CO_CHECK(co_await chunked_update(db, recovery_workers, update, workers));
  co_return Result<void>{};
}

} // namespace qx::queries
