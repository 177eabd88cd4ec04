// The summaries the catalog keeps of its executions, transactions, function runs and workers, so that
// the lists filter and order by the values the status views compute from every run (an execution's
// status, start and end; the attempt a logical run is bound to; a worker's logical run) through an
// index instead of computing them for the whole catalog. They hold what the views compute:
// - execution_summaries, transaction_summaries: per execution or transaction, how many of its logical
//   runs are in each status, the earliest start and the latest end of its attempts, and from those the
//   status and the end the status views show;
// - function_run_summaries: per logical run, the attempt its current pointer binds and that attempt's
//   start, end, status and patch;
// - worker_summaries: per worker, the logical run of its execution and function, and its attempt's patch.
// Triggers on the tables they are read from keep them, once a statement, through its transition tables
// (on the history of the runs' pointers, whose current rows a row trigger writes, one statement each):
// the counts by the statuses each statement added and took away, the times by the new values (an earliest
// start or a latest end that a statement moved or took away is read again for its execution or
// transaction alone), the bound attempts and workers read again for the rows a statement touched (by
// their keys one at a time for a statement of few rows; for one of many, the data versions it inserts
// from its own rows, and for its pointers the columns they bind alone). They
// see every project (the bypass setting, set for their own statements only): a writer's scope may be
// another project's than the rows it changes. Rows written without triggers (replication role replica)
// are summarised by run_summaries_fill(), which the create and the upgrade run when they make the
// summaries.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "qx/database/component.hpp"
#include "qx/database/pg.hpp"
#include "qx/objects/text_case.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/schema/render.hpp"
#include "qx/schema/run_status.hpp"

#include "kept_objects.hpp"

