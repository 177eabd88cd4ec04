// The metrics' change counts and the answers kept beside them (queries' kept_metrics): for every bucket
// of run ends (each grain's), how often the catalog changed something that the bucket's metrics answer
// reads, once the bucket had closed. An answer of a closed bucket that was kept with its count is still
// the answer while the count is unchanged. The counts are kept by triggers on the catalog tables the
// answers come from; a change to a bucket that is still open when the changing transaction began counts
// nothing (answers are kept only for buckets closed a day before, and before the start of every
// transaction still writing).
// The triggers count conservatively: every attempt ever named by a pointer of a changed run; the producer
// and every reader of a changed version. Deleting a collection or project (or taking its deletion back)
// changes which runs and versions count: the trigger only notes it (metrics_pending_deletions), and the
// buckets it changes are counted later on a read of its runs (queries' count_deletions), which would
// hold the writer for as long as the object has runs; until then no kept answer holds. Removing the
// row itself counts one change of every bucket (the row of grain -1). A rename counts nothing, as a
// kept answer takes the names of the moment it is read (queries' kept_rows); nor does a group's deletion,
// which the catalog allows only for a group that no collection, transaction, run or version names. The
// triggers of a version or an input see every project (the bypass setting, set for their own statement
// only): what reads a version may lie in another project. A run's own pointers and attempts lie in its
// project, which the writer's scope sees.

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "qx/database/component.hpp"
#include "qx/database/pg.hpp"
#include "qx/records/metrics_window.hpp"
#include "qx/schema/catalog.hpp"

#include "kept_objects.hpp"

namespace qx::schema {

namespace {

// Changed whenever a definition below changes: a catalog holding another one gets these anew.
constexpr std::string_view changes_definition = "metrics changes 10";

const database::Statements& changes_objects() {
  static const database::Statements statements = {
      R"sql(CREATE TABLE IF NOT EXISTS metrics_bucket_changes (
  grain smallint NOT NULL, bucket_ms bigint NOT NULL, changes bigint NOT NULL, PRIMARY KEY (grain, bucket_ms)))sql",
      // The answers kept: per scope (a project's id, or '' for every project), grain, dimension and bucket,
      // the bucket's change counts when it was read (its own and every bucket's) and its rows, every status.
      R"sql(CREATE TABLE IF NOT EXISTS metrics_bucket_answers (
  scope text NOT NULL, grain smallint NOT NULL, by_group boolean NOT NULL, bucket_ms bigint NOT NULL,
  changes bigint NOT NULL, everything bigint NOT NULL, PRIMARY KEY (scope, grain, by_group, bucket_ms)))sql",
      R"sql(CREATE TABLE IF NOT EXISTS metrics_bucket_rows (
  scope text NOT NULL, grain smallint NOT NULL, by_group boolean NOT NULL, part bigint NOT NULL, bucket bigint NOT NULL,
  project_id text, project_name text, kind text, collection_id text, collection_name text, group_id text,
  group_name text, status text, fn_runs bigint, transactions bigint, table_versions_out bigint,
  logical_tables_out bigint, row_count_out bigint, data_bytes_out bigint, table_versions_in bigint,
  row_count_in bigint, data_bytes_in bigint, source_kind text, source text, source_name text, target_kind text,
  target text, target_name text, tables bigint, logical_tables bigint, row_count bigint, data_bytes bigint,
  table_id text, source_project_id text))sql",
      R"sql(ALTER TABLE metrics_bucket_rows ADD COLUMN IF NOT EXISTS source_project_id text)sql",
      R"sql(CREATE INDEX IF NOT EXISTS metrics_bucket_rows___scope__grain__by_group__bucket___idx
  ON metrics_bucket_rows (scope, grain, by_group, bucket))sql",
      // The deletions of collections and projects whose changes are not counted yet, each with how often
      // it was noted: a count of its changes stands only if no other was noted since its read. Every scope
      // reads all of them (no row-level security): each stops every kept answer from holding.
      R"sql(CREATE TABLE IF NOT EXISTS metrics_pending_deletions (
  kind text NOT NULL, object_id text NOT NULL, marks bigint NOT NULL, PRIMARY KEY (kind, object_id)))sql",
      R"sql(ALTER TABLE metrics_bucket_answers ENABLE ROW LEVEL SECURITY)sql",
      R"sql(ALTER TABLE metrics_bucket_answers FORCE ROW LEVEL SECURITY)sql",
      R"sql(ALTER TABLE metrics_bucket_rows ENABLE ROW LEVEL SECURITY)sql",
      R"sql(ALTER TABLE metrics_bucket_rows FORCE ROW LEVEL SECURITY)sql",
      R"sql(DROP POLICY IF EXISTS metrics_scope ON metrics_bucket_answers)sql",
      R"sql(CREATE POLICY metrics_scope ON metrics_bucket_answers USING (current_setting('app.bypass_rls', true) = 'on' OR scope = current_setting('app.project_id', true)))sql",
      R"sql(DROP POLICY IF EXISTS metrics_scope ON metrics_bucket_rows)sql",
      R"sql(CREATE POLICY metrics_scope ON metrics_bucket_rows USING (current_setting('app.bypass_rls', true) = 'on' OR scope = current_setting('app.project_id', true)))sql",
      // A new definition may answer otherwise: what was kept goes.
      R"sql(TRUNCATE metrics_bucket_rows, metrics_bucket_answers)sql",
      R"sql(CREATE INDEX IF NOT EXISTS metrics_ltdv_pointers_current___physical_table_data_version_id___idx
  ON logical_table_data_version_pointers_current (physical_table_data_version_id))sql",
      // Each grain's bucket of an attempt that ended in the given buckets, where it had closed when the
      // transaction began.
      R"sql(CREATE OR REPLACE FUNCTION metrics_closed_buckets(hour_ms bigint, day_ms bigint, week_ms bigint, month_ms bigint)
  RETURNS TABLE (grain smallint, bucket_ms bigint) LANGUAGE sql STABLE AS $$
  SELECT g.grain, g.bucket_ms
  FROM (VALUES (0::smallint, hour_ms, hour_ms + 3600000), (1::smallint, day_ms, day_ms + 86400000),
               (2::smallint, week_ms, week_ms + 604800000),
               (3::smallint, month_ms, (extract(epoch FROM (to_timestamp(month_ms / 1000.0) AT TIME ZONE 'UTC'
                                                            + interval '1 month') AT TIME ZONE 'UTC') * 1000)::bigint))
    AS g (grain, bucket_ms, ends_ms)
  WHERE hour_ms + 3600000 <= extract(epoch FROM now()) * 1000 AND g.bucket_ms IS NOT NULL
    AND g.ends_ms <= extract(epoch FROM now()) * 1000
