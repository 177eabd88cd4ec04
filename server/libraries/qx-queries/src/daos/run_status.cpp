#include "qx/queries/daos/run_status.hpp"

#include <set>
#include <utility>

#include "qx/database/access.hpp"
#include "qx/database/batch.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/database/sql_error.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/catalog_parts.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/identifiers.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/lookups_relations.hpp"

namespace qx::queries {

namespace asio = boost::asio;

namespace {
using objects::LogicalFunctionRunId;
using objects::LogicalFunctionRunStatus;
using objects::PhysicalFunctionRunId;
using objects::PhysicalFunctionRunStatus;
using CommitRuns = records::LogicalFunctionRunDB;
using CommitInputs = records::LogicalFunctionRunInputDB;
using CommitVersions = records::LogicalTableDataVersionDB;

constexpr std::string_view status_write_entity = "Update Logical Function Run";
constexpr std::string_view commit_run_entity = "Logical Function Run";
constexpr std::string_view commit_write_entity = "Commit Logical Function Run";
constexpr std::string_view attempt_write_entity = "Update Physical Function Run";
constexpr std::string_view tdv_entity = "Physical Table Data Version";

constexpr Relation<records::WorkerDB> reported_workers = relation<records::WorkerDB, objects::WorkerColumns>();

template <class Id> std::vector<std::string> status_id_texts(std::span<const Id> ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const Id& id : ids)
    out.emplace_back(id.text());
  return out;
}

asio::awaitable<Result<void>> take_locks(CatalogConnection& db, std::string_view entity, const Sql& sql) {
  const SqlStatement statement = sql.statement();
  QX_CO_CHECK(co_await database::execute_of(db, entity, statement));
  co_return Result<void>{};
}

SqlValue status_text_value(std::string_view text) {
  return SqlValue(std::in_place_type<std::string>, std::string(text));
}

SqlValue status_code_value(LogicalFunctionRunStatus status) { return status_text_value(objects::code(status)); }

std::vector<SqlValue> status_run_id_values(std::span<const LogicalFunctionRunId> ids) {
  std::vector<SqlValue> out;
  out.reserve(ids.size());
  for (const LogicalFunctionRunId& id : ids)
    out.push_back(status_text_value(id.text()));
  return out;
}
} // namespace

// ---- the locks of status writers ------------------------------------------------------------------

asio::awaitable<Result<void>> lock_executions(CatalogConnection& db, std::span<const objects::ExecutionId> executions) {
  if (executions.empty())
    co_return Result<void>{};
  const std::vector<std::string> texts = status_id_texts(executions);
  co_return co_await take_locks(db, "Execution", status_writes::execution_locks(texts));
}

asio::awaitable<Result<void>> lock_attempts_with_executions(CatalogConnection& db,
                                                            std::span<const PhysicalFunctionRunId> attempts) {
  if (attempts.empty())
    co_return Result<void>{};
  const std::vector<std::string> texts = status_id_texts(attempts);
  co_return co_await take_locks(db, "Physical Function Run", status_writes::attempt_locks(texts, false));
}

Sql attempt_report_locks(const PhysicalFunctionRunId& attempt, bool with_commit_lock) {
  const std::string text(attempt.text());
  return status_writes::attempt_locks(std::span<const std::string>(&text, 1), with_commit_lock);
}

asio::awaitable<Result<void>> lock_commits(CatalogConnection& db) {
  co_return co_await take_locks(db, "Logical Function Run", status_writes::commit_lock());
}

// ---- attempts -------------------------------------------------------------------------------------

namespace {
// Sets the column when the field is present.
template <class T>
void set_attempt_column(std::vector<std::pair<std::string_view, Sql>>& into, std::string_view column,
                        const std::optional<T>& value) {
  if (value)
    into.emplace_back(column, Sql::value(field_sql_value(*value)));
}

Update attempt_update(const UpdatePhysicalFunctionRunDB& change) {
  Update update = update_of<objects::PhysicalFunctionRunUpdateColumns>();
  for (auto& [column, value] : physical_run_assignments(change))
    update.set(column, std::move(value));
  return update;
}
} // namespace

