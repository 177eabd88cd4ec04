#include "qx/queries/status_writes.hpp"

#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include "qx/database/row.hpp"
#include "qx/database/row_security.hpp"
#include "qx/objects/enums.hpp"
#include "qx/queries/identifiers.hpp"
#include "qx/queries/latest_pointer.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/queries/runs_statements.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/schema/row_decoders.hpp"

namespace qx::queries::status_writes {

namespace {
using Runs = records::LogicalFunctionRunDB;
using Inputs = records::LogicalFunctionRunInputDB;
using Versions = records::LogicalTableDataVersionDB;
using Pointers = records::LogicalTableDataVersionPointerDB;
using objects::LogicalFunctionRunStatus;

// Namespaces of the two-key advisory locks.
constexpr std::int64_t attempt_lock_space = 0x5157;
constexpr std::int64_t commit_lock_space = 0x5158;
constexpr std::int64_t execution_lock_space = 0x5159;
constexpr std::string_view commit_lock_key = "logical_function_runs.commit";

constexpr Relation<records::LogicalFunctionRunPointerDB> current_run_pointers =
    relation<records::LogicalFunctionRunPointerDB, objects::LogicalFunctionRunPointerColumns>(
        "logical_function_run_pointers_current");

SqlValue text_value(std::string_view text) { return SqlValue(std::in_place_type<std::string>, std::string(text)); }

Sql status_value(LogicalFunctionRunStatus status) { return Sql::value(text_value(objects::code(status))); }

// CAST($n AS text[])
Sql array_of(std::span<const std::string> items) { return cast(Sql::value(text_array(items)), "text[]"); }

// hashtext(x) AS "k" FROM unnest($1::text[]) AS x
Sql hashed_texts(std::span<const std::string> texts) {
  return Sql("hashtext(\"x\") AS \"k\" FROM unnest(") + array_of(texts) + ") AS \"x\"";
}

// The assignment of started_on that keeps a start already recorded.
Sql first_start(const SqlValue& started_on) {
  return Sql("CASE WHEN \"started_on\" IS NULL THEN ") + Sql::value(started_on) + " ELSE \"started_on\" END";
}

// Each column of the relation, qualified, as itself or under the prefix. Such a list holds no value
// and is the same on every call: a report's statements build each of theirs once.
Sql qualified_columns(std::string_view qualifier, std::span<const std::string_view> columns,
                      std::optional<std::string_view> prefix) {
  std::vector<Sql> out;
  out.reserve(columns.size());
  for (std::string_view column : columns) {
    Sql item = Sql::column(qualifier, column);
    if (prefix)
      item = as(std::move(item), std::string(*prefix) + std::string(column));
    out.push_back(std::move(item));
  }
  return joined(out, ", ");
}

// A run's columns under the prefix "run_", as the reports read a run beside its attempt.
const Sql& run_columns() {
  static const Sql columns = qualified_columns("run", relations::logical_function_runs.columns, "run_");
  return columns;
}

// The run of an attempt: the one of the attempt's execution and function, through the unique index
// of (execution_id, function_id). Where most functions have run once or twice, an equality on the
// function looks as selective as the pair (the attempt's function is not known when the statement
// is planned), and the index of the function's runs in trigger order may be taken instead, which
// reads every run the function ever had: thousands for one run hourly. The function is matched as
// the range of its one id: the same rows, read within the execution in the unique index, where a
// range over the function's own index counts as a share of the table.
Sql run_of_attempt(std::string_view run, std::string_view attempt) {
  const Sql function = Sql::column(attempt, "function_id");
  return all_of({eq(Sql::column(run, "execution_id"), Sql::column(attempt, "execution_id")),
                 Sql::column(run, "function_id") + " BETWEEN " + function + " AND " + function});
}

// A record read from the columns that bear its fields' names behind the prefix.
template <class Record, class... Member>
database::PgResultOf<Record> decode_prefixed(const database::PgRows& rows, int row, std::string_view prefix,
                                             boost::mp11::mp_list<Member...>) {
  std::tuple<std::optional<std::remove_cvref_t<decltype(std::declval<Record&>().*Member::pointer)>>...> fields;
  std::optional<database::PgError> failure;
  auto read = [&]<std::size_t I, class M>() {
    if (failure)
      return;
    using Field = std::remove_cvref_t<decltype(std::declval<Record&>().*M::pointer)>;
    const std::string label = std::string(prefix) + M::name;
    auto value = database::read_column<Field>(rows, row, label);
    if (value)
      std::get<I>(fields).emplace(std::move(*value));
    else
      failure = std::move(value).error();
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) { (read.template operator()<I, Member>(), ...); }
  (std::index_sequence_for<Member...>{});
  if (failure)
    return std::unexpected(std::move(*failure));
  return std::apply([](auto&... field) { return Record{std::move(*field)...}; }, fields);
}

// The record behind the prefix, or none when the row's `<prefix>id` is NULL (an outer join found none).
template <class Record>
database::PgResultOf<std::optional<Record>> optional_prefixed(const database::PgRows& rows, int row,
                                                              std::string_view prefix) {
  const int id = rows.column(std::string(prefix) + "id");
  if (id < 0 || rows.is_null(row, id))
    return std::optional<Record>();
  using Members = boost::describe::describe_members<Record, boost::describe::mod_public>;
  auto record = decode_prefixed<Record>(rows, row, prefix, boost::mp11::mp_rename<Members, boost::mp11::mp_list>{});
  if (!record)
    return std::unexpected(std::move(record).error());
  return std::optional<Record>(std::move(*record));
}

// DISTINCT execution_id of the runs that consume a version produced by one of `producers`. Each
// produced version's inputs are looked up by it, and each input's run by its key (lateral reads
// behind OFFSET 0, which the planner keeps as they are): a fan-out's one version read by thousands
// makes the statistics say that every version has thousands of readers, and the join was then
// planned as a walk of every input of the catalog in version order, or as a hash of every run of the
// catalog, on every callback, for versions that nobody or one run reads.
Select consumer_executions(Sql producers) {
  Select readers;
  readers.column(Sql::column("reader", "logical_function_run_id"))
      .from(relation_name<Inputs>(), "reader")
      .where(eq(Sql::column("reader", "requirement_logical_table_data_version_id"), Sql::column("produced", "id")))
      .offset(0);
  Select consumer;
  consumer.column(Sql::column("consumer", "execution_id"))
      .from(relation_name<Runs>(), "consumer")
      .where(eq(Sql::column("consumer", "id"), Sql::column("input", "logical_function_run_id")))
      .offset(0);
  Select s;
  s.distinct()
      .column(Sql::column("consumer", "execution_id"))
      .from(relation_name<Versions>(), "produced")
      .join(JoinKind::InnerLateral, readers, "input", Sql("true"))
      .join(JoinKind::InnerLateral, consumer, "consumer", Sql("true"))
      .where(Sql::column("produced", "producer_logical_function_run_id") + " " + std::move(producers));
  return s;
}

// The runs a Done write locked for the commit's first round (done_write_with_first_round): the round
// counts them as Done, which its snapshot does not show them as yet.
constexpr std::string_view locked_runs = "SELECT \"id\" FROM \"locked\"";

// A run of the transaction has a status below (`op` "<") or above (">") Done: the transaction's first
// entry in the index on (transaction_id, status) (its lowest status) is below Done, or its last entry
// (its highest) above. Each is read as the first entry from that end in the index's order (LIMIT 1),
// which reads one entry (and the locked runs it passes) whatever the statistics say: as a range of the
// transaction's statuses the probe could be planned on the index of the statuses alone, reading every
// run of the catalog in a status above or below Done (every waiting or committed run) for one
// transaction; and a range bounded by a row comparison on the side where the scan ends went on to the
// transaction's last entry, reading every entry of a fan-out's one transaction on every callback.
// With `but_locked`, the locked runs are not looked at.
Sql not_done_exists(Sql transaction, SqlText op, bool but_locked) {
  const bool below = op.text == "<";
  Sql next = Sql("SELECT \"other\".\"transaction_id\", \"other\".\"status\" FROM \"logical_function_runs\" AS "
                 "\"other\" WHERE \"other\".\"transaction_id\" ") +
             Sql(below ? SqlText(">= ") : SqlText("<= ")) + transaction;
  if (but_locked)
    next += Sql(" AND NOT \"other\".\"id\" IN (") + SqlText(locked_runs) + ")";
  if (below)
    next += Sql(" ORDER BY \"other\".\"transaction_id\", \"other\".\"status\" LIMIT 1");
  else
    next += Sql(" ORDER BY \"other\".\"transaction_id\" DESC, \"other\".\"status\" DESC LIMIT 1");
  return Sql("EXISTS (SELECT 1 FROM (") + next + ") AS \"next\" WHERE \"next\".\"transaction_id\" = " + transaction +
         " AND \"next\".\"status\" " + Sql(op) + " " + status_value(LogicalFunctionRunStatus::Done) + ")";
}

// The transaction-local setting through which the first round's decision reaches its commit write.
constexpr std::string_view commit_round_setting = "app.commit_round";

// What a commit round decides once it knows the executions to check (the set "checked"), and what it
// answers: the same for every round, so it is built once. From `, "candidates"` to the statement's end.
// For the first round of a Done write (`first`), the runs in "locked" count as Done, and the round
// writes them: Done those of a transaction it does not commit; the transactions it commits go, in
// the setting above, to the commit write that follows it (done_write_with_first_round).
Sql commit_round_decision(bool first) {
  // The transactions of their Done runs, each found once: a walk from one transaction to the next
  // through the index of the Done runs on (execution_id, transaction_id), so that the round reads
  // one entry per transaction with a Done run rather than every Done run (a fan-out's one
  // transaction holds thousands while its runs end one by one). The status is written in the
  // statement, as the index's condition is: a bound value would not select the index.
  static_assert(objects::code(LogicalFunctionRunStatus::Done) == std::string_view("D"));
  const Sql done_runs = Sql("SELECT \"run\".\"transaction_id\" FROM \"logical_function_runs\" AS \"run\" WHERE "
                            "\"run\".\"execution_id\" = \"checked\".\"execution_id\" AND \"run\".\"status\" = 'D'");
  Sql candidates =
      Sql("SELECT DISTINCT \"done\".\"transaction_id\" FROM \"checked\" CROSS JOIN LATERAL (WITH RECURSIVE "
          "\"walk\" AS ((") +
      done_runs + " ORDER BY \"run\".\"transaction_id\" LIMIT 1) UNION ALL SELECT (" + done_runs +
      " AND \"run\".\"transaction_id\" > \"walk\".\"transaction_id\" ORDER BY \"run\".\"transaction_id\" LIMIT 1) "
      "FROM \"walk\" WHERE \"walk\".\"transaction_id\" IS NOT NULL) SELECT \"walk\".\"transaction_id\" FROM "
      "\"walk\" WHERE \"walk\".\"transaction_id\" IS NOT NULL) AS \"done\"";
  if (first)
    candidates += Sql(" UNION SELECT \"locked\".\"transaction_id\" FROM \"locked\" WHERE \"locked\".\"execution_id\" "
                      "IN (SELECT \"execution_id\" FROM \"checked\")");
  // Of those, the transactions with no run that is not Done.
  const Sql candidate = Sql::column("candidates", "transaction_id");
  const Sql transactions_with_done_runs = Sql("SELECT ") + candidate + " FROM \"candidates\" WHERE NOT " +
                                          not_done_exists(candidate, "<", first) + " AND NOT " +
                                          not_done_exists(candidate, ">", first);
  // Of those, the transactions none of whose runs waits on an input: each is probed for such an
  // input on its own, in place of a set of the transactions that wait (transactions_with_pending_reqs).
  const SqlValue pending[] = {text_value(objects::code(objects::LogicalPointerStatus::Voided)),
                              text_value(objects::code(objects::LogicalPointerStatus::Pending))};
  Sql unfinished = producer_unfinished_condition();
  if (first)
    unfinished = all_of({unfinished, not_(qcol(ids::producer_lfr, &Runs::id) + " IN (" + SqlText(locked_runs) + ")")});
  Select waiting =
      transaction_inputs_latest_pointer_query(Sql::column("transactions_with_done_runs", "transaction_id"));
  waiting.column(Sql("1"))
      .where(any_of({in_list(qcol(ids::latest_pointer, &Pointers::status), pending), unfinished}))
      .offset(0);
  Select settled;
  settled.column(Sql::column("transactions_with_done_runs", "transaction_id"))
      .from("transactions_with_done_runs")
      .where(not_exists(waiting));
  // Their runs, each with the status it was decided on, read by their transaction.
  Select members;
  members.column(Sql::column("run", "id"))
      .column(Sql::column("run", "status"))
      .from(relation_name<Runs>(), "run")
      .where(eq(Sql::column("run", "transaction_id"), Sql::column("settled", "transaction_id")))
      .offset(0);
  Select eligible;
  eligible.column(Sql::column("run", "id"))
      .column(Sql::column("run", "status"))
      .from("settled")
      .join(JoinKind::InnerLateral, members, "run", Sql("true"));
  const Sql consumers = consumer_executions(Sql("= ANY(ARRAY(SELECT \"id\" FROM \"eligible\"))")).sql();
  const Sql with = Sql(", \"candidates\" AS MATERIALIZED (") + candidates +
                   "), \"transactions_with_done_runs\" AS MATERIALIZED (" + transactions_with_done_runs +
                   "), \"settled\" AS (" + settled.sql() + "), \"eligible\" AS (" + eligible.sql() + ")";
  const Sql rows = Sql(" SELECT 'checked' AS \"kind\", \"execution_id\" AS \"id\" FROM \"checked\" UNION ALL SELECT "
                       "'committed', \"id\" FROM \"eligible\" UNION ALL SELECT 'consumer', \"execution_id\" FROM (") +
                   consumers + ") AS \"next\"";
  if (!first) {
    // Only a run still as it was decided on is committed: one that a writer without the execution's
    // lock changed since keeps its status. Outside a Done write's first round, every run of a settled
    // transaction was decided on as Done. The runs are written by their keys, whatever the number of
    // them the statistics expect.
    const Sql write = Sql("UPDATE \"logical_function_runs\" SET \"status\" = ") +
                      status_value(LogicalFunctionRunStatus::Committed) +
                      " WHERE \"id\" = ANY(ARRAY(SELECT \"id\" FROM \"eligible\")) AND \"status\" = " +
                      status_value(LogicalFunctionRunStatus::Done);
    return with + ", \"committed\" AS (" + write + ")" + rows + " ORDER BY 1, 2";
  }
  // The locked runs of a transaction that is not committed are written Done here; the others are
  // written, with the rest of their transactions, by the commit write.
  const Sql write = Sql("UPDATE \"logical_function_runs\" SET \"status\" = ") +
                    status_value(LogicalFunctionRunStatus::Done) +
                    " WHERE \"id\" = ANY(ARRAY(SELECT \"id\" FROM \"locked\" WHERE NOT \"transaction_id\" IN "
                    "(SELECT \"transaction_id\" FROM \"settled\"))) RETURNING \"id\"";
  // The setting is written by the row the statement answers for it ("stashed"), which its reader skips.
  const Sql stash = Sql("SELECT set_config(") + Sql::value(text_value(commit_round_setting)) +
                    ", CAST(ARRAY(SELECT \"transaction_id\" FROM \"settled\") AS text), true) AS \"value\"";
  return with + ", \"written\" AS (" + write + "), \"stashed\" AS (" + stash + ")" + rows +
         " UNION ALL SELECT 'written', \"id\" FROM \"written\" UNION ALL SELECT 'written', \"id\" FROM \"locked\" "
         "WHERE \"transaction_id\" IN (SELECT \"transaction_id\" FROM \"settled\") UNION ALL SELECT 'stashed', "
         "\"value\" FROM \"stashed\" ORDER BY 1, 2";
}
} // namespace

SqlValue text_array(std::span<const std::string> items) {
  return SqlValue(std::in_place_type<std::string>, text_array_literal(items));
}

Sql execution_locks(std::span<const std::string> executions) {
  return Sql("SELECT pg_advisory_xact_lock(") + Sql::integer(execution_lock_space) +
         ", \"keys\".\"k\") FROM (SELECT DISTINCT " + hashed_texts(executions) + " ORDER BY 1) AS \"keys\"";
}

Sql attempt_locks(std::span<const std::string> attempts, bool with_commit_lock) {
  Sql keys = Sql("SELECT DISTINCT 1 AS \"o\", ") + Sql::integer(attempt_lock_space) + " AS \"ns\", " +
             hashed_texts(attempts) + " UNION SELECT DISTINCT 2, " + Sql::integer(execution_lock_space) +
             ", hashtext(\"execution_id\") FROM \"physical_function_runs\" WHERE \"id\" = ANY(" + array_of(attempts) +
             ")";
  if (with_commit_lock)
    keys += Sql(" UNION SELECT 3, ") + Sql::integer(commit_lock_space) + ", hashtext(" +
            Sql::value(text_value(commit_lock_key)) + ")";
  return Sql("SELECT pg_advisory_xact_lock(\"keys\".\"ns\", \"keys\".\"k\") FROM (") + keys +
         " ORDER BY 1, 3) AS \"keys\"";
}

Sql commit_lock() {
  return Sql("SELECT pg_advisory_xact_lock(") + Sql::integer(commit_lock_space) + ", hashtext(" +
         Sql::value(text_value(commit_lock_key)) + "))";
}

SqlStatement report_on_worker(const objects::WorkerId& worker, const WorkerRowChange& change,
                              const std::optional<Sql>& locks) {
  const SqlValue id = key_sql_value(worker);
  Sql write = Sql("UPDATE \"workers\" SET \"started_on\" = ") + first_start(change.started_on);
  if (change.ended_on)
    write += Sql(", \"ended_on\" = ") + Sql::value(*change.ended_on);
  write += Sql(", \"status\" = ") + Sql::value(change.status) + " WHERE \"id\" = " + Sql::value(id);
  if (!change.unless_status.empty())
    write += Sql(" AND ") + not_in_list(Sql::ident("status"), change.unless_status);

  // The main query runs first and the UPDATE, which it does not read, after it: the row is written
  // under the project's scope and once the locks are held.
  Sql with = Sql("WITH ");
  if (locks)
    with += Sql("\"locked\" AS (") + *locks + "), ";
  with += Sql("\"written\" AS (") + write + ") ";
  Sql select = Sql("SELECT \"reported\".\"project_id\", set_config('") + SqlText(database::project_id_setting) +
               "', \"reported\".\"project_id\", true) AS \"project_scope\", set_config('" +
               SqlText(database::bypass_rls_setting) + "', 'off', true) AS \"bypass\"";
  if (locks)
    select += Sql(", (SELECT count(*) FROM \"locked\") AS \"locks\"");
  select += Sql(" FROM \"workers\" AS \"reported\" WHERE \"reported\".\"id\" = ") + Sql::value(id);
  return (with + select).statement();
}

SqlStatement report_on_attempt(const objects::PhysicalFunctionRunId& attempt, const AttemptChange& change) {
  const auto& attempts = relations::physical_function_runs;
  const auto& runs = relations::logical_function_runs;
  const SqlValue id = key_sql_value(attempt);
  Select reported;
  reported.columns(attempts.columns).from(attempts.name).where(eq(Sql::ident("id"), Sql::value(id)));

  std::vector<Sql> assignments;
  for (const auto& [column, value] : change.assignments)
    assignments.push_back(Sql::ident(column) + " = " + value);
  Sql write =
      Sql("UPDATE \"physical_function_runs\" SET ") + joined(assignments, ", ") + " WHERE \"id\" = " + Sql::value(id);
  if (!change.unless_status.empty())
    write += Sql(" AND ") + not_in_list(Sql::ident("status"), change.unless_status);

  static const Sql reported_columns = qualified_columns("reported", attempts.columns, std::nullopt);
  static const Sql pointer_columns = qualified_columns("pointer", current_run_pointers.columns, "pointer_");
  Select out;
  out.with("reported", reported)
      .with("written", write)
      .column(reported_columns)
      .column(run_columns())
      .column(pointer_columns)
      .from("reported")
      .join(JoinKind::Left, runs.name, "run", run_of_attempt("run", "reported"))
      .join(JoinKind::Left, current_run_pointers.name, "pointer",
            eq(Sql::column("pointer", "logical_function_run_id"), Sql::column("run", "id")))
      .order_by(Sql::column("reported", "triggered_on"), Direction::Desc);
  return out.statement();
}

SqlStatement attempt_version_with_previous(const objects::PhysicalFunctionRunId& attempt,
                                           const objects::TableName& table) {
  constexpr auto versions = relation<records::PhysicalTableDataVersionDB, objects::PhysicalTableDataVersionColumns>();
  // The previous version is looked up for the row read, the same sub-query every time.
  static const Select previous =
      previous_data_version_with_data(Sql::column("version", "table_id"), Sql::column("version", "triggered_on"));
  static const Sql version_columns = qualified_columns("version", versions.columns, std::nullopt);
  static const Sql previous_columns = qualified_columns("previous", versions.columns, "previous_");
  Select out;
  out.column(version_columns)
      .column(previous_columns)
      .from(attempt_data_version_of_table(attempt, table), "version")
      .join(JoinKind::LeftLateral, previous, "previous", Sql::value(true));
  return out.statement();
}

database::PgResultOf<std::optional<records::PhysicalTableDataVersionDB>> previous_version(const database::PgRows& rows,
                                                                                          int row) {
  return optional_prefixed<records::PhysicalTableDataVersionDB>(rows, row, "previous_");
}

database::PgResultOf<std::vector<ReportedAttempt>> reported_attempts(const database::PgRows& rows) {
  std::vector<ReportedAttempt> out;
  out.reserve(static_cast<std::size_t>(rows.rows()));
  for (int r = 0; r < rows.rows(); ++r) {
    auto attempt = database::decode_row<records::PhysicalFunctionRunDB>(rows, r);
    if (!attempt)
      return std::unexpected(std::move(attempt).error());
    auto run = optional_prefixed<records::LogicalFunctionRunDB>(rows, r, "run_");
    if (!run)
      return std::unexpected(std::move(run).error());
    auto pointer = optional_prefixed<records::LogicalFunctionRunPointerDB>(rows, r, "pointer_");
    if (!pointer)
      return std::unexpected(std::move(pointer).error());
    out.push_back({std::move(*attempt), std::move(*run), std::move(*pointer)});
  }
  return out;
}

SqlStatement attempts_with_runs(std::span<const std::string> attempts) {
  const auto& attempt_rows = relations::physical_function_runs;
  // The lowest (triggered_on, id), ids compared byte by byte as the dispatcher compared them.
  const Sql earliest = Sql("SELECT * FROM \"logical_function_runs\" AS \"candidate\" WHERE ") +
                       run_of_attempt("candidate", "attempt") +
                       " ORDER BY \"candidate\".\"triggered_on\", \"candidate\".\"id\" COLLATE \"C\" LIMIT 1";
  static const Sql attempt_columns = qualified_columns("attempt", attempt_rows.columns, std::nullopt);
  const Sql select = Sql("SELECT ") + attempt_columns + ", " + run_columns() +
                     " FROM \"physical_function_runs\" AS \"attempt\" " + "LEFT JOIN LATERAL (" + earliest +
                     ") AS \"run\" ON true WHERE \"attempt\".\"id\" = ANY(" + array_of(attempts) + ")";
  return select.statement();
}

namespace {
// WITH "consumers" AS (...), "checked" AS (...): the executions a round checks, `executions` and
// those whose runs consume what `producers` produce, less `seen`; for the first round of a Done
// write, only when it locked every run it was given (`whole`, a condition on "locked").
Sql checked_executions(std::span<const std::string> producers, std::span<const std::string> executions,
                       std::span<const std::string> seen, const std::optional<Sql>& whole) {
  Sql checked = Sql("SELECT \"x\" AS \"execution_id\" FROM unnest(") + array_of(executions) +
                ") AS \"x\" UNION SELECT \"execution_id\" FROM \"consumers\" WHERE NOT \"execution_id\" = ANY(" +
                array_of(seen) + ")";
  if (whole)
    checked = Sql("SELECT \"execution_id\" FROM (") + checked + ") AS \"asked\" WHERE " + *whole;
  return Sql("\"consumers\" AS (") + consumer_executions(Sql("= ANY(") + array_of(producers) + ")").sql() +
         "), \"checked\" AS (" + checked + ")";
}
} // namespace

SqlStatement commit_round(std::span<const std::string> producers, std::span<const std::string> executions,
                          std::span<const std::string> seen) {
  static const Sql decision = commit_round_decision(false);
  return (Sql("WITH ") + checked_executions(producers, executions, seen, std::nullopt) + decision).statement();
}

DoneWriteWithFirstRound done_write_with_first_round(std::span<const std::string> ids, LogicalFunctionRunStatus read,
                                                    std::span<const std::string> executions) {
  static const Sql decision = commit_round_decision(true);
  // Locked in the statement, the runs still as they were read are the newest versions of their rows,
  // and nothing else writes them before the transaction ends: the round decides on them as written.
  const Sql locked = Sql("SELECT \"id\", \"execution_id\", \"transaction_id\" FROM \"logical_function_runs\" WHERE "
                         "\"id\" = ANY(") +
                     array_of(ids) + ") AND \"status\" = " + status_value(read) + " ORDER BY \"id\" FOR NO KEY UPDATE";
  const Sql whole = Sql("(SELECT count(*) FROM \"locked\") = ") + Sql::integer(static_cast<std::int64_t>(ids.size()));
  DoneWriteWithFirstRound out;
  out.write = (Sql("WITH \"locked\" AS MATERIALIZED (") + locked + "), " +
               checked_executions(ids, executions, executions, whole) + decision)
                  .statement();
  // The transactions the round settled, their Done runs and the written runs among them.
  static const Sql commit =
      Sql("UPDATE \"logical_function_runs\" SET \"status\" = ") + status_value(LogicalFunctionRunStatus::Committed) +
      " WHERE \"transaction_id\" = ANY(CAST(current_setting(" + Sql::value(text_value(commit_round_setting)) +
      ", true) AS text[])) AND (\"status\" = " + status_value(LogicalFunctionRunStatus::Done) + " OR \"id\" = ANY(";
  out.commit = (commit + array_of(ids) + "))").statement();
  return out;
}

database::PgResultOf<CommitRound> commit_round_of(const database::PgRows& rows) {
  CommitRound out;
  for (int r = 0; r < rows.rows(); ++r) {
    auto kind = database::read_column<std::string>(rows, r, "kind");
    if (!kind)
      return std::unexpected(std::move(kind).error());
    auto id = database::read_column<std::string>(rows, r, "id");
    if (!id)
      return std::unexpected(std::move(id).error());
    if (*kind == "checked")
      out.checked.push_back(std::move(*id));
    else if (*kind == "committed")
      out.committed.push_back(std::move(*id));
    else if (*kind == "consumer")
      out.consumers.push_back(std::move(*id));
    else if (*kind == "written")
      out.written.push_back(std::move(*id));
  }
  return out;
}

} // namespace qx::queries::status_writes