$$)sql",
      // An attempt's end or its buckets moved: both ends count, the old and the new.
      R"sql(CREATE OR REPLACE FUNCTION metrics_changes_of_attempts_fn() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO metrics_bucket_changes (grain, bucket_ms, changes)
  SELECT b.grain, b.bucket_ms, 1
  FROM (VALUES (OLD.ended_on_hour_ms, OLD.ended_on_day_ms, OLD.ended_on_week_ms, OLD.ended_on_month_ms),
               (NEW.ended_on_hour_ms, NEW.ended_on_day_ms, NEW.ended_on_week_ms, NEW.ended_on_month_ms)) AS e (h, d, w, m)
  CROSS JOIN LATERAL metrics_closed_buckets(e.h, e.d, e.w, e.m) AS b
  GROUP BY 1, 2
  ON CONFLICT (grain, bucket_ms) DO UPDATE SET changes = metrics_bucket_changes.changes + 1;
  RETURN NULL;
END $$)sql",
      // An earlier definition's function, which the one below replaces.
      R"sql(DROP FUNCTION IF EXISTS metrics_changes_of_names_fn())sql",
      // A collection or project deleted, or its deletion taken back (the kind is the trigger's argument).
      R"sql(CREATE OR REPLACE FUNCTION metrics_pending_deletion_fn() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO metrics_pending_deletions (kind, object_id, marks) VALUES (TG_ARGV[0], NEW.id, 1)
  ON CONFLICT (kind, object_id) DO UPDATE SET marks = metrics_pending_deletions.marks + 1;
  RETURN NULL;