std::vector<std::pair<std::string_view, Sql>> physical_run_assignments(const UpdatePhysicalFunctionRunDB& change) {
  std::vector<std::pair<std::string_view, Sql>> out;
  set_attempt_column(out, "dispatched_on", change.dispatched_on);
  out.emplace_back("started_on", Sql("CASE WHEN ") + Sql::ident("started_on") + " IS NULL THEN " +
                                     Sql::value(field_sql_value(change.started_on)) + " ELSE " +
                                     Sql::ident("started_on") + " END");
  set_attempt_column(out, "ended_on", change.ended_on);
  out.emplace_back("status", Sql::value(field_sql_value(change.status)));
  set_attempt_column(out, "ended_on_hour_ms", change.ended_on_hour_ms);
  set_attempt_column(out, "ended_on_day_ms", change.ended_on_day_ms);
  set_attempt_column(out, "ended_on_week_ms", change.ended_on_week_ms);
  set_attempt_column(out, "ended_on_month_ms", change.ended_on_month_ms);
  set_attempt_column(out, "metric_table_versions", change.metric_table_versions);
  set_attempt_column(out, "metric_rows", change.metric_rows);
  set_attempt_column(out, "metric_data_bytes", change.metric_data_bytes);
  return out;
}

UpdatePhysicalFunctionRunDBBuilder::UpdatePhysicalFunctionRunDBBuilder() {
  using R = UpdatePhysicalFunctionRunDB;
  default_to(&R::dispatched_on, [] { return std::optional<objects::AtTime>(); });
  default_to(&R::started_on, [] { return std::optional<objects::AtTime>(); });
  default_to(&R::ended_on, [] { return std::optional<objects::AtTime>(); });
  default_to(&R::ended_on_hour_ms, [] { return std::optional<objects::EpochMs>(); });
  default_to(&R::ended_on_day_ms, [] { return std::optional<objects::EpochMs>(); });
  default_to(&R::ended_on_week_ms, [] { return std::optional<objects::EpochMs>(); });
  default_to(&R::ended_on_month_ms, [] { return std::optional<objects::EpochMs>(); });
  default_to(&R::metric_table_versions, [] { return std::optional<objects::TableVersionCount>(); });
  default_to(&R::metric_rows, [] { return std::optional<objects::RowCount>(); });
  default_to(&R::metric_data_bytes, [] { return std::optional<objects::ByteCount>(); });
}

asio::awaitable<Result<std::uint64_t>>
update_physical_function_runs_chunked(CatalogConnection& db, std::span<const PhysicalFunctionRunId> ids,
                                      const UpdatePhysicalFunctionRunDB& change,
                                      std::optional<PhysicalFunctionRunStatus> still_in) {
  if (ids.empty())
    co_return std::uint64_t{0};
  warn_chunked_query("Physical Function Run", ids.size());
  Update prepared = attempt_update(change);
  if (still_in)
    prepared.where(eq(Sql::ident("status"), Sql::value(field_sql_value(*still_in))));
  // The written values go with a failure.
  const std::vector<objects::Binding> bindings = objects::record_bindings(change);
  std::uint64_t total = 0;
  for (std::span<const PhysicalFunctionRunId> chunk : chunks_of(ids)) {
    std::vector<SqlValue> values;
    values.reserve(chunk.size());
    for (const PhysicalFunctionRunId& id : chunk)
      values.push_back(key_sql_value(id));
    Update update = prepared;
    update.where(in_list(Sql::ident("id"), values));
    QX_CO_TRY(auto statement, update.statement());
    QX_CO_TRY(auto updated, co_await database::execute_of(db, attempt_write_entity, statement, bindings));
    total += updated;
  }
  co_return total;
}

// ---- a worker's report ----------------------------------------------------------------------------

