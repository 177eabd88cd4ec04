#include "qx/queries/runs_statements.hpp"

#include <chrono>
#include <cstdint>

#include "qx/queries/access_writes.hpp"
#include "qx/queries/catalog_parts.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/versions.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/executions.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/records/rows/tables.hpp"
#include "qx/schema/run_status.hpp"

namespace qx::queries {

namespace {

constexpr auto runs_executions = relation<records::ExecutionDB, objects::ExecutionColumns>();
constexpr auto runs_attempts_with_names =
    relation<records::PhysicalFunctionRunDBWithNames, objects::PhysicalFunctionRunWithNamesColumns>();
constexpr auto runs_data_versions_with_names =
    relation<records::PhysicalTableDataVersionDBWithNames, objects::PhysicalTableDataVersionWithNamesColumns>();
constexpr auto runs_data_versions =
    relation<records::PhysicalTableDataVersionDB, objects::PhysicalTableDataVersionColumns>();

template <class R> Select runs_ordered(const Relation<R>& relation, std::string_view order_column) {
  Select select;
  select.columns(relation.columns).from(relation.name).order_by(Sql::ident(order_column), Direction::Desc);
  return select;
}

// The bundle an attempt runs: its patch's, else its function version's. Said as a CASE, not a
// COALESCE: the bundles are read under row-level security, and the database lets only a condition it
// knows leaks nothing be tested before the policy's; it counts a COALESCE as leaking, so the join by
// COALESCE could not use the bundles' key and scanned every bundle for each attempt (150-190 ms for
// 50 attempts among 8,000 bundles).
Sql patched_bundle_id() {
  return Sql("CASE WHEN ") + Sql::column("function_patches", "bundle_id") + " IS NOT NULL THEN " +
         Sql::column("function_patches", "bundle_id") + " ELSE " + Sql::column("functions", "bundle_id") + " END";
}

// SELECT every attempt column, then the names and paths a worker request needs, of the attempts.
// Each attempt is read by its key, a lateral read behind OFFSET 0 that the planner keeps as it is: as
// a list of keys on the one plan the connection keeps (made in a fan-out's first ticks, while the
// attempts were few), the attempts were found by reading an index of them all, for every tick's
// batch (50 attempts of an 8,000-run fan-out: 3 ms, growing with the attempts).
Select runs_to_execute_select(std::span<const objects::PhysicalFunctionRunId> attempts) {
  constexpr std::string_view pfr = relation_name<objects::PhysicalFunctionRunColumns>();
  const Select keys = distinct_keys_select(key_values(attempts), "id");
  Select attempt;
  attempt.all().from(pfr, "attempt").where(eq(Sql::column("attempt", "id"), Sql::column("key", "id"))).offset(0);
  Select attempts_by_key;
  attempts_by_key.column(Sql("\"by_key\".*")).from(keys, "key").join(JoinKind::CrossLateral, attempt, "by_key");
  Select s;
  for (std::string_view column : relations::physical_function_runs.columns)
    s.column(Sql::column(pfr, column));
  s.column(Sql::column("functions", "name"), "name")
      .column(Sql::column("collections_resolved", "name"), "collection")
      .column(Sql::column("executions", "name"), "execution")
      .column(Sql::column("executions", "function_version_id"), "execution_function_version_id")
      .column(Sql("COALESCE(") + Sql::column("users", "name") + ", " + Sql::column(pfr, "triggered_by_id") + ")",
              "triggered_by")
      .column(Sql::column("functions", "storage_version"), "storage_version")
      .column(Sql::column("functions", "stage_id"), "stage_id")
      .column(Sql::column("functions", "stage_base_path"), "stage_base_path")
      .column(Sql::column("collections_resolved", "effective_base_path"), "collection_base_path")
      .column(Sql::column("collections_resolved", "connection_id"), "connection_id")
      .column(Sql::column("connections", "kind"), "connection")
      .column(Sql::column("projects_resolved", "name"), "project")
      .column(Sql("COALESCE(") + Sql::column("bundles", "base_path") + ", " +
                  Sql::column("collections_resolved", "effective_base_path") + ")",
              "bundle_base_path")
      .column(Sql::column("functions", "decorator"), "decorator")
      .column(Sql("COALESCE(") + Sql::column("function_patches", "bundle_id") + ", " +
                  Sql::column("functions", "bundle_id") + ")",
              "bundle_id")
      .column(Sql("COALESCE(") + Sql::column("function_patches", "defined_on") + ", " +
                  Sql::column("functions", "defined_on") + ")",
              "defined_on")
      .from(attempts_by_key, pfr)
      .join(JoinKind::Left, "functions", eq(Sql::column(pfr, "function_version_id"), Sql::column("functions", "id")))
      .join(JoinKind::Left, "function_patches",
            eq(Sql::column(pfr, "function_version_patch_id"), Sql::column("function_patches", "id")))
      .join(JoinKind::Left, "collections_resolved",
            eq(Sql::column(pfr, "collection_id"), Sql::column("collections_resolved", "id")))
      .join(JoinKind::Left, "connections",
            eq(Sql::column("collections_resolved", "connection_id"), Sql::column("connections", "id")))
      .join(JoinKind::Left, "projects_resolved",
            eq(Sql::column(pfr, "project_id"), Sql::column("projects_resolved", "id")))
      .join(JoinKind::Left, "bundles", eq(Sql::column("bundles", "id"), patched_bundle_id()))
      .join(JoinKind::Left, "executions", eq(Sql::column(pfr, "execution_id"), Sql::column("executions", "id")))
      .join(JoinKind::Left, "users", eq(Sql::column(pfr, "triggered_by_id"), Sql::column("users", "id")));
  return s;
}

SqlStatement runs_data_versions_where(std::string_view column, std::vector<objects::SqlValue> values) {
  Select select;
  select.columns(runs_data_versions_with_names.columns)
      .from(runs_data_versions_with_names.name)
      .where(in_list(Sql::ident(column), values))
      .order_by(Sql::ident("triggered_on"), Direction::Desc);
  return select.statement();
}

// The count of the runs whose status is in the set, from their per-status counts "c".
Sql summed_runs_in(schema::RunStatuses set) {
  std::vector<SqlValue> codes;
  for (schema::RunStatus status : set)
    codes.push_back(objects::to_sql_value(status));
  return Sql("COALESCE(SUM(\"c\".\"count\") FILTER (WHERE ") + in_list(Sql::column("c", "status"), codes) + "), 0)";
}

} // namespace

// ---- the attempt a run counts ---------------------------------------------------------------------

Result<SqlStatement> newest_logical_run_of_version(const objects::ExecutionId& execution,
                                                   const objects::FunctionVersionId& version) {
  const auto& runs = relations::logical_function_runs;
  auto keys = QX_TRY(all_keys_condition(runs, execution, version));
  Select select;
  select.columns(runs.columns)
      .from(runs.name)
      .where(std::move(keys))
      .order_by(Sql::ident("triggered_on"), Direction::Desc)
      .order_by(Sql::ident("id"), Direction::Desc)
      .limit(1);
  return select.statement();
}

Result<SqlStatement> current_run_pointer(const objects::LogicalFunctionRunId& run) {
  const auto& pointers = relations::logical_function_run_pointers;
  auto key = QX_TRY(key_condition(pointers, run));
  Select select;
  select.columns(pointers.columns).from("logical_function_run_pointers_current").where(std::move(key));
  return select.statement();
}

SqlStatement run_pointer_at(const objects::LogicalFunctionRunId& run, const objects::AtTime& at) {
  return latest_statement(history::logical_function_run_pointers,
                          std::span<const objects::LogicalFunctionRunId>(&run, 1), at, std::nullopt, true);
}

Result<SqlStatement> newest_attempt_with_names(const objects::PhysicalFunctionRunId& attempt) {
  const auto& attempts = runs_attempts_with_names;
  auto key = QX_TRY(key_condition(attempts, attempt));
  Select select;
  select.columns(attempts.columns)
      .from(attempts.name)
      .where(std::move(key))
      .order_by(Sql::ident("triggered_on"), Direction::Desc)
      .limit(1);
  return select.statement();
}

Result<SqlStatement> enabled_current_function(const objects::CollectionIdName& collection,
                                              const objects::FunctionIdName& function) {
  const auto& functions = relations::functions_current_with_names;
  auto keys = QX_TRY(collection_keys_condition(functions, collection, function));
  Select select;
  select.columns(functions.columns)
      .from(functions.name)
      .where(std::move(keys))
      .where(condition_sql(schema::active_enabled_functions(), functions.name));
  return select.statement();
}

Result<SqlStatement> first_execution(const objects::ExecutionId& execution) {
  auto condition = QX_TRY(key_condition(runs_executions, execution));
  Select select;
  select.columns(runs_executions.columns).from(runs_executions.name).where(std::move(condition)).limit(1);
  return select.statement();
}

// ---- replays and mints ---------------------------------------------------------------------------

Result<SqlStatement> logical_run_for_replay(const objects::LogicalFunctionRunId& run) {
  const auto& live = live::logical_function_runs;
  auto condition = QX_TRY(key_condition(live.relation, run));
  return (live_select(live, std::move(condition)).sql() + " FOR NO KEY UPDATE").statement();
}

SqlStatement newest_attempt_in_flight(const objects::ExecutionId& execution, const objects::FunctionId& function) {
  using S = objects::PhysicalFunctionRunStatus;
  const auto& runs = relations::physical_function_runs;
  const objects::SqlValue in_flight[] = {key_sql_value(S::Requested), key_sql_value(S::Dispatched),
                                         key_sql_value(S::Running)};
  Select select;
  select.columns(runs.columns)
      .from(runs.name)
      .where(eq(Sql::ident("execution_id"), Sql::value(key_sql_value(execution))))
      .where(eq(Sql::ident("function_id"), Sql::value(key_sql_value(function))))
      .where(in_list(Sql::ident("status"), in_flight))
      .order_by(Sql::ident("triggered_on"), Direction::Desc)
      .limit(1);
  return select.statement();
}

SqlStatement newest_function_version(const objects::FunctionVersionId& version) {
  const auto& functions = relations::functions;
  Select select;
  select.columns(functions.columns)
      .from(functions.name)
      .where(eq(Sql::ident("id"), Sql::value(key_sql_value(version))))
      .order_by(Sql::ident("id"), Direction::Desc)
      .limit(1);
  return select.statement();
}

SqlStatement newest_function_patch(const objects::FunctionVersionId& patch) {
  const auto& patches = relations::function_patches;
  Select select;
  select.columns(patches.columns)
      .from(patches.name)
      .where(eq(Sql::ident("id"), Sql::value(key_sql_value(patch))))
      .order_by(Sql::ident("defined_on"), Direction::Desc)
      .limit(1);
  return select.statement();
}

SqlStatement base_paths_of_versions(std::span<const objects::FunctionVersionId> versions) {
  const std::vector<objects::SqlValue> ids = key_values(versions);
  Select select;
  select.column(Sql::column("functions", "id"), "id")
      .column(call("COALESCE",
                   {Sql::column("functions", "base_path"), Sql::column("collections_resolved", "effective_base_path")}),
              "base_path");
  from_relation<objects::FunctionColumns>(select)
      .join(JoinKind::Inner, "collections_resolved",
            eq(Sql::column("collections_resolved", "id"), Sql::column("functions", "collection_id")))
      .where(in_list(Sql::column("functions", "id"), ids));
  return select.statement();
}

Select function_versions_newest_first() { return runs_ordered(relations::functions, "id"); }
Select function_patches_newest_first() { return runs_ordered(relations::function_patches, "defined_on"); }
Select tables_newest_first() { return runs_ordered(relations::tables, "id"); }
Select logical_runs_newest_triggered_first() { return live_select(live::logical_function_runs, std::nullopt); }
Select run_inputs_newest_first() { return runs_ordered(relations::logical_function_run_inputs, "id"); }

// ---- the executions a version's lists keep -------------------------------------------------------

namespace {
using objects::ListQueryParams;

// The rows of the relation whose id is one of those the statement reads, which runs once.
// Each execution among the ids read by its own id (OFFSET 0: a lookup of its own for each). A test of
// every row against the ids would let the database walk the index of the list's order instead, testing
// each row of the catalog against each id (the ids of a busy version are thousands) until it has a page.
void write_executions_among(objects::SqlStatement& s, std::string_view relation, const Sql& ids) {
  (Sql("SELECT e.* FROM (SELECT DISTINCT k.id FROM unnest(ARRAY(") + ids +
   Sql(")) AS k(id)) AS k CROSS JOIN LATERAL (SELECT * FROM "))
      .render(s);
  s.text += relation;
  s.text += " AS r WHERE r.id = k.id OFFSET 0) AS e";
}

ListQueryParams::NarrowWriter executions_among(Sql ids) {
  return [ids = std::move(ids)](objects::SqlStatement& s, std::string_view relation, ListQueryParams::NarrowRead) {
    write_executions_among(s, relation, ids);
  };
}
} // namespace

ListQueryParams::NarrowWriter executions_of_function_version(const objects::FunctionVersionId& version) {
  const Sql id = Sql::value(key_sql_value(version));
  Sql ids =
      Sql("SELECT l.execution_id FROM logical_function_runs AS l WHERE l.function_version_id = ") + id +
      Sql(" UNION ALL SELECT p.execution_id FROM physical_function_runs AS p WHERE p.function_version_patch_id = ") +
      id;
  // A page's keys come from the version's runs and the attempts that ran it as their patch, read as
  // one relation with the version a condition on the whole of it: the database then reads both
  // through their indexes by version, merged in execution order, and stops at the page's end (a
  // condition inside each part would have each read whole and sorted). The keys' id is the runs'
  // execution id, so that the cursor bounds those index reads as well; the relation's own id (its
  // first column) is renamed out of the way. Each execution counts once, by its first entry: its run
  // of the version with the least id, else its attempt with the least id. The tests of that, and the
  // read of the execution, are each a lookup of their own (OFFSET 0) for each entry read: joined, the
  // database may walk their indexes from the start of the catalog up to the cursor.
  Sql keyed = Sql("SELECT * FROM (SELECT u.execution_id AS id FROM (SELECT 'L' AS kind, l.id AS entry, "
                  "l.function_version_id AS version, l.execution_id FROM logical_function_runs AS l UNION ALL SELECT "
                  "'P', p.id, p.function_version_patch_id, p.execution_id FROM physical_function_runs AS p) AS u "
                  "WHERE u.version = ") +
              id + Sql(" AND NOT EXISTS (SELECT 1 FROM logical_function_runs AS l WHERE l.function_version_id = ") +
              id +
              Sql(" AND l.execution_id = u.execution_id AND (u.kind = 'P' OR l.id < u.entry) OFFSET 0) AND (u.kind = "
                  "'L' OR NOT EXISTS (SELECT 1 FROM physical_function_runs AS p WHERE p.function_version_patch_id = ") +
              id +
              Sql(" AND p.execution_id = u.execution_id AND p.id < u.entry OFFSET 0))) AS n CROSS JOIN LATERAL (SELECT "
                  "* FROM ");
  return [ids = std::move(ids), keyed = std::move(keyed)](objects::SqlStatement& s, std::string_view relation,
                                                          ListQueryParams::NarrowRead read) {
    if (read == ListQueryParams::NarrowRead::Rows) {
      write_executions_among(s, relation, ids);
      return;
    }
    keyed.render(s);
    s.text += relation;
    s.text += " AS r WHERE r.id = n.id OFFSET 0) AS e(execution_id)";
  };
}

objects::ListQueryParams::NarrowWriter
executions_reading_table_data_version(const objects::PhysicalTableDataVersionId& version) {
  return executions_among(
      Sql("SELECT i.execution_id FROM logical_table_data_version_pointers AS lp JOIN logical_table_data_versions AS v "
          "ON v.id = lp.logical_table_data_version_id JOIN logical_function_run_inputs AS i ON "
          "i.requirement_logical_table_data_version_id = v.id WHERE lp.physical_table_data_version_id = ") +
      Sql::value(key_sql_value(version)) +
      Sql(" AND lp.id = (SELECT p.id FROM logical_table_data_version_pointers AS p WHERE "
          "p.logical_table_data_version_id = v.id ORDER BY p.set_on DESC, p.id DESC LIMIT 1)"));
}

// ---- status writes -------------------------------------------------------------------------------

SqlStatement execution_with_status(const objects::ExecutionId& execution) {
  constexpr auto with_status = relation<records::ExecutionDBWithStatus, objects::ExecutionWithStatusColumns>();
  constexpr std::string_view named = relation_name<objects::ExecutionWithNamesColumns>();
  const objects::SqlValue id = key_sql_value(execution);
  // The times of its attempts.
  const Sql attempts = Sql("SELECT \"execution_id\", MIN(\"started_on\") AS \"started_on\", MAX(\"ended_on\") AS "
                           "\"ended_on\" FROM \"physical_function_runs\" WHERE ") +
                       eq(Sql::ident("execution_id"), Sql::value(id)) + " GROUP BY \"execution_id\"";
  // Its runs counted by status, in one pass over them; the status rule sums those counts (and counts
  // an execution without runs as one row, as the view's outer join does), and the counts of the
  // statuses that occur go out as they are.
  const Sql counts = Sql("SELECT \"status\", COUNT(*) AS \"count\" FROM \"logical_function_runs\" WHERE ") +
                     eq(Sql::ident("execution_id"), Sql::value(id)) + " GROUP BY \"status\"";
  const Sql runs = Sql("COALESCE(SUM(\"c\".\"count\"), 0)");
  const schema::RunCounts<Sql> summed{summed_runs_in, runs, Sql("GREATEST(") + runs + ", 1)"};
  const Sql summary = Sql("SELECT ") + as(schema::execution_status(summed), "status") + ", " +
                      as(schema::finished(summed), "finished") +
                      ", COALESCE(jsonb_object_agg(\"c\".\"status\", \"c\".\"count\"), '{}'::jsonb) AS "
                      "\"counts\" FROM (" +
                      counts + ") AS \"c\"";
  std::vector<Sql> columns;
  for (std::string_view column : with_status.columns) {
    if (column == "started_on")
      columns.push_back(Sql::column("pfr_agg", "started_on"));
    else if (column == "ended_on")
      columns.push_back(Sql("CASE WHEN \"s\".\"finished\" THEN \"pfr_agg\".\"ended_on\" END AS \"ended_on\""));
    else if (column == "status")
      columns.push_back(Sql::column("s", "status"));
    else if (column == "function_run_status_count")
      columns.push_back(Sql("\"s\".\"counts\" AS \"function_run_status_count\""));
    else
      columns.push_back(Sql::column(named, column));
  }
  Sql text = Sql("SELECT ") + joined(columns, ", ") + " FROM " + Sql::ident(named) + " LEFT JOIN (" + attempts +
             ") AS \"pfr_agg\" ON " + eq(Sql::column("pfr_agg", "execution_id"), Sql::column(named, "id")) +
             " CROSS JOIN (" + summary + ") AS \"s\" WHERE " + eq(Sql::column(named, "id"), Sql::value(id));
  return text.statement();
}

SqlStatement functions_of_execution_runs_by_chunk(const objects::ExecutionId& execution) {
  const auto& runs = live::logical_function_runs;
  const auto& functions = relations::functions_with_names;
  // The runs numbered in their read order. ROWS: a run's number is its own, not that of the last of
  // the runs triggered at its time (all of an execution's runs are), so ties are not buffered.
  const Sql numbered = Sql("SELECT ") + Sql::ident("function_version_id") + " AS \"v\", row_number() OVER (ORDER BY " +
                       Sql::ident(runs.order_column) + " DESC ROWS UNBOUNDED PRECEDING) AS \"n\" FROM " +
                       Sql::ident(runs.relation.name) + " WHERE " +
                       eq(Sql::ident("execution_id"), Sql::value(key_sql_value(execution)));
  // Each version once per chunk it falls in, with the chunk's number and the number of its last run
  // there; the greatest of those is the count of the runs, without a second pass over them.
  const Sql keys = Sql("SELECT (\"n\" - 1) / ") + Sql::integer(MAX_QUERY_PARAMS) +
                   " AS \"chunk\", \"v\" AS \"id\", max(\"n\") AS \"last\" FROM (" + numbered +
                   ") AS \"r\" GROUP BY 1, 2";
  Sql text = Sql("SELECT ");
  std::vector<Sql> columns;
  for (std::string_view column : functions.columns)
    columns.push_back(Sql::column(functions.name, column));
  columns.push_back(Sql("max(") + Sql::column("k", "last") + ") OVER () AS \"runs\"");
  text += joined(columns, ", ") + " FROM (" + keys + ") AS \"k\" INNER JOIN " + Sql::ident(functions.name) + " ON " +
          eq(Sql::column(functions.name, "id"), Sql::column("k", "id")) + " ORDER BY \"k\".\"chunk\", " +
          Sql::column(functions.name, "id") + " DESC";
  return text.statement();
}

SqlStatement input_positions_of_execution(const objects::ExecutionId& execution,
                                          std::span<const objects::FunctionId> functions) {
  // Each input's run by its key alone (a lateral read behind OFFSET 0, which the planner keeps, its
  // execution checked outside it): joined as sets, or with the execution inside, the runs of a fan-out
  // just written, not yet in the statistics, looked like one, and each input of the execution read
  // every run of it.
  Select run;
  run.column(Sql::column("run", "function_id"))
      .column(Sql::column("run", "execution_id"))
      .from("logical_function_runs", "run")
      .where(eq(Sql::column("run", "id"), Sql::column("input", "logical_function_run_id")))
      .offset(0);
  Select select;
  select.column(Sql::column("run", "function_id"))
      .column(Sql::column("input", "requirement_dependency_pos"))
      .column(Sql::column("input", "requirement_version_pos"))
      .column(Sql::column("input", "requirement_input_idx"))
      .from(relations::logical_function_run_inputs.name, "input")
      .join(JoinKind::InnerLateral, run, "run", Sql::value(true))
      .where(eq(Sql::column("input", "execution_id"), Sql::value(key_sql_value(execution))))
      .where(eq(Sql::column("run", "execution_id"), Sql::column("input", "execution_id")))
      .where(any_of_array(Sql::column("run", "function_id"), key_values(functions)))
      .where(is_not_null(Sql::column("input", "requirement_input_idx")))
      .where(is_not_null(Sql::column("input", "requirement_dependency_pos")))
      // Newest input first, as the execution's inputs are read: of two inputs at one position, the
      // first counts.
      .order_by(Sql::column("input", "id"), Direction::Desc);
  return select.statement();
}

Select attempt_data_version_of_table(const objects::PhysicalFunctionRunId& attempt, const objects::TableName& table) {
  const auto& relation = runs_data_versions;
  Select select;
  select.columns(relation.columns)
      .from(relation.name)
      .where(eq(Sql::ident("physical_function_run_id"), Sql::value(key_sql_value(attempt))))
      .where(eq(Sql::ident("name"), Sql::value(key_sql_value(table))))
      .order_by(Sql::ident("triggered_on"), Direction::Desc)
      .limit(1);
  return select;
}

Select previous_data_version_with_data(Sql table, Sql at) {
  const auto& physical = runs_data_versions;
  Select bound;
  bound.column(Sql::ident("physical_table_data_version_id"));
  from_relation<objects::LogicalTableDataVersionPointerColumns>(bound)
      .where(eq(Sql::column("logical_table_data_version_pointers", "logical_table_data_version_id"),
                Sql::column("logical_table_data_versions", "id")))
      .where(eq(Sql::ident("status"), Sql::value(key_sql_value(objects::LogicalPointerStatus::Bound))))
      .order_by(Sql::ident("set_on"), Direction::Desc)
      .order_by(Sql::ident("id"), Direction::Desc)
      .limit(1);
  Select select;
  for (std::string_view column : physical.columns)
    select.column(Sql::column("physical_table_data_versions", column));
  from_relation<objects::LogicalTableDataVersionColumns>(select)
      .join(JoinKind::InnerLateral, bound, "bound", Sql::value(true))
      .join(
          JoinKind::Inner, "physical_table_data_versions",
          eq(Sql::column("physical_table_data_versions", "id"), Sql::column("bound", "physical_table_data_version_id")))
      .where(eq(Sql::column("logical_table_data_versions", "table_id"), table))
      .where(le(Sql::column("logical_table_data_versions", "triggered_on"), at))
      .where(eq(Sql::column("physical_table_data_versions", "has_data"), Sql::value(true)))
      .order_by(Sql::column("logical_table_data_versions", "triggered_on"), Direction::Desc)
      .order_by(Sql::column("logical_table_data_versions", "id"), Direction::Desc)
      .limit(1);
  return select;
}

std::vector<std::pair<std::string_view, objects::SqlValue>>
data_version_status_values(const DataVersionStatus& status) {
  return {
      {"has_data", objects::SqlValue(status.has_data)},
      {"schema_changed", objects::SqlValue(status.schema_changed)},
      {"column_count", field_sql_value(status.column_count)},
      {"row_count", field_sql_value(status.row_count)},
      {"data_bytes", field_sql_value(status.data_bytes)},
      {"schema_hash", field_sql_value(status.schema_hash)},
      {"with_data_table_data_version_id", field_sql_value(status.with_data_table_data_version_id)},
  };
}

Result<SqlStatement> write_data_version_status(const objects::PhysicalTableDataVersionId& version,
                                               const DataVersionStatus& status) {
  const std::vector<std::pair<std::string_view, objects::SqlValue>> values = data_version_status_values(status);
  Update update = update_of<objects::TableDataVersionUpdateColumns>();
  for (const auto& [column, value] : values)
    update.set(column, value);
  update.where(eq(Sql::ident("id"), Sql::value(key_sql_value(version))));
  return update.statement();
}

Result<SqlStatement> set_worker_message_status(const objects::WorkerId& worker, objects::WorkerMessageStatus status) {
  Update update = update_of<objects::WorkerMessageStatusUpdateColumns>();
  update.set("message_status", objects::to_sql_value(status))
      .where(eq(Sql::ident("id"), Sql::value(key_sql_value(worker))));
  return update.statement();
}

// ---- what a worker's request is built from -------------------------------------------------------

SqlStatement attempts_to_execute(std::span<const objects::PhysicalFunctionRunId> attempts) {
  Select select = runs_to_execute_select(attempts);
  select.order_by(Sql::column("physical_function_runs", "triggered_on"), Direction::Desc);
  return select.statement();
}

SqlStatement function_versions_with_bundle_path(std::span<const objects::FunctionVersionId> versions) {
  Select select;
  for (std::string_view column : relations::functions.columns)
    select.column(Sql::column("functions", column));
  select.column(Sql("COALESCE(") + Sql::column("bundles", "base_path") + ", " +
                    Sql::column("functions", "stage_base_path") + ")",
                "bundle_base_path");
  from_relation<objects::FunctionColumns>(select)
      .join(JoinKind::Left, "bundles", eq(Sql::column("bundles", "id"), Sql::column("functions", "bundle_id")))
      .where(in_list(Sql::column("functions", "id"), key_values(versions)));
  return select.statement();
}

SqlStatement attempt_by_id(const objects::PhysicalFunctionRunId& attempt) {
  const auto& runs = relations::physical_function_runs;
  Select select;
  select.columns(runs.columns)
      .from(runs.name)
      .where(eq(Sql::ident("id"), Sql::value(key_sql_value(attempt))))
      .order_by(Sql::ident("triggered_on"));
  return select.statement();
}

SqlStatement data_versions_of_attempts(std::span<const objects::PhysicalFunctionRunId> attempts) {
  return runs_data_versions_where("physical_function_run_id", key_values(attempts));
}

SqlStatement data_versions_of_ids(std::span<const objects::PhysicalTableDataVersionId> versions) {
  return runs_data_versions_where("id", key_values(versions));
}

SqlStatement active_dependencies_of_function_at(const objects::FunctionId& function, const objects::AtTime& at) {
  const auto& dependencies = relations::dependencies;
  Select ranked = ranked_select(dependencies, "dependency_id", "defined_on", at,
                                eq(Sql::ident("function_id"), Sql::value(key_sql_value(function))));
  Select outer;
  outer.with(ranked_name, ranked).columns(dependencies.columns);
  select_from_ranked(outer)
      .where(expr_eq_int(Sql::ident(rn_column), 1))
      .where(condition_sql(schema::dependencies_active()));
  return outer.statement();
}

SqlStatement tables_in_force_at(std::span<const objects::TableId> tables, const objects::AtTime& at) {
  static const KeyedHistory<records::TableDB> history{relations::tables, "table_id", "defined_on", "id",
                                                      Direction::Desc};
  return latest_statement(history, tables, at, std::nullopt, false);
}

SqlStatement collection_names_of(std::span<const objects::CollectionId> collections) {
  Select select;
  select.columns({"id", "name"});
  from_relation<objects::CollectionResolvedColumns>(select)
      .where(in_list(Sql::ident("id"), key_values(collections)))
      .order_by(Sql::ident("id"));
  return select.statement();
}

} // namespace qx::queries