namespace qx::schema {

namespace {

// Changed whenever a definition below changes: a catalog holding another one gets these anew.
constexpr std::string_view summaries_definition = "run summaries 11";

// The rows of a statement past which its trigger plans its statements again.
constexpr int many_rows = 64;

constexpr std::string_view summary_tables[] = {"execution_summaries", "transaction_summaries", "function_run_summaries",
                                               "worker_summaries", "table_data_version_summaries"};

// The column that counts the runs in a status.
std::string count_column(RunStatus status) {
  std::string out = "runs_";
  for (char c : objects::code(status))
    out += static_cast<char>(c - 'A' + 'a');
  return out;
}

// The counts of the rule over a summary's own columns: an execution without runs has one row in the
// views' join.
RunCounts<std::string> kept_counts() {
  return {[](RunStatuses set) {
            std::string sum;
            for (RunStatus s : set)
              sum += (sum.empty() ? "(" : " + ") + count_column(s);
            return sum + ")";
          },
          "runs", "GREATEST(runs, 1)"};
}

// Every status, each once.
std::vector<RunStatus> statuses() {
  std::vector<RunStatus> out;
  for (const auto& v : objects::enum_variants<RunStatus>())
    out.push_back(v.value);
  return out;
}

// The summary of executions or transactions: the key's column and the status rule.
struct Owner {
  std::string_view table, key, source;
  std::string (*status)(const RunCounts<std::string>&);
};
std::string kept_execution_status(const RunCounts<std::string>& n) { return execution_status(n); }
std::string kept_transaction_status(const RunCounts<std::string>& n) { return transaction_status(n); }
const Owner owners[] = {{"execution_summaries", "execution_id", "executions", kept_execution_status},
                        {"transaction_summaries", "transaction_id", "transactions", kept_transaction_status}};

std::string owner_table(const Owner& o) {
  std::string counts;
  for (RunStatus s : statuses())
    counts += fmt::format(", {} bigint NOT NULL DEFAULT 0", count_column(s));
  return fmt::format("CREATE TABLE {0} ({1} text PRIMARY KEY, project_id text NOT NULL, runs bigint NOT NULL DEFAULT "
                     "0{2}, started_on timestamptz, last_ended_on timestamptz, status text GENERATED ALWAYS AS ({3}) "
                     "STORED, ended_on timestamptz GENERATED ALWAYS AS (CASE WHEN {4} THEN last_ended_on END) STORED)",
                     o.table, o.key, counts, o.status(kept_counts()), finished(kept_counts()));
}

// The per-status counts of a relation's rows with a `sign` column, by `key`, as the columns of a summary.
std::string signed_counts(std::string_view key, std::string_view rows) {
  std::string out = fmt::format("SELECT {0} AS key, sum(sign) AS runs", key);
  for (RunStatus s : statuses())
    out += fmt::format(", sum(CASE WHEN status = '{}' THEN sign ELSE 0 END) AS {}", objects::code(s), count_column(s));
  return out + fmt::format(" FROM ({}) AS x GROUP BY 1", rows);
}

// Adds the counts of the runs that `rows` gives (with the sign of each) to each owner's summary.
std::string add_counts(const Owner& o, std::string_view rows) {
  std::string set = "runs = s.runs + d.runs", changed = "d.runs <> 0";
  for (RunStatus s : statuses()) {
    set += fmt::format(", {0} = s.{0} + d.{0}", count_column(s));
    changed += fmt::format(" OR d.{} <> 0", count_column(s));
  }
  return fmt::format("  WITH d AS MATERIALIZED ({2}) UPDATE {0} AS s SET {1} FROM d WHERE s.{3} = ANY (ARRAY(SELECT "
                     "d.key FROM d)) AND s.{3} = d.key AND ({4});\n",
                     o.table, set, signed_counts(o.key, rows), o.key, changed);
}

// Lowers each owner's earliest start and raises its latest end to those of the attempts `rows` gives.
std::string widen_times(const Owner& o, std::string_view rows) {
  return fmt::format("  WITH d AS MATERIALIZED (SELECT {1} AS key, min(started_on) AS started_on, max(ended_on) AS "
                     "ended_on FROM {2} GROUP BY 1) UPDATE {0} AS s SET started_on = LEAST(s.started_on, "
                     "d.started_on), last_ended_on = GREATEST(s.last_ended_on, d.ended_on) FROM d WHERE s.{1} = ANY "
                     "(ARRAY(SELECT d.key FROM d)) AND s.{1} = d.key AND (d.started_on < "
                     "s.started_on OR (s.started_on IS NULL AND d.started_on IS NOT NULL) OR d.ended_on > "
                     "s.last_ended_on OR (s.last_ended_on IS NULL AND d.ended_on IS NOT NULL));\n",
                     o.table, o.key, rows);
}

// Reads again the times of the owners whose earliest start or latest end was an attempt that the
// statement moved inwards, moved to another owner or took away (`new_rows` holds no row for it then).
std::string reread_times(const Owner& o, bool updated) {
  const std::string gone =
      updated ? fmt::format("n.id IS NULL OR n.{0} IS DISTINCT FROM o.{0} OR (o.started_on = k.started_on AND "
                            "n.started_on IS DISTINCT FROM o.started_on) OR (o.ended_on = k.last_ended_on AND "
                            "n.ended_on IS DISTINCT FROM o.ended_on)",
                            o.key)
              : "o.started_on = k.started_on OR o.ended_on = k.last_ended_on";
  const std::string_view joined = updated ? " LEFT JOIN new_rows AS n ON n.id = o.id" : "";
  return fmt::format(
      "  UPDATE {0} AS s SET started_on = a.started_on, last_ended_on = a.ended_on FROM (SELECT DISTINCT "
      "o.{1} AS key FROM old_rows AS o{2} JOIN {0} AS k ON k.{1} = o.{1} AND k.{1} = ANY (ARRAY(SELECT o.{1} FROM "
      "old_rows AS o)) WHERE {3}) AS stale CROSS JOIN "
      "LATERAL (SELECT min(f.started_on) AS started_on, max(f.ended_on) AS ended_on FROM "
      "physical_function_runs AS f WHERE f.{1} = stale.key) AS a WHERE s.{1} = stale.key AND s.{1} = ANY "
      "(ARRAY(SELECT o.{1} FROM old_rows AS o));\n",
      o.table, o.key, joined, gone);
}

// A logical data version's own columns and those of the physical version its current pointer binds, of
// that version's attempt and of its producing run, as the data versions' view joins them.
constexpr std::string_view data_version_columns =
    "id, project_id, table_id, triggered_on, collection_id, execution_id, transaction_id, "
    "producer_logical_function_run_id, function_param_pos, triggered_by_id, physical_table_data_version_id, name, "
    "table_version_id, function_version_id, function_version_patch_id, has_data, schema_changed, schema_hash, "
    "physical_function_run_id, started_on, ended_on, status, physical_status";

// A summary that a function reads again for the keys it is given, each row from its source row and
// those the source's columns bind, as the view the summary stands for joins them.
struct Refreshed {
  std::string_view function;
  std::string_view keys; // the function's parameter
  std::string_view summary;
  std::string_view source;
  std::string_view alias; // the source's alias in the rows
  std::string_view columns;
  std::string_view values;  // of `columns`, over the joins below
  std::string_view binding; // the rows the source's current pointer binds, joined on the source's alias
  std::string_view rest;    // the other rows the source's columns bind
  // The columns that `binding` gives, and their values: all that an insert of pointers changes.
  std::string_view bound_columns = {};
  std::string_view bound_values = {};
};

constexpr Refreshed refreshed_function_runs{
    "run_summaries_refresh_function_runs",
    "runs",
    "function_run_summaries",
    "logical_function_runs",
    "l",
    "id, project_id, physical_function_run_id, started_on, ended_on, physical_status, function_version_patch_id",
    "l.id, l.project_id, f.id, f.started_on, f.ended_on, f.status, f.function_version_patch_id",
    "LEFT JOIN LATERAL (SELECT * FROM logical_function_run_pointers_current AS c WHERE c.logical_function_run_id = "
    "l.id AND c.status = 'B' OFFSET 0) AS p ON true "
    "LEFT JOIN LATERAL (SELECT * FROM physical_function_runs AS a WHERE a.id = p.physical_function_run_id OFFSET 0) "
    "AS f ON true",
    "",
    "physical_function_run_id, started_on, ended_on, physical_status, function_version_patch_id",
    "f.id, f.started_on, f.ended_on, f.status, f.function_version_patch_id"};

constexpr Refreshed refreshed_workers{
    "run_summaries_refresh_workers",
    "workers",
    "worker_summaries",
    "workers",
    "w",
    "id, project_id, logical_function_run_id, function_version_patch_id",
    "w.id, w.project_id, l.id, f.function_version_patch_id",
    "",
    "LEFT JOIN LATERAL (SELECT * FROM functions AS v WHERE v.id = w.function_version_id OFFSET 0) AS fn ON true "
    "LEFT JOIN LATERAL (SELECT * FROM logical_function_runs AS r WHERE r.execution_id = w.execution_id AND "
    "r.function_id = fn.function_id OFFSET 0) AS l ON true "
    "LEFT JOIN LATERAL (SELECT * FROM physical_function_runs AS a WHERE a.id = w.physical_function_run_id OFFSET 0) "
    "AS f ON true"};

constexpr Refreshed refreshed_data_versions{
    "run_summaries_refresh_data_versions",
    "versions",
    "table_data_version_summaries",
    "logical_table_data_versions",
    "t",
    data_version_columns,
    "t.id, t.project_id, t.table_id, t.triggered_on, t.collection_id, t.execution_id, t.transaction_id, "
    "t.producer_logical_function_run_id, t.function_param_pos, t.triggered_by_id, v.id, v.name, v.table_version_id, "
    "v.function_version_id, v.function_version_patch_id, v.has_data, v.schema_changed, v.schema_hash, "
    "v.physical_function_run_id, f.started_on, f.ended_on, l.status, f.status",
    "LEFT JOIN LATERAL (SELECT * FROM logical_table_data_version_pointers_current AS c WHERE "
    "c.logical_table_data_version_id = t.id AND c.status = 'B' OFFSET 0) AS p ON true "
    "LEFT JOIN LATERAL (SELECT * FROM physical_table_data_versions AS x WHERE x.id = p.physical_table_data_version_id "
    "OFFSET 0) AS v ON true "
    "LEFT JOIN LATERAL (SELECT * FROM physical_function_runs AS a WHERE a.id = v.physical_function_run_id OFFSET 0) AS "
    "f ON true",
    "LEFT JOIN LATERAL (SELECT * FROM logical_function_runs AS r WHERE r.id = t.producer_logical_function_run_id "
    "OFFSET 0) AS l ON true",
    "physical_table_data_version_id, name, table_version_id, function_version_id, function_version_patch_id, "
    "has_data, schema_changed, schema_hash, physical_function_run_id, started_on, ended_on, physical_status",
    "v.id, v.name, v.table_version_id, v.function_version_id, v.function_version_patch_id, v.has_data, "
    "v.schema_changed, v.schema_hash, v.physical_function_run_id, f.started_on, f.ended_on, f.status"};

// The summary rows of the source rows `from` gives (under the source's alias).
std::string summary_rows(const Refreshed& r, std::string_view from) {
  return fmt::format("SELECT {} FROM {} {} {}", r.values, from, r.binding, r.rest);
}

// Each column of a list, formatted.
std::string each_column(std::string_view columns, std::string_view pattern) {
  std::string out;
  for (std::size_t at = 0; at < columns.size();) {
    const std::size_t comma = std::min(columns.find(", ", at), columns.size());
    out += fmt::format(fmt::runtime(pattern), columns.substr(at, comma - at), out.empty() ? "" : ", ");
    at = comma + 2;
  }
  return out;
}

// Writes the summaries of the source rows `from` gives where they changed.
std::string upsert(const Refreshed& r, std::string_view from) {
  std::string_view others = r.columns;
  others.remove_prefix(std::string_view("id, ").size());
  return fmt::format("  INSERT INTO {0} AS s ({1}) {2} ON CONFLICT (id) DO UPDATE SET {3} WHERE ({4}) IS DISTINCT "
                     "FROM ({5});\n",
                     r.summary, r.columns, summary_rows(r, from), each_column(others, "{1}{0} = EXCLUDED.{0}"),
                     each_column(others, "{1}s.{0}"), each_column(others, "{1}EXCLUDED.{0}"));
}

// The function that drops the summaries of the keys whose source row is gone and writes those of the
// others where they changed, each source row looked up by its key.
std::string refresh_function(const Refreshed& r) {
  const std::string keyed = fmt::format(
      "(SELECT DISTINCT unnest({0}) AS id) AS k CROSS JOIN LATERAL (SELECT * FROM {1} AS y WHERE y.id = k.id OFFSET "
      "0) AS {2}",
      r.keys, r.source, r.alias);
  return fmt::format("CREATE OR REPLACE FUNCTION {0}({1} text[]) RETURNS void LANGUAGE plpgsql SET enable_hashjoin = "
                     "off SET enable_mergejoin = off AS $$\nBEGIN\n  IF cardinality({1}) = 0 THEN\n    RETURN;\n  END "
                     "IF;\n  DELETE FROM {2} AS s WHERE s.id = ANY ({1}) AND NOT EXISTS (SELECT 1 FROM {3} AS y WHERE "
                     "y.id = s.id);\n{4}END $$",
                     r.function, r.keys, r.summary, r.source, upsert(r, keyed));
}

// For a statement of many pointers, whose source rows all stay: the columns their current pointers bind,
// read again for the keys (a relation of one column, `id`) alone and written where they changed, and the
// whole summary of a key that has none yet.
std::string rebind(const Refreshed& r, std::string_view keys) {
  return fmt::format(
      "  UPDATE {0} AS s SET ({1}) = ROW({2}) FROM (SELECT {3}.id, {4} FROM ({5}) AS {3} {6}) AS b (key, {1}) WHERE "
      "s.id = b.key AND ({7}) IS DISTINCT FROM ({2});\n{8}",
      r.summary, r.bound_columns, each_column(r.bound_columns, "{1}b.{0}"), r.alias, r.bound_values, keys, r.binding,
      each_column(r.bound_columns, "{1}s.{0}"),
      upsert(r, fmt::format("(SELECT k.id FROM ({0}) AS k WHERE NOT EXISTS (SELECT FROM {1} AS x WHERE x.id = k.id)) "
                            "AS k JOIN {2} AS {3} ON {3}.id = k.id",
                            keys, r.summary, r.source, r.alias)));
}

// The data versions a statement's rows name, read again.
std::string refresh_versions_of(std::string_view ids) {
  return fmt::format("  PERFORM run_summaries_refresh_data_versions(ARRAY({}));\n", ids);
}
// The data versions whose current pointer binds one of the physical versions.
std::string versions_of_physical(std::string_view physical) {
  return fmt::format("SELECT p.logical_table_data_version_id FROM logical_table_data_version_pointers_current AS p "
                     "WHERE p.physical_table_data_version_id = ANY (ARRAY({}))",
                     physical);
}

// The runs bound to the attempts a relation holds, and the workers of those attempts.
std::string refresh_of_attempts(std::string_view attempts) {
  return fmt::format("  PERFORM run_summaries_refresh_function_runs(ARRAY(SELECT p.logical_function_run_id FROM "
                     "logical_function_run_pointers_current AS p WHERE p.physical_function_run_id = ANY (ARRAY(SELECT "
                     "a.id FROM {0} AS a))));\n"
                     "  PERFORM run_summaries_refresh_workers(ARRAY(SELECT w.id FROM workers AS w WHERE "
                     "w.physical_function_run_id = ANY (ARRAY(SELECT a.id FROM {0} AS a))));\n",
                     attempts);
}

// The workers of the executions of the runs a relation holds.
std::string refresh_workers_of_runs(std::string_view runs) {
  return fmt::format("  PERFORM run_summaries_refresh_workers(ARRAY(SELECT w.id FROM workers AS w WHERE w.execution_id "
                     "= ANY (ARRAY(SELECT DISTINCT r.execution_id FROM {} AS r))));\n",
                     runs);
}

// The body of each trigger, as its statements; `new_rows` and `old_rows` are its transition tables.
std::string owner_rows(const Owner& o, std::string_view op) {
  if (op == "INSERT")
    return fmt::format("  INSERT INTO {} ({}, project_id) SELECT n.id, n.project_id FROM new_rows AS n ON CONFLICT DO "
                       "NOTHING;\n",
                       o.table, o.key);
  if (op == "UPDATE")
    return fmt::format("  UPDATE {0} AS s SET project_id = n.project_id FROM new_rows AS n WHERE s.{1} = ANY "
                       "(ARRAY(SELECT n.id FROM new_rows AS n)) AND s.{1} = n.id AND "
                       "s.project_id IS DISTINCT FROM n.project_id;\n",
                       o.table, o.key);
  return fmt::format("  DELETE FROM {0} AS s WHERE s.{1} = ANY (ARRAY(SELECT o.id FROM old_rows AS o));\n", o.table,
                     o.key);
}

std::string runs_body(std::string_view op, bool) {
  std::string out;
  if (op == "INSERT") {
    for (const Owner& o : owners)
      out += add_counts(o, "SELECT execution_id, transaction_id, status, 1 AS sign FROM new_rows");
    // A new run has no pointer yet: its pointers refer to it.
    out += "  INSERT INTO function_run_summaries (id, project_id) SELECT n.id, n.project_id FROM new_rows AS n ON "
           "CONFLICT DO NOTHING;\n";
    return out + refresh_workers_of_runs("new_rows");
  }
  if (op == "UPDATE") {
    for (const Owner& o : owners)
      out += add_counts(o, "SELECT execution_id, transaction_id, status, 1 AS sign FROM new_rows UNION ALL SELECT "
                           "execution_id, transaction_id, status, -1 FROM old_rows");
    out += "  UPDATE function_run_summaries AS s SET project_id = n.project_id FROM new_rows AS n WHERE s.id = ANY "
           "(ARRAY(SELECT n.id FROM new_rows AS n)) AND s.id = n.id AND "
           "s.project_id IS DISTINCT FROM n.project_id;\n";
    // The versions a run made show its status.
    out += "  UPDATE table_data_version_summaries AS s SET status = n.status FROM new_rows AS n JOIN old_rows AS o ON "
           "o.id = n.id WHERE s.producer_logical_function_run_id = ANY (ARRAY(SELECT n.id FROM new_rows AS n)) AND "
           "s.producer_logical_function_run_id = n.id AND n.status IS DISTINCT FROM o.status AND s.status IS "
           "DISTINCT FROM n.status;\n";
    // A worker's run is its execution's run of its function: those of the old and the new execution of a
    // run that moved.
    return out + refresh_workers_of_runs("(SELECT unnest(ARRAY[n.execution_id, o.execution_id]) AS execution_id FROM "
                                         "new_rows AS n JOIN old_rows AS o ON o.id = n.id WHERE (n.execution_id, "
                                         "n.function_id) IS DISTINCT FROM (o.execution_id, o.function_id))");
  }
  for (const Owner& o : owners)
    out += add_counts(o, "SELECT execution_id, transaction_id, status, -1 AS sign FROM old_rows");
  out += "  DELETE FROM function_run_summaries AS s WHERE s.id = ANY (ARRAY(SELECT o.id FROM old_rows AS o));\n";
  return out + refresh_workers_of_runs("old_rows");
}

std::string attempts_body(std::string_view op, bool) {
  std::string out;
  for (const Owner& o : owners) {
    if (op != "DELETE")
      out += widen_times(o, "new_rows");
    if (op != "INSERT")
      out += reread_times(o, op == "UPDATE");
  }
  const std::string_view attempts = op == "INSERT"   ? "new_rows"
                                    : op == "UPDATE" ? "(SELECT id FROM new_rows UNION SELECT id FROM old_rows)"
                                                     : "old_rows";
  // The physical versions the attempts wrote show their times and status.
  out += refresh_versions_of(versions_of_physical(fmt::format(
      "SELECT w.id FROM physical_table_data_versions AS w WHERE w.physical_function_run_id = ANY (ARRAY(SELECT a.id "
      "FROM {} AS a))",
      attempts)));
  return out + refresh_of_attempts(attempts);
}

std::string pointers_body(std::string_view op, bool many) {
  if (many)
    return rebind(refreshed_function_runs, "SELECT DISTINCT logical_function_run_id AS id FROM new_rows");
  const std::string_view rows = op == "INSERT"   ? "SELECT logical_function_run_id FROM new_rows"
                                : op == "UPDATE" ? "SELECT logical_function_run_id FROM new_rows UNION SELECT "
                                                   "logical_function_run_id FROM old_rows"
                                                 : "SELECT logical_function_run_id FROM old_rows";
  return fmt::format("  PERFORM run_summaries_refresh_function_runs(ARRAY({}));\n", rows);
}

std::string data_versions_body(std::string_view op, bool many) {
  // New versions have no summaries to drop, and their rows are at hand.
  if (many && op == "INSERT")
    return upsert(refreshed_data_versions, "new_rows AS t");
  return refresh_versions_of(op == "INSERT"   ? "SELECT id FROM new_rows"
                             : op == "UPDATE" ? "SELECT id FROM new_rows UNION SELECT id FROM old_rows"
                                              : "SELECT id FROM old_rows");
}

std::string data_version_pointers_body(std::string_view, bool many) {
  if (many)
    return rebind(refreshed_data_versions, "SELECT DISTINCT logical_table_data_version_id AS id FROM new_rows");
  return refresh_versions_of("SELECT logical_table_data_version_id FROM new_rows");
}

std::string physical_versions_body(std::string_view op, bool) {
  return refresh_versions_of(versions_of_physical(op == "INSERT"   ? "SELECT id FROM new_rows"
                                                  : op == "UPDATE" ? "SELECT id FROM new_rows UNION SELECT id FROM "
                                                                     "old_rows"
                                                                   : "SELECT id FROM old_rows"));
}

std::string workers_body(std::string_view op, bool) {
  const std::string_view rows = op == "INSERT" ? "SELECT id FROM new_rows"
                                : op == "UPDATE"
                                    ? "SELECT n.id FROM new_rows AS n LEFT JOIN old_rows AS o ON o.id = n.id WHERE "
                                      "(n.execution_id, n.function_version_id, n.physical_function_run_id, "
                                      "n.project_id) IS DISTINCT FROM (o.execution_id, o.function_version_id, "
                                      "o.physical_function_run_id, o.project_id) UNION SELECT o.id FROM old_rows AS o "
                                      "WHERE NOT EXISTS (SELECT 1 FROM new_rows AS n WHERE n.id = o.id)"
                                    : "SELECT id FROM old_rows";
  return fmt::format("  PERFORM run_summaries_refresh_workers(ARRAY({}));\n", rows);
}

struct Watched {
  std::string_view name, table;
  // Its statements, those for a statement of many rows or of few.
  std::string (*body)(std::string_view op, bool many);
  bool insert_only = false;
};
std::string executions_body(std::string_view op, bool) { return owner_rows(owners[0], op); }
std::string transactions_body(std::string_view op, bool) { return owner_rows(owners[1], op); }
const Watched watched[] = {
    {"executions", "executions", executions_body},
    {"transactions", "transactions", transactions_body},
    {"runs", "logical_function_runs", runs_body},
    {"attempts", "physical_function_runs", attempts_body},
    // The history, whose insert sets each run's current pointer (a row trigger), once
    // a statement; it is never updated or deleted from.
    {"pointers", "logical_function_run_pointers", pointers_body, true},
    {"workers", "workers", workers_body},
    {"data_versions", "logical_table_data_versions", data_versions_body},
    // As the runs' pointers.
    {"data_version_pointers", "logical_table_data_version_pointers", data_version_pointers_body, true},
    {"physical_versions", "physical_table_data_versions", physical_versions_body}};
constexpr std::string_view operations[] = {"INSERT", "UPDATE", "DELETE"};

// The columns of a watched table whose change an update's statements look at: an update of none of them
// (a report's message status, a dispatch's time) changes no summary.
std::string_view watched_columns(std::string_view table) {
  if (table == "logical_function_runs")
    return "execution_id, transaction_id, function_id, status, project_id";
  if (table == "physical_function_runs")
    return "execution_id, transaction_id, started_on, ended_on, status, function_version_patch_id, project_id";
  if (table == "physical_table_data_versions")
    return "name, table_version_id, function_version_id, function_version_patch_id, has_data, schema_changed, "
           "schema_hash, physical_function_run_id";
  return {};
}

// The statements of a trigger's body, each planned for the rows at hand when it runs. A statement of
// the body names no variable, so its one kept plan is made for the transition tables of its first call:
// one made for a row joins the rows of a large statement with one another row by row (a fan-out's
// commit of 8,000 runs took minutes).
std::string planned_each_time(std::string_view body) {
  std::string out;
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t end = std::min(body.find(";\n", at), body.size());
    std::string_view statement = body.substr(at, end - at);
    while (statement.starts_with(' '))
      statement.remove_prefix(1);
    if (statement.starts_with("PERFORM "))
      out += fmt::format("    EXECUTE $q$SELECT {}$q$;\n", statement.substr(8));
    else
      out += fmt::format("    EXECUTE $q${}$q$;\n", statement);
    at = end + 2;
  }
  return out;
}

// A trigger's function: its statements with every project in sight, with the catalog owner's rights
// (what they read is the catalog's, whatever the writer may read itself), each read by an index (a plan
// kept from while the tables were small would scan them) on the one plan kept for it, or planned again
// for a statement of many rows; an update that changed none of the watched columns ends it at once.
std::string trigger_function(std::string_view name, std::string_view table, std::string_view op,
                             const std::string& many, const std::string& few) {
  std::string unchanged;
  if (const std::string_view columns = watched_columns(table); op == "UPDATE" && !columns.empty()) {
    std::string n, o;
    for (std::size_t at = 0; at < columns.size();) {
      const std::size_t comma = std::min(columns.find(", ", at), columns.size());
      const std::string_view column = columns.substr(at, comma - at);
      n += fmt::format("{}n.{}", n.empty() ? "" : ", ", column);
      o += fmt::format("{}o.{}", o.empty() ? "" : ", ", column);
      at = comma + 2;
    }
    unchanged = fmt::format("  IF NOT EXISTS (SELECT FROM new_rows AS n FULL JOIN old_rows AS o ON o.id = n.id WHERE "
                            "n.id IS NULL OR o.id IS NULL OR ({}) IS DISTINCT FROM ({})) THEN\n    RETURN NULL;\n"
                            "  END IF;\n",
                            n, o);
  }
  return fmt::format("CREATE OR REPLACE FUNCTION {}_fn() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER SET "
                     "search_path FROM CURRENT SET jit = off SET enable_seqscan = off SET plan_cache_mode = "
                     "force_generic_plan AS $$\n"
                     "DECLARE\n  saved text := current_setting('app.bypass_rls', true);\nBEGIN\n{}"
                     "  PERFORM set_config('app.bypass_rls', 'on', true);\n"
                     "  IF (SELECT count(*) FROM {}) > {} THEN\n{}  ELSE\n{}  END IF;\n"
                     "  PERFORM set_config('app.bypass_rls', COALESCE(saved, ''), true);\n  RETURN NULL;\nEND $$",
                     name, unchanged, op == "DELETE" ? "old_rows" : "new_rows", many_rows, planned_each_time(many),
                     few);
}

std::string referencing(std::string_view op) {
  if (op == "INSERT")
    return "REFERENCING NEW TABLE AS new_rows";
  if (op == "UPDATE")
    return "REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows";
  return "REFERENCING OLD TABLE AS old_rows";
}

// The summaries of every row the catalog holds, from the tables they are read from.
std::string fill_function() {
  std::string body = "  TRUNCATE execution_summaries, transaction_summaries, function_run_summaries, worker_summaries, "
                     "table_data_version_summaries;\n";
  for (const Owner& o : owners) {
    std::string columns = "runs", counts = "count(status) AS runs", values = "COALESCE(c.runs, 0)";
    for (RunStatus s : statuses()) {
      columns += ", " + count_column(s);
      counts += fmt::format(", count(*) FILTER (WHERE status = '{}') AS {}", objects::code(s), count_column(s));
      values += fmt::format(", COALESCE(c.{}, 0)", count_column(s));
    }
    body +=
        fmt::format("  INSERT INTO {0} ({1}, project_id, {2}, started_on, last_ended_on) SELECT t.id, t.project_id, "
                    "{3}, a.started_on, a.ended_on FROM {4} AS t LEFT JOIN (SELECT {1}, {5} FROM "
                    "logical_function_runs GROUP BY 1) AS c ON c.{1} = t.id LEFT JOIN (SELECT {1}, min(started_on) "
                    "AS started_on, max(ended_on) AS ended_on FROM physical_function_runs GROUP BY 1) AS a ON "
                    "a.{1} = t.id;\n",
                    o.table, o.key, columns, values, o.source, counts);
  }
  body += "  INSERT INTO function_run_summaries (id, project_id, physical_function_run_id, started_on, ended_on, "
          "physical_status, function_version_patch_id) SELECT l.id, l.project_id, f.id, f.started_on, f.ended_on, "
          "f.status, f.function_version_patch_id FROM logical_function_runs AS l LEFT JOIN "
          "logical_function_run_pointers_current AS p ON p.logical_function_run_id = l.id AND p.status = 'B' LEFT "
          "JOIN physical_function_runs AS f ON f.id = p.physical_function_run_id;\n";
  body +=
      "  INSERT INTO worker_summaries (id, project_id, logical_function_run_id, function_version_patch_id) SELECT "
      "w.id, w.project_id, l.id, f.function_version_patch_id FROM workers AS w LEFT JOIN functions AS fn ON fn.id "
      "= w.function_version_id LEFT JOIN logical_function_runs AS l ON l.execution_id = w.execution_id AND "
      "l.function_id = fn.function_id LEFT JOIN physical_function_runs AS f ON f.id = w.physical_function_run_id;\n";
  body += fmt::format("  INSERT INTO table_data_version_summaries ({}) {};\n", data_version_columns,
                      summary_rows(refreshed_data_versions, "logical_table_data_versions AS t"));
  return fmt::format(
      "CREATE OR REPLACE FUNCTION run_summaries_fill() RETURNS void LANGUAGE plpgsql SET jit = off AS $$\n"
      "DECLARE\n  saved text := current_setting('app.bypass_rls', true);\nBEGIN\n"
      "  PERFORM set_config('app.bypass_rls', 'on', true);\n{}"
      "  PERFORM set_config('app.bypass_rls', COALESCE(saved, ''), true);\nEND $$",
      body);
}

database::Statements summaries_objects() {
  database::Statements out;
  for (std::string_view t : summary_tables)
    out.push_back(fmt::format("DROP TABLE IF EXISTS {} CASCADE", t));
  for (const Owner& o : owners) {
    out.push_back(owner_table(o));
    // The lists' orders and filters by status, start and end, each with the key as its tie-break.
    for (std::string_view c : {"status", "started_on", "ended_on"})
      out.push_back(fmt::format("CREATE INDEX {0}___{1}__{2}___idx ON {0} ({1}, {2})", o.table, c, o.key));
  }
  out.push_back("CREATE TABLE function_run_summaries (id text PRIMARY KEY, project_id text NOT NULL, "
                "physical_function_run_id text, started_on timestamptz, ended_on timestamptz, physical_status text, "
                "function_version_patch_id text)");
  for (std::string_view c :
       {"physical_function_run_id", "started_on", "ended_on", "physical_status", "function_version_patch_id"})
    out.push_back(
        fmt::format("CREATE INDEX function_run_summaries___{0}__id___idx ON function_run_summaries ({0}, id)", c));
  out.push_back("CREATE TABLE worker_summaries (id text PRIMARY KEY, project_id text NOT NULL, logical_function_run_id "
                "text, function_version_patch_id text)");
  for (std::string_view c : {"logical_function_run_id", "function_version_patch_id"})
    out.push_back(fmt::format("CREATE INDEX worker_summaries___{0}__id___idx ON worker_summaries ({0}, id)", c));
  out.push_back("CREATE TABLE table_data_version_summaries (id text PRIMARY KEY, project_id text NOT NULL, table_id "
                "text NOT NULL, triggered_on timestamptz NOT NULL, collection_id text NOT NULL, execution_id text NOT "
                "NULL, transaction_id text NOT NULL, producer_logical_function_run_id text, function_param_pos "
                "integer, triggered_by_id text NOT NULL, physical_table_data_version_id text, name text, "
                "table_version_id text, function_version_id text, function_version_patch_id text, has_data boolean, "
                "schema_changed boolean, schema_hash text, physical_function_run_id text, started_on timestamptz, "
                "ended_on timestamptz, status text, physical_status text)");
  // The versions of a run, whose status they show.
  out.push_back("CREATE INDEX table_data_version_summaries___producer_logical_function_run_id___idx ON "
                "table_data_version_summaries (producer_logical_function_run_id)");
  // A table's versions, which its list reads, newest first.
  out.push_back("CREATE INDEX table_data_version_summaries___table_id__triggered_on__id___idx ON "
                "table_data_version_summaries (table_id, triggered_on, id)");
  for (std::string_view t : summary_tables)
    for (std::string& s : render_rls(t))
      out.push_back(std::move(s));
  for (const Refreshed* r : {&refreshed_function_runs, &refreshed_workers, &refreshed_data_versions})
    out.push_back(refresh_function(*r));
  out.push_back(fill_function());
  for (const Watched& w : watched)
    for (std::string_view op : w.insert_only ? std::span(operations).first(1) : std::span(operations)) {
      const std::string name = fmt::format("run_summaries_of_{}_{}", w.name, objects::unicode_lower(op));
      out.push_back(trigger_function(name, w.table, op, w.body(op, true), w.body(op, false)));
      out.push_back(fmt::format("CREATE TRIGGER {0} AFTER {1} ON {2} {3} FOR EACH STATEMENT EXECUTE FUNCTION {0}_fn()",
                                name, op, w.table, referencing(op)));
    }
  out.emplace_back("SELECT run_summaries_fill()");
  out.push_back(fmt::format("COMMENT ON TABLE execution_summaries IS '{}'", summaries_definition));
  return out;
}

} // namespace