namespace {
status_writes::WorkerRowChange worker_row_change(const WorkerReportWrite& report) {
  status_writes::WorkerRowChange change{
      field_sql_value(report.started_on), std::nullopt, field_sql_value(report.status), {}};
  if (report.ended_on)
    change.ended_on = field_sql_value(report.ended_on);
  for (objects::WorkerStatus kept : report.unless_status)
    change.unless_status.push_back(field_sql_value(kept));
  return change;
}

QxError worker_report_failure(database::PgError error, const WorkerReportWrite& report) {
  const objects::Binding written[] = {
      {"started_on", report.started_on ? report.started_on->to_text() : std::string("None")},
      {"ended_on", report.ended_on ? report.ended_on->to_text() : std::string("None")},
      {"status", std::string(objects::code(report.status))}};
  return database::entity_failure("Update Worker", std::move(error), written);
}

// What the report's statement answered, and what the statements sent behind it did (none when the
// report's statement ran alone).
struct ReportRows {
  database::PgRows report;
  std::optional<std::expected<std::vector<database::PgRows>, database::PgBatchError>> behind;
};

// Runs the report's statement, and `behind` after it in the same round trip when there are any, into
// `out`. A failure of the report's statement is the write's, with the written values; one of `behind`
// is handed back, by its place among them.
asio::awaitable<Result<void>> write_worker_report(CatalogConnection& db, const SqlStatement& statement,
                                                  const WorkerReportWrite& report, std::span<const SqlStatement> behind,
                                                  ReportRows& out) {
  // Planned for its values (the report's locks, the worker's change), it took longer to plan than to
  // run (0.28 ms against 0.15 ms); its plan depends on none of them. Every row it reads is read by its
  // key: the generic plan is made from the tables' sizes of its time, and in a fan-out's first seconds
  // the attempts grow from a few to thousands, which it then scanned for the execution to lock (1 ms
  // a callback at 1,000 attempts, a quarter of the writer's time in the statements). What goes out
  // behind it reads by keys too, and shares its settings. Alone, it stays a query: a query that opens
  // its transaction runs again when the server no longer takes a cached statement; a batch does not.
  if (behind.empty()) {
    auto rows = co_await database::on_generic_plan_by_index(db, database::run_rows(db, statement));
    if (!rows)
      co_return std::unexpected(worker_report_failure(std::move(rows).error(), report));
    out = ReportRows{std::move(*rows), std::nullopt};
    co_return Result<void>{};
  }
  std::vector<SqlStatement> statements;
  statements.reserve(behind.size() + 1);
  statements.push_back(statement);
  statements.insert(statements.end(), behind.begin(), behind.end());
  auto rows = co_await database::on_generic_plan_by_index(db, database::run_batch(db, statements));
  if (rows) {
    database::PgRows first = std::move(rows->front());
    rows->erase(rows->begin());
    out = ReportRows{std::move(first), std::move(*rows)};
    co_return Result<void>{};
  }
  database::PgBatchError failed = std::move(rows).error();
  if (failed.index == 0 || failed.before.empty())
    co_return std::unexpected(worker_report_failure(std::move(failed.error), report));
  database::PgRows first = std::move(failed.before.front());
  failed.before.erase(failed.before.begin());
  failed.index -= 1;
  out = ReportRows{std::move(first), std::unexpected(std::move(failed))};
  co_return Result<void>{};
}

asio::awaitable<Result<WorkerReported>> record_worker_report(CatalogConnection& db, const WorkerReportWrite& report,
                                                             const std::optional<Sql>& locks,
                                                             std::span<const SqlStatement> behind,
                                                             const ReportStep& step) {
  const SqlStatement statement = status_writes::report_on_worker(report.worker, worker_row_change(report), locks);
  ReportRows rows;
  QX_CO_CHECK(co_await step(write_worker_report(db, statement, report, behind, rows)));
  if (rows.report.rows() == 0)
    co_return std::unexpected(database::entity_failure(reported_workers.entity, database::detail::row_not_found()));
  auto project = database::read_column<objects::ProjectId>(rows.report, 0, "project_id");
  if (!project)
    co_return std::unexpected(database::entity_failure(reported_workers.entity, std::move(project).error()));
  if (!rows.behind)
    co_return WorkerReported{std::move(*project), std::vector<database::PgRows>{}};
  co_return WorkerReported{std::move(*project), std::move(*rows.behind)};
}

// The statement that writes the change on the attempt and reads it as it was before, each row with
// its run and that run's pointer.
SqlStatement attempt_report_statement(const AttemptReport& report) {
  status_writes::AttemptChange written{physical_run_assignments(report.change), {}};
  for (PhysicalFunctionRunStatus kept : report.unless_status)
    written.unless_status.push_back(field_sql_value(kept));
  return status_writes::report_on_attempt(report.attempt, written);
}

// The attempt's data version of the table and the one before it with data, as one statement read them.
Result<WrittenVersion> written_version_in(const database::PgRows& rows) {
  auto version = database::one_record_of<records::PhysicalTableDataVersionDB>(rows, tdv_entity);
  if (!version)
    return std::unexpected(std::move(version).error());
  auto previous = status_writes::previous_version(rows, 0);
  if (!previous)
    return std::unexpected(database::entity_failure(tdv_entity, std::move(previous).error()));
  return WrittenVersion{std::move(*version), std::move(*previous)};
}
} // namespace