END $$)sql",
      // A collection's or project's row removed: every bucket's answer may count its runs or versions.
      R"sql(CREATE OR REPLACE FUNCTION metrics_changes_of_deletions_fn() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO metrics_bucket_changes (grain, bucket_ms, changes) VALUES (-1, 0, 1)
  ON CONFLICT (grain, bucket_ms) DO UPDATE SET changes = metrics_bucket_changes.changes + 1;
  RETURN NULL;
END $$)sql",
  };
  return statements;
}

// The runs whose answers a statement of a watched table may change, by the rows it changed (its
// transition tables new_rows and old_rows): each changes the buckets of every attempt a pointer of theirs
// ever named. `every_project`: the runs may lie in other projects than the changed rows (what reads a
// version, or made one), which the function's statement then sees.
struct RunsOfChange {
  std::string_view function, runs;
  bool every_project;
};
constexpr std::string_view versions_runs = // the producers and readers of the versions `changed`
    "SELECT v.producer_logical_function_run_id FROM logical_table_data_versions AS v WHERE v.id = ANY (ARRAY(SELECT "
    "id FROM changed)) UNION SELECT i.logical_function_run_id FROM logical_function_run_inputs AS i WHERE "
    "i.requirement_logical_table_data_version_id = ANY (ARRAY(SELECT id FROM changed))";
const RunsOfChange runs_of_changes[] = {
    {"metrics_changes_of_run_pointers", "SELECT n.logical_function_run_id FROM new_rows AS n", false},
    // A run's row (a row trigger: a report changes one run, whose transition tables would cost more than
    // the row's own call).
    {"metrics_changes_of_runs", "SELECT NEW.id", false},
    // A run's inputs: the run itself, and the producers of what it reads (whether anyone reads a version).
    {"metrics_changes_of_inputs_insert",
     "SELECT n.logical_function_run_id FROM new_rows AS n UNION SELECT v.producer_logical_function_run_id FROM "
     "logical_table_data_versions AS v WHERE v.id = ANY (ARRAY(SELECT n.requirement_logical_table_data_version_id "
     "FROM new_rows AS n))",
     true},
    {"metrics_changes_of_inputs_update",
     "SELECT x.logical_function_run_id FROM (SELECT * FROM new_rows UNION ALL SELECT * FROM old_rows) AS x UNION "
     "SELECT v.producer_logical_function_run_id FROM logical_table_data_versions AS v WHERE v.id = ANY (ARRAY(SELECT "
     "x.requirement_logical_table_data_version_id FROM (SELECT * FROM new_rows UNION ALL SELECT * FROM old_rows) AS "
     "x))",
     true},
    {"metrics_changes_of_inputs_delete",
     "SELECT o.logical_function_run_id FROM old_rows AS o UNION SELECT v.producer_logical_function_run_id FROM "
     "logical_table_data_versions AS v WHERE v.id = ANY (ARRAY(SELECT o.requirement_logical_table_data_version_id "
     "FROM old_rows AS o))",
     true},
    {"metrics_changes_of_versions_insert", "", true},
    {"metrics_changes_of_versions_update", "", true},
    {"metrics_changes_of_versions_delete", "", true},
    {"metrics_changes_of_version_pointers", "", true},
    {"metrics_changes_of_data_versions", "", true},
};

// The versions each version trigger names `changed`.
std::string_view changed_versions(std::string_view function) {
  if (function == "metrics_changes_of_versions_insert")
    return "SELECT n.id FROM new_rows AS n";
  if (function == "metrics_changes_of_versions_update")
    return "SELECT n.id FROM new_rows AS n UNION SELECT o.id FROM old_rows AS o";
  if (function == "metrics_changes_of_versions_delete")
    return "SELECT o.id FROM old_rows AS o";
  if (function == "metrics_changes_of_version_pointers")
    return "SELECT n.logical_table_data_version_id AS id FROM new_rows AS n";
  // A physical version's size or data: the logical versions whose current pointer names it.
  return "SELECT p.logical_table_data_version_id AS id FROM logical_table_data_version_pointers_current AS p WHERE "
         "p.physical_table_data_version_id = ANY (ARRAY(SELECT n.id FROM new_rows AS n JOIN old_rows AS o ON o.id = "
         "n.id WHERE (n.row_count, n.data_bytes, n.has_data) IS DISTINCT FROM (o.row_count, o.data_bytes, "
         "o.has_data)))";
}