std::string kept_status_counts(std::string_view alias) {
  std::string values;
  for (RunStatus s : statuses())
    values +=
        fmt::format("{}('{}', \"{}\".\"{}\")", values.empty() ? "" : ", ", objects::code(s), alias, count_column(s));
  return "(SELECT COALESCE(jsonb_object_agg(\"counted\".\"code\", \"counted\".\"runs\"), '{}'::jsonb) FROM (VALUES " +
         values + ") AS \"counted\" (\"code\", \"runs\") WHERE \"counted\".\"runs\" <> 0)";
}

boost::asio::awaitable<database::PgResultOf<bool>> ensure_run_summaries(database::PgConnection& tx) {
  QX_CO_TRY(const bool held, co_await holds_definition(tx, "execution_summaries", summaries_definition));
  if (held)
    co_return false;
  // The triggers of an earlier definition go first: this one's may watch other tables.
  QX_CO_TRY(database::Statements statements, co_await trigger_drops(tx, "run\\_summaries\\_"));
  const database::Statements objects = summaries_objects();
  statements.insert(statements.end(), objects.begin(), objects.end());
  QX_CO_CHECK(co_await database::run_statements(tx, statements));
  spdlog::info("Run summaries made definition=\"{}\"", summaries_definition);
  co_return true;
}

} // namespace qx::schema