asio::awaitable<Result<WorkerReported>> report_on_worker(CatalogConnection& db, const WorkerReportWrite& report,
                                                         const std::optional<Sql>& locks,
                                                         std::span<const SqlStatement> behind, const ReportStep& step) {
  co_return co_await record_worker_report(db, report, locks, behind, step);
}

asio::awaitable<Result<AttemptReported>> write_attempt_report(CatalogConnection& db, const AttemptReport& report,
                                                              const ReportStep& step) {
  // The attempt's write goes out behind the worker's, in its round trip, and so do the reads of the
  // versions the report wrote: they run once the locks are held.
  std::vector<SqlStatement> behind{attempt_report_statement(report)};
  for (const objects::TableName& table : report.written_tables)
    behind.push_back(status_writes::attempt_version_with_previous(report.attempt, table));
  const Sql locks = attempt_report_locks(report.attempt, report.with_commit_lock);
  QX_CO_TRY(auto written, co_await record_worker_report(db, report.worker, locks, behind, step));
  if (!written.behind) {
    database::PgBatchError failed = std::move(written.behind).error();
    if (failed.index == 0)
      co_return std::unexpected(database::entity_failure(attempt_write_entity, std::move(failed.error),
                                                         objects::record_bindings(report.change)));
    co_return std::unexpected(database::entity_failure(tdv_entity, std::move(failed.error)));
  }
  const std::vector<database::PgRows>& rows = *written.behind;
  auto attempts = status_writes::reported_attempts(rows.front());
  if (!attempts)
    co_return std::unexpected(database::entity_failure("Physical Function Run", std::move(attempts).error()));
  AttemptReported out{std::move(written.project), std::move(*attempts), {}};
  for (std::size_t i = 1; i < rows.size(); ++i)
    out.written.push_back(written_version_in(rows[i]));
  co_return out;
}

// ---- physical table data versions -----------------------------------------------------------------

asio::awaitable<Result<WrittenVersion>>
read_written_version(CatalogConnection& db, const PhysicalFunctionRunId& attempt, const objects::TableName& table) {
  const SqlStatement statement = status_writes::attempt_version_with_previous(attempt, table);
  QX_CO_TRY(auto rows, co_await database::rows_of(db, tdv_entity, statement));
  co_return written_version_in(rows);
}

Result<FollowingWrite> data_version_status_write(const objects::PhysicalTableDataVersionId& version,
                                                 const DataVersionStatus& status) {
  FollowingWrite out{QX_TRY(write_data_version_status(version, status)), "Update Table Data Version", {}};
  for (const auto& [column, value] : data_version_status_values(status))
    out.bindings.push_back({std::string(column), objects::to_display_string(value)});
  return out;
}

asio::awaitable<Result<void>> run_following_write(CatalogConnection& db, const FollowingWrite& write) {
  QX_CO_CHECK(co_await database::execute_of(db, write.entity, write.statement, write.bindings));
  co_return Result<void>{};
}

namespace {
// The failure of a batch whose statements past the first `before` are the following writes.
QxError following_write_failure(std::span<const FollowingWrite> following, database::PgBatchError failed,
                                std::size_t before) {
  const FollowingWrite& write = following[failed.index - before];
  return database::entity_failure(write.entity, std::move(failed.error), write.bindings);
}
} // namespace