// The ended statuses of a run as the catalog writes them, listed for a statement.
std::string ended_statuses() {
  std::string out;
  for (const objects::LogicalFunctionRunStatus status : records::ended_statuses)
    out += fmt::format("{}'{}'", out.empty() ? "" : ", ", objects::code(status));
  return out;
}

// One statement a trigger: counts one more change of each closed bucket of the attempts of its runs. Its
// reads are by key whatever a young catalog's statistics say (a plan kept for the connection from them
// would scan).
database::Statements changes_functions() {
  database::Statements out;
  for (const RunsOfChange& c : runs_of_changes) {
    const std::string runs = c.runs.empty()
                                 ? fmt::format("WITH changed AS ({}) {}", changed_versions(c.function), versions_runs)
                                 : std::string(c.runs);
    const std::string_view open = c.every_project ? "  saved := current_setting('app.bypass_rls', true);\n"
                                                    "  PERFORM set_config('app.bypass_rls', 'on', true);\n"
                                                  : "";
    const std::string_view close =
        c.every_project ? "  PERFORM set_config('app.bypass_rls', COALESCE(saved, ''), true);\n" : "";
    out.push_back(fmt::format(
        "CREATE OR REPLACE FUNCTION {}_fn() RETURNS trigger LANGUAGE plpgsql SET jit = off SET plan_cache_mode = "
        "force_generic_plan SET enable_seqscan = off AS $$\n"
        "DECLARE\n  saved text;\n  runs text[];\nBEGIN\n{}"
        "  runs := ARRAY({});\n"
        "  INSERT INTO metrics_bucket_changes (grain, bucket_ms, changes)\n"
        "  SELECT b.grain, b.bucket_ms, 1\n"
        "  FROM (SELECT DISTINCT p.physical_function_run_id FROM logical_function_run_pointers AS p\n"
        "        WHERE p.logical_function_run_id = ANY (runs) AND p.physical_function_run_id IS NOT NULL) AS a\n"
        "  JOIN physical_function_runs AS f ON f.id = a.physical_function_run_id\n"
        "  CROSS JOIN LATERAL metrics_closed_buckets(f.ended_on_hour_ms, f.ended_on_day_ms, f.ended_on_week_ms,\n"
        "                                            f.ended_on_month_ms) AS b\n"
        "  GROUP BY 1, 2\n"
        "  ON CONFLICT (grain, bucket_ms) DO UPDATE SET changes = metrics_bucket_changes.changes + 1;\n{}"
        "  RETURN NULL;\nEND $$",
        c.function, open, runs, close));
  }
  return out;
}