asio::awaitable<Result<void>> write_following(CatalogConnection& db, std::span<const FollowingWrite> following) {
  if (following.empty())
    co_return Result<void>{};
  std::vector<SqlStatement> statements;
  for (const FollowingWrite& write : following)
    statements.push_back(write.statement);
  auto ran = co_await database::run_batch(db, statements);
  if (!ran)
    co_return std::unexpected(following_write_failure(following, std::move(ran).error(), 0));
  co_return Result<void>{};
}

// ---- logical function runs ------------------------------------------------------------------------

namespace {
// The ids a status write returned.
Result<std::vector<std::string>> status_written_ids(const database::PgRows& rows) {
  std::vector<std::string> out;
  for (int r = 0; r < rows.rows(); ++r) {
    auto id = database::read_column_at<std::string>(rows, r, 0, rows.column_name(0));
    if (!id)
      return std::unexpected(database::entity_failure(status_write_entity, std::move(id).error()));
    out.push_back(std::move(*id));
  }
  return out;
}

// UPDATE logical_function_runs SET status WHERE id IN (chunk) [AND guard] RETURNING id.
Result<SqlStatement> status_chunk_statement(std::span<const LogicalFunctionRunId> chunk, const SqlValue& code,
                                            const std::optional<Sql>& guard) {
  const std::vector<SqlValue> values = status_run_id_values(chunk);
  Update update = update_of<objects::LogicalFunctionRunUpdateColumns>();
  update.set("status", code).where(in_list(Sql::ident("id"), values)).returning({"id"});
  if (guard)
    update.where(*guard);
  return update.statement();
}

// The written status, named with a failure of its write.
objects::Binding status_write_binding(const SqlValue& code) {
  return objects::Binding{"status", objects::to_display_string(code)};
}

asio::awaitable<Result<std::vector<std::string>>> write_status_in_chunks(CatalogConnection& db,
                                                                         std::span<const LogicalFunctionRunId> ids,
                                                                         LogicalFunctionRunStatus status,
                                                                         const std::optional<Sql>& guard,
                                                                         std::span<const FollowingWrite>& following) {
  const SqlValue code = status_code_value(status);
  // The written status goes with a failure.
  const objects::Binding binding = status_write_binding(code);
  const std::span<const objects::Binding> bindings(&binding, 1);
  std::vector<std::string> written;
  for (std::span<const LogicalFunctionRunId> chunk : chunks_of(ids)) {
    QX_CO_TRY(auto statement, status_chunk_statement(chunk, code, guard));
    std::vector<std::string> updated;
    if (following.empty()) {
      QX_CO_TRY(updated,
                co_await database::fetch_scalars_of<std::string>(db, status_write_entity, statement, bindings));
    } else {
      std::vector<SqlStatement> statements{std::move(statement)};
      for (const FollowingWrite& write : following)
        statements.push_back(write.statement);
      auto ran = co_await database::run_batch(db, statements);
      if (!ran) {
        database::PgBatchError failed = std::move(ran).error();
        if (failed.index == 0)
          co_return std::unexpected(database::entity_failure(status_write_entity, std::move(failed.error), bindings));
        co_return std::unexpected(following_write_failure(following, std::move(failed), 1));
      }
      following = {};
      QX_CO_TRY(updated, status_written_ids(ran->front()));
    }
    for (std::string& id : updated)
      written.push_back(std::move(id));
  }
  co_return written;
}
} // namespace

asio::awaitable<Result<std::vector<std::string>>> update_logical_function_runs_status_chunked(
    CatalogConnection& db, std::span<const LogicalFunctionRunId> ids, LogicalFunctionRunStatus status,
    std::optional<LogicalFunctionRunStatus> still_in, std::span<const FollowingWrite>& following) {
  // The guard of a status write: the status its decision was made on.
  std::optional<Sql> guard;
  if (still_in)
    guard = eq(Sql::ident("status"), Sql::value(status_code_value(*still_in)));
  co_return co_await write_status_in_chunks(db, ids, status, guard, following);
}

asio::awaitable<Result<void>>
update_logical_function_runs_status_unless_final(CatalogConnection& db, std::span<const LogicalFunctionRunId> ids,
                                                 LogicalFunctionRunStatus status) {
  const SqlValue finals[] = {status_code_value(LogicalFunctionRunStatus::Committed),
                             status_code_value(LogicalFunctionRunStatus::Canceled),
                             status_code_value(LogicalFunctionRunStatus::Yanked)};
  const std::optional<Sql> not_final = not_in_list(Sql::ident("status"), finals);
  std::span<const FollowingWrite> none;
  warn_chunked_query("Logical Function Run", ids.size());
  QX_CO_CHECK(co_await write_status_in_chunks(db, ids, status, not_final, none));
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<records::LogicalFunctionRunDB>>>
lock_and_read_runs(CatalogConnection& db, std::span<const LogicalFunctionRunId> ids) {
  const auto& relation = relations::logical_function_runs;
  std::vector<records::LogicalFunctionRunDB> out;
  for (std::span<const LogicalFunctionRunId> chunk : chunks_of(ids)) {
    const std::vector<SqlValue> values = status_run_id_values(chunk);
    Select select;
    select.columns(relation.columns)
        .from(relation.name)
        .where(in_list(Sql::ident("id"), values))
        .order_by(Sql::ident("id"));
    const SqlStatement statement = (select.sql() + " FOR NO KEY UPDATE").statement();
    QX_CO_TRY(auto rows,
              co_await database::fetch_all_of<records::LogicalFunctionRunDB>(db, relation.entity, statement));
    for (records::LogicalFunctionRunDB& row : rows)
      out.push_back(std::move(row));
  }
  co_return out;
}

// ---- commits and the cascade ----------------------------------------------------------------------

namespace {
// The failure of a commit round: the write's, with the status it writes.
QxError commit_round_failure(database::PgError error) {
  const objects::Binding binding{"status",
                                 objects::to_display_string(status_code_value(LogicalFunctionRunStatus::Committed))};
  return database::entity_failure(commit_write_entity, std::move(error),
                                  std::span<const objects::Binding>(&binding, 1));
}
} // namespace

asio::awaitable<Result<status_writes::CommitRound>> commit_round(CatalogConnection& db,
                                                                 std::span<const std::string> producers,
                                                                 std::span<const std::string> executions,
                                                                 std::span<const std::string> seen) {
  const SqlStatement statement = status_writes::commit_round(producers, executions, seen);
  // Planned for its values, the round took longer to plan than to run (2.2 ms against 1.4 ms in an
  // execution of 2,000 runs); its plan depends on none of them (ids and status codes, all reached
  // through indexes), and each read goes by its index whatever the statistics of a fan-out say, in the
  // index's order, stopping at the first entry it needs.
  auto rows =
      co_await database::on_generic_plan_by_index(db, database::in_index_order(db, database::run_rows(db, statement)));
  if (!rows)
    co_return std::unexpected(commit_round_failure(std::move(rows).error()));
  auto round = status_writes::commit_round_of(*rows);
  if (!round)
    co_return std::unexpected(commit_round_failure(std::move(round).error()));
  co_return std::move(*round);
}

asio::awaitable<Result<status_writes::CommitRound>>
done_write_with_first_round(CatalogConnection& db, std::span<const std::string> ids, LogicalFunctionRunStatus read,
                            std::span<const std::string> executions, std::span<const FollowingWrite> following) {
  status_writes::DoneWriteWithFirstRound both = status_writes::done_write_with_first_round(ids, read, executions);
  const objects::Binding binding = status_write_binding(status_code_value(LogicalFunctionRunStatus::Done));
  std::vector<SqlStatement> statements{std::move(both.write)};
  for (const FollowingWrite& f : following)
    statements.push_back(f.statement);
  statements.push_back(std::move(both.commit));
  // The round's settings (commit_round) hold for the writes beside it too: each reaches its rows by key.
  auto batch =
      database::on_generic_plan_by_index(db, database::in_index_order(db, database::run_batch(db, statements)));
  auto ran = co_await std::move(batch);
  if (!ran) {
    database::PgBatchError failed = std::move(ran).error();
    if (failed.index == 0)
      co_return std::unexpected(
          database::entity_failure(status_write_entity, std::move(failed.error), std::span(&binding, 1)));
    if (failed.index <= following.size())
      co_return std::unexpected(following_write_failure(following, std::move(failed), 1));
    co_return std::unexpected(commit_round_failure(std::move(failed.error)));
  }
  auto decided = status_writes::commit_round_of(ran->front());
  if (!decided)
    co_return std::unexpected(
        database::entity_failure(status_write_entity, std::move(decided).error(), std::span(&binding, 1)));
  co_return std::move(*decided);
}

namespace {
// column = ANY(CAST($n AS text[]))
Sql reader_any_of(Sql column, std::span<const std::string> items) {
  return column + " = ANY(CAST(" + Sql::value(status_writes::text_array(items)) + " AS text[]))";
}

Sql reader_codes_in(Sql column, std::initializer_list<std::string_view> codes) {
  std::vector<SqlValue> values;
  for (std::string_view c : codes)
    values.push_back(status_text_value(c));
  return in_list(std::move(column), values);
}
} // namespace

asio::awaitable<Result<std::vector<std::string>>>
downstream_readers(CatalogConnection& db, std::span<const std::string> frontier, std::span<const std::string> visited) {
  const std::string_view final_statuses[] = {objects::code(LogicalFunctionRunStatus::Committed),
                                             objects::code(LogicalFunctionRunStatus::Canceled),
                                             objects::code(LogicalFunctionRunStatus::Yanked)};
  // The readers of the frontier's versions: the versions found by their producer, each version's
  // readers by the version and each reader's run by its key, each a statement of its own (OFFSET 0),
  // through the indexes. Joined as sets, the statistics of a catalog whose runs have nearly all ended
  // (one run expected not to be final) made the database read every run of the catalog, and then every
  // input, to find the few that a frontier reaches. The indexes are taken whatever the statistics say:
  // those of a fan-out (one version read by thousands of runs) make a scan of every input look as cheap
  // as the index for each version of the frontier.
  constexpr std::string_view reader = "reader", reader_run = "reader_run";
  const Sql reader_id = Sql::column(reader, name_of(&CommitInputs::logical_function_run_id));
  Select readers;
  readers.column(qcol(&CommitInputs::logical_function_run_id))
      .from(relation_name<CommitInputs>())
      .where(eq(qcol(&CommitInputs::requirement_logical_table_data_version_id), qcol(&CommitVersions::id)))
      .offset(0);
  Select run;
  run.column(qcol(&CommitRuns::status))
      .from(relation_name<CommitRuns>())
      .where(eq(qcol(&CommitRuns::id), reader_id))
      .offset(0);
  Select s;
  s.distinct()
      .column(reader_id)
      .from(relation_name<CommitVersions>())
      .join(JoinKind::InnerLateral, readers, reader, Sql::value(true))
      .join(JoinKind::InnerLateral, run, reader_run, Sql::value(true))
      .where(reader_any_of(qcol(&CommitVersions::producer_logical_function_run_id), frontier))
      .where(ne(reader_id, qcol(&CommitVersions::producer_logical_function_run_id)))
      .where(not_(reader_any_of(reader_id, visited)))
      // Final runs, even of later executions, keep their status and stop the walk.
      .where(not_(reader_codes_in(Sql::column(reader_run, name_of(&CommitRuns::status)),
                                  {final_statuses[0], final_statuses[1], final_statuses[2]})))
      .order_by(reader_id);
  const SqlStatement statement = s.statement();
  co_return co_await database::without_compilation(
      db, database::by_index(db, database::fetch_scalars_of<std::string>(db, commit_run_entity, statement)));
}

Result<std::vector<LogicalFunctionRunId>> logical_function_run_ids(std::span<const std::string> texts) {
  std::vector<LogicalFunctionRunId> out;
  for (const std::string& text : texts) {
    auto id = LogicalFunctionRunId::parse(text);
    if (!id)
      return fail(database::SqlError::dto_conversion_error(std::move(id).error()));
    out.push_back(std::move(*id));
  }
  return out;
}

} // namespace qx::queries