// Each trigger: its table, when it fires and what it runs. The pointers are watched on their
// insert-only histories, once a statement after every current row it made; an attempt only when one
// of its ends lies in an hour that had closed (the end a report writes lies in the current one).
struct ChangesTrigger {
  std::string_view name, timing;
};
constexpr ChangesTrigger changes_triggers[] = {
    {"metrics_changes_of_attempts",
     "AFTER UPDATE ON physical_function_runs FOR EACH ROW WHEN ((OLD.ended_on, OLD.ended_on_hour_ms, "
     "OLD.ended_on_day_ms, OLD.ended_on_week_ms, OLD.ended_on_month_ms) IS DISTINCT FROM (NEW.ended_on, "
     "NEW.ended_on_hour_ms, NEW.ended_on_day_ms, NEW.ended_on_week_ms, NEW.ended_on_month_ms) AND "
     "(OLD.ended_on_hour_ms + 3600000 <= extract(epoch FROM now()) * 1000 OR NEW.ended_on_hour_ms + 3600000 <= "
     "extract(epoch FROM now()) * 1000)) EXECUTE FUNCTION metrics_changes_of_attempts_fn()"},
    {"metrics_changes_of_run_pointers",
     "AFTER INSERT ON logical_function_run_pointers REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE "
     "FUNCTION metrics_changes_of_run_pointers_fn()"},
    // Only a run in an ended status counts in an answer: the moves between the statuses of work in flight
    // change none ({0}: the ended statuses).
    {"metrics_changes_of_runs",
     "AFTER UPDATE ON logical_function_runs FOR EACH ROW WHEN ((OLD.status IN ({0}) OR NEW.status IN ({0})) AND "
     "(OLD.status, OLD.collection_id, OLD.group_id, OLD.project_id, OLD.transaction_id) IS DISTINCT FROM "
     "(NEW.status, NEW.collection_id, NEW.group_id, NEW.project_id, NEW.transaction_id)) EXECUTE FUNCTION "
     "metrics_changes_of_runs_fn()"},
    {"metrics_changes_of_inputs_insert",
     "AFTER INSERT ON logical_function_run_inputs REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE "
     "FUNCTION metrics_changes_of_inputs_insert_fn()"},
    {"metrics_changes_of_inputs_update",
     "AFTER UPDATE ON logical_function_run_inputs REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR "
     "EACH STATEMENT EXECUTE FUNCTION metrics_changes_of_inputs_update_fn()"},
    {"metrics_changes_of_inputs_delete",
     "AFTER DELETE ON logical_function_run_inputs REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE "
     "FUNCTION metrics_changes_of_inputs_delete_fn()"},
    {"metrics_changes_of_versions_insert",
     "AFTER INSERT ON logical_table_data_versions REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE "
     "FUNCTION metrics_changes_of_versions_insert_fn()"},
    {"metrics_changes_of_versions_update",
     "AFTER UPDATE ON logical_table_data_versions REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH "
     "STATEMENT EXECUTE FUNCTION metrics_changes_of_versions_update_fn()"},
    {"metrics_changes_of_versions_delete",
     "AFTER DELETE ON logical_table_data_versions REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE "
     "FUNCTION metrics_changes_of_versions_delete_fn()"},
    {"metrics_changes_of_version_pointers",
     "AFTER INSERT ON logical_table_data_version_pointers REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT "
     "EXECUTE FUNCTION metrics_changes_of_version_pointers_fn()"},
    {"metrics_changes_of_data_versions",
     "AFTER UPDATE ON physical_table_data_versions REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH "
     "STATEMENT EXECUTE FUNCTION metrics_changes_of_data_versions_fn()"},
    {"metrics_changes_of_collections",
     "AFTER UPDATE OF name_when_deleted ON collections FOR EACH ROW WHEN (OLD.name_when_deleted IS DISTINCT FROM "
     "NEW.name_when_deleted) EXECUTE FUNCTION metrics_pending_deletion_fn('collection')"},
    {"metrics_changes_of_collection_removals",
     "AFTER DELETE ON collections FOR EACH STATEMENT EXECUTE FUNCTION metrics_changes_of_deletions_fn()"},
    {"metrics_changes_of_projects",
     "AFTER UPDATE OF name_when_deleted ON projects FOR EACH ROW WHEN (OLD.name_when_deleted IS DISTINCT FROM "
     "NEW.name_when_deleted) EXECUTE FUNCTION metrics_pending_deletion_fn('project')"},
    {"metrics_changes_of_project_removals",
     "AFTER DELETE ON projects FOR EACH STATEMENT EXECUTE FUNCTION metrics_changes_of_deletions_fn()"},
};

} // namespace

boost::asio::awaitable<database::PgResultOf<bool>> ensure_metrics_changes(database::PgConnection& tx) {
  QX_CO_TRY(const bool held, co_await holds_definition(tx, "metrics_bucket_changes", changes_definition));
  if (held)
    co_return false;
  // The triggers of an earlier definition go first: this one's may watch other tables.
  QX_CO_TRY(database::Statements statements, co_await trigger_drops(tx, "metrics\\_changes\\_"));
  statements.insert(statements.end(), changes_objects().begin(), changes_objects().end());
  const database::Statements functions = changes_functions();
  statements.insert(statements.end(), functions.begin(), functions.end());
  const std::string ended = ended_statuses();
  for (const ChangesTrigger& t : changes_triggers)
    statements.push_back(fmt::format("CREATE TRIGGER {} {}", t.name, fmt::format(fmt::runtime(t.timing), ended)));
  statements.push_back(fmt::format("COMMENT ON TABLE metrics_bucket_changes IS '{}'", changes_definition));
  QX_CO_CHECK(co_await database::run_statements(tx, statements));
  spdlog::info("Metrics change counts made definition=\"{}\"", changes_definition);
  co_return true;
}

} // namespace qx::schema
