// Executions, transactions and workers; physical and logical runs and table data versions, their
// pointers and inputs; the execution and transaction status views.

#include <fmt/format.h>

#include "objects.hpp"
#include "qx/schema/run_status.hpp"

namespace qx::schema::definitions {

using enum SqlType;

namespace {

// The text starts with a space, so callers append it straight to a FROM clause or to another join.
// The table name is quoted here, but the condition goes in as it stands, so it must already be
// finished SQL. There is no alias parameter: a join that needs one, such as groups under
// groups_for_transactions, is written out by hand in the view.
std::string left_join(std::string_view table, std::string_view on) {
  return " LEFT JOIN " + quote(table) + " ON " + std::string(on);
}
// Compares two columns, each tied to its table. Conditions on two columns are made by adding " AND
// " between two calls, as the joins to groups do. A null on either side makes the comparison null,
// so a left join then finds no partner and leaves the joined columns null.
std::string eq(std::string_view t1, std::string_view c1, std::string_view t2, std::string_view c2) {
  return col(t1, c1) + " = " + col(t2, c2);
}
// The expression is pasted in unquoted, so it can be a column, a CASE or a whole subquery; the
// name alone is quoted.
std::string as(std::string_view expression, std::string_view name) {
  return std::string(expression) + " AS " + quote(name);
}

// The parent row of a trigger: transactions, runs, workers and table data versions below refer to
// it by execution_id. Its status is not a column but is worked out from its logical function runs
// in the status views at the end.
class ExecutionsObject final : public SchemaTable {
  // function_id and trigger_type are NOT NULL with a default, so a row written without them still
  // meets the constraint. Foreign keys cover the collection and the function version, but not
  // project_id, triggered_by_id or function_id; the database does not check those ids, and readers
  // must expect ones that lead nowhere.
  std::vector<TableDef> create_table() const override {
    return {{"executions",
             false,
             {not_null("id").pk(), not_null("project_id"), null("name"), not_null("collection_id"),
              not_null("function_version_id"), not_null("triggered_on", Timestamptz), not_null("triggered_by_id"),
              null("recursion_options", Jsonb), not_null("function_id").defaults_to(""),
              not_null("trigger_type").defaults_to("M"), null("external_uid")},
             {},
             {references("collection_id", "collections"), references("function_version_id", "functions")}}};
  }
  std::vector<IndexDef> create_indexes() const override {
    // (function_id, external_uid) is not unique: an external uid whose execution's run was cancelled or
    // yanked may be used again. The execute service serialises requests per uid and refuses a live one.
    // The lists' filters and orders by a column, each with the id as its tie-break.
    return plain_indexes("executions", {{"collection_id"},
                                        {"function_version_id"},
                                        {"triggered_by_id"},
                                        {"triggered_on"},
                                        {"function_id", "external_uid"},
                                        {"collection_id", "id"},
                                        {"function_version_id", "id"},
                                        {"triggered_by_id", "id"},
                                        {"project_id", "id"},
                                        {"trigger_type", "id"},
                                        {"name", "id"},
                                        {"triggered_on", "id"}});
  }
  // Left joins keep an execution in the view when its collection, function, user or project row is
  // not found; the looked-up columns are then null. Postgres expands the star when the view is
  // created, so a column added to the table later shows up here after the view is created anew.
  // executions__with_status is built on this view and needs its id column.
  std::vector<ViewDef> create_views(SqlBackend) const override {
    const std::string t = "executions";
    return {{"executions__with_names",
             "SELECT \"executions\".*, " + as(col("collections_resolved", "name"), "collection") + ", " +
                 as(col("collections_resolved", "deleted"), "collection_deleted") + ", " +
                 as(col("functions", "name"), "function") + ", " +
                 as(name_or_id("users", t, "triggered_by_id"), "triggered_by") + ", " +
                 as(col("projects_resolved", "name"), "project") + " FROM \"executions\"" +
                 left_join("collections_resolved", eq(t, "collection_id", "collections_resolved", "id")) +
                 left_join("functions", eq(t, "function_version_id", "functions", "id")) +
                 left_join("users", eq(t, "triggered_by_id", "users", "id")) +
                 left_join("projects_resolved", eq(t, "project_id", "projects_resolved", "id"))}};
  }
};

// Groups the logical runs of one execution that share a transaction. As with executions, the
// status is derived: transaction_status_summary counts the runs by their transaction_id.
class TransactionsObject final : public SchemaTable {
  // The key to groups is on the pair (project_id, group_id), so a transaction of one project
  // cannot point at a group of another. A group row must therefore exist under the same project
  // before the transaction is written.
  std::vector<TableDef> create_table() const override {
    return {{"transactions",
             false,
             {not_null("id").pk(), not_null("project_id"), not_null("collection_id"), not_null("execution_id"),
              not_null("transaction_by"), not_null("transaction_key"), not_null("triggered_on", Timestamptz),
              not_null("triggered_by_id"), not_null("group_id")},
             {},
             {references("collection_id", "collections"),
              references("execution_id", "executions"),
              {{"project_id", "group_id"}, "groups", {"project_id", "id"}}}}};
  }
  // The index on (group_id, collection_id) also serves a search by group_id alone, since that is
  // its leading column, but not one by collection_id alone, which has its own entry.
  std::vector<IndexDef> create_indexes() const override {
    // The list of transactions pages by the trigger time through triggered_on; its filters and orders
    // by a column, each with the id as its tie-break.
    return plain_indexes("transactions", {{"collection_id"},
                                          {"execution_id"},
                                          {"group_id", "collection_id"},
                                          {"triggered_on"},
                                          {"collection_id", "id"},
                                          {"triggered_by_id", "id"},
                                          {"project_id", "id"},
                                          {"execution_id", "id"},
                                          {"triggered_on", "id"},
                                          {"group_id", "id"}});
  }
  // The join to groups compares the project as well as the id, matching the table's two-column
  // key. Were the project left out, a group id found in two projects would give two rows for one
  // transaction, and the views on top would repeat it too.
  std::vector<ViewDef> create_views(SqlBackend) const override {
    const std::string t = "transactions";
    return {{"transactions__with_names",
             "SELECT \"transactions\".*, " + as(col("collections_resolved", "name"), "collection") + ", " +
                 as(col("collections_resolved", "deleted"), "collection_deleted") + ", " +
                 as(col("executions", "name"), "execution") + ", " +
                 as(name_or_id("users", t, "triggered_by_id"), "triggered_by") + ", " +
                 as(col("groups_for_transactions", "name"), "group") + ", " +
                 as(col("projects_resolved", "name"), "project") + " FROM \"transactions\"" +
                 left_join("collections_resolved", eq(t, "collection_id", "collections_resolved", "id")) +
                 left_join("executions", eq(t, "execution_id", "executions", "id")) +
                 left_join("users", eq(t, "triggered_by_id", "users", "id")) +
                 left_join("projects_resolved", eq(t, "project_id", "projects_resolved", "id")) +
                 " LEFT JOIN \"groups\" AS \"groups_for_transactions\" ON " +
                 eq(t, "group_id", "groups_for_transactions", "id") + " AND " +
                 eq(t, "project_id", "groups_for_transactions", "project_id")}};
  }
};

// One row is one attempt at a function run. The logical run it belongs to is not a column here: it
// is found through the pointers tables, which tie a logical run to the physical one that stands
// for it.
class PhysicalFunctionRunsObject final : public SchemaTable {
  // The dispatch, start and end times, the ended_on buckets and the metrics are nullable, so a row
  // can be written before they are known, while status has no default and must be given at insert.
  // execution_id has a foreign key but transaction_id does not, so a wrong transaction id is not
  // refused by the database.
  std::vector<TableDef> create_table() const override {
    return {{"physical_function_runs",
             false,
             {not_null("id").pk(),
              not_null("project_id"),
              not_null("collection_id"),
              not_null("function_version_id"),
              null("function_version_patch_id"),
              not_null("execution_id"),
              not_null("transaction_id"),
              not_null("triggered_on", Timestamptz),
              not_null("triggered_by_id"),
              not_null("trigger"),
              null("dispatched_on", Timestamptz),
              null("started_on", Timestamptz),
              null("ended_on", Timestamptz),
              not_null("function_id").defaults_to(""),
              not_null("status"),
              null("ended_on_hour_ms", BigInt),
              null("ended_on_day_ms", BigInt),
              null("ended_on_week_ms", BigInt),
              null("ended_on_month_ms", BigInt),
              null("metric_table_versions", BigInt),
              null("metric_rows", BigInt),
              null("metric_data_bytes", BigInt)},
             {},
             {references("collection_id", "collections"), references("function_version_id", "functions"),
              references("function_version_patch_id", "function_patches"), references("execution_id", "executions")}}};
  }
  // The indexes on (execution_id, status) and (transaction_id, status) also serve searches by the
  // first column alone, which is why neither id has an index of its own here.
  std::vector<IndexDef> create_indexes() const override {
    return plain_indexes("physical_function_runs",
                         {{"collection_id"},
                          {"function_version_id"},
                          {"execution_id", "status"},
                          {"transaction_id", "status"},
                          {"status"},
                          {"ended_on"},
                          // The attempts that ran a version as their patch: the executions of a
                          // function version are found from its runs, not by reading every run.
                          {"function_version_patch_id", "execution_id"}},
                         "function_runs");
  }
  // The connection is reached through the collection, so the join to connections has to come after
  // the one to collections_resolved: an ON clause can refer just to tables already joined. The
  // execution's function version is renamed to execution_function_version_id because the run's own
  // function_version_id is already in the star, and a view cannot have two columns of one name.
  std::vector<ViewDef> create_views(SqlBackend) const override {
    const std::string t = "physical_function_runs";
    return {{"physical_function_runs__with_names",
             "SELECT \"physical_function_runs\".*, " + as(col("functions", "name"), "name") + ", " +
                 as(col("collections_resolved", "name"), "collection") + ", " +
                 as(col("collections_resolved", "deleted"), "collection_deleted") + ", " +
                 as(col("collections_resolved", "connection_id"), "connection_id") + ", " +
                 as(col("connections", "kind"), "connection") + ", " + as(col("projects_resolved", "name"), "project") +
                 ", " + as(col("executions", "name"), "execution") + ", " +
                 as(col("executions", "function_version_id"), "execution_function_version_id") + ", " +
                 as(name_or_id("users", t, "triggered_by_id"), "triggered_by") + " FROM \"physical_function_runs\"" +
                 left_join("collections_resolved", eq(t, "collection_id", "collections_resolved", "id")) +
                 left_join("connections", eq("collections_resolved", "connection_id", "connections", "id")) +
                 left_join("projects_resolved", eq(t, "project_id", "projects_resolved", "id")) +
                 left_join("functions", eq(t, "function_version_id", "functions", "id")) +
                 left_join("executions", eq(t, "execution_id", "executions", "id")) +
                 left_join("users", eq(t, "triggered_by_id", "users", "id"))}};
  }
};

// The data that one physical run wrote for one table. Logical table data versions reach these rows
// through their pointers, so several attempts can each leave a row here while the logical version
// shows the one its current pointer names.
class PhysicalTableDataVersionsObject final : public SchemaTable {
  // The facts about the data, from has_data to columnar_lineage, are nullable, so the row can
  // exist before the outcome is known; null in has_data is thus a third state beside true and
  // false. with_data_table_data_version_id has no foreign key, and neither have table_id and
  // transaction_id, so code that follows them must cope with a missing row.
  std::vector<TableDef> create_table() const override {
    return {{"physical_table_data_versions",
             false,
             {not_null("id").pk(),
              not_null("project_id"),
              not_null("collection_id"),
              not_null("table_id"),
              not_null("name"),
              not_null("table_version_id"),
              not_null("function_version_id"),
              null("function_version_patch_id"),
              null("has_data", Bool),
              null("schema_changed", Bool),
              null("column_count", BigInt),
              null("row_count", BigInt),
              null("data_bytes", BigInt),
              null("schema_hash"),
              null("columnar_lineage"),
              not_null("execution_id"),
              not_null("transaction_id"),
              not_null("physical_function_run_id"),
              not_null("function_param_pos", Integer),
              null("with_data_table_data_version_id"),
              not_null("triggered_on", Timestamptz),
              not_null("base_path")},
             {},
             {references("collection_id", "collections"), references("function_version_id", "functions"),
              references("function_version_patch_id", "function_patches"), references("execution_id", "executions"),
              references("physical_function_run_id", "physical_function_runs")}}};
  }
  // The index on (table_id, has_data) finds the versions of a table that hold data. The last one,
  // on (table_id, triggered_on, id), reads one table's versions in trigger order without a sort,
  // with the id settling equal times.
  std::vector<IndexDef> create_indexes() const override {
    const std::string t = "physical_table_data_versions";
    auto out = plain_indexes(t, {{"collection_id"}, {"execution_id"}, {"physical_function_run_id"}});
    // Built by hand, so its name is fixed in this line and does not come from plain_indexes. A new
    // name here means a different index to the database.
    out.push_back({t + "___table_id___has_data___idx", t, {"table_id", "has_data"}});
    auto last = plain_indexes(t, {{"table_id", "triggered_on", "id"}});
    out.push_back(last.front());
    return out;
  }
  // The second view selects from the first, so the first must be created before it and they must
  // stay in this order. The table has no triggered_by_id of its own: the first view takes it from
  // the physical run, and the second can then join users on it. functions is joined again in the
  // second view because the first passes on its storage_version but not its name.
  std::vector<ViewDef> create_views(SqlBackend) const override {
    const std::string t = "physical_table_data_versions";
    const std::string w = "physical_table_data_versions__with_function";
    return {
        {w, "SELECT \"physical_table_data_versions\".*, " +
                as(col("physical_function_runs", "triggered_by_id"), "triggered_by_id") + ", " +
                as(col("physical_function_runs", "started_on"), "started_on") + ", " +
                as(col("physical_function_runs", "ended_on"), "ended_on") + ", " +
                as(col("physical_function_runs", "status"), "status") + ", " +
                as(col("functions", "storage_version"), "storage_version") + " FROM \"physical_table_data_versions\"" +
                left_join("functions", eq(t, "function_version_id", "functions", "id")) +
                left_join("physical_function_runs", eq(t, "physical_function_run_id", "physical_function_runs", "id"))},
        {"physical_table_data_versions__with_names",
         "SELECT " + quote(w) + ".*, " + as(col("collections_resolved", "name"), "collection") + ", " +
             as(col("collections_resolved", "deleted"), "collection_deleted") + ", " +
             as(col("functions", "name"), "function") + ", " +
             as(name_or_id("users", w, "triggered_by_id"), "created_by") + " FROM " + quote(w) +
             left_join("collections_resolved", eq(w, "collection_id", "collections_resolved", "id")) +
             left_join("functions", eq(w, "function_version_id", "functions", "id")) +
             left_join("users", eq(w, "triggered_by_id", "users", "id"))},
    };
  }
};

// Splits a table data version into partitions. table_data_version_id points at the physical
// version, despite its plain name, so the partitions belong to the data of one attempt and not to
// the logical version.
class TablePartitionsObject final : public SchemaTable {
  // No index is declared beside the primary key, so a search by table or by data version reads the
  // whole table. partition_key and partition_deleted may be null, and a reader that tests
  // partition_deleted = FALSE misses the rows where it is null.
  std::vector<TableDef> create_table() const override {
    return {{"table_partitions",
             false,
             {not_null("id").pk(), not_null("project_id"), not_null("collection_id"), not_null("table_id"),
              not_null("table_version_id"), not_null("function_version_id"), not_null("table_data_version_id"),
              null("partition_key"), null("partition_deleted", Bool)},
             {},
             {references("collection_id", "collections"), references("function_version_id", "functions"),
              references("table_data_version_id", "physical_table_data_versions")}}};
  }
};

// A worker is tied to a function version, and to an execution, a transaction and a physical run
// where it has them.
class WorkersObject final : public SchemaTable {
  // The execution, transaction and physical run are nullable, so a worker can be stored without a
  // run. A foreign key is not checked for a null, but an id that is given must exist. status and
  // message_status are separate columns, both required at insert.
  std::vector<TableDef> create_table() const override {
    return {{"workers",
             false,
             {not_null("id").pk(), not_null("project_id"), not_null("collection_id"), null("execution_id"),
              null("transaction_id"), not_null("function_version_id"), null("physical_function_run_id"),
              not_null("message_status"), null("started_on", Timestamptz), null("ended_on", Timestamptz),
              not_null("status"), not_null("worker_type"), not_null("worker_enabled", Bool), null("worker_config")},
             {},
             {references("collection_id", "collections"), references("execution_id", "executions"),
              references("transaction_id", "transactions"), references("function_version_id", "functions"),
              references("physical_function_run_id", "physical_function_runs")}}};
  }
  std::vector<IndexDef> create_indexes() const override {
    // A function version's workers, and those of one kind: the function's read and the stop of a
    // version's workers find them without reading every worker of the catalog. The list's filters and
    // orders by a column, each with the id as its tie-break.
    return plain_indexes("workers", {{"physical_function_run_id"},
                                     {"function_version_id", "worker_type"},
                                     {"collection_id", "id"},
                                     {"execution_id", "id"},
                                     {"transaction_id", "id"},
                                     {"function_version_id", "id"},
                                     {"message_status", "id"},
                                     {"started_on", "id"},
                                     {"ended_on", "id"},
                                     {"status", "id"},
                                     {"worker_type", "id"},
                                     {"project_id", "id"},
                                     {"physical_function_run_id", "id"}});
  }
  // Shows just the workers whose worker_enabled is true; code that needs the others must read the
  // table. The enabled column it returns is another thing: it comes from the function version.
  std::vector<ViewDef> create_views(SqlBackend) const override {
    const std::string t = "workers";
    // A worker has no logical run id, so the run is found by the worker's execution and the
    // function_id of its function version; the join to functions must come first. The unique index
    // on (execution_id, function_id) of logical_function_runs limits this to one match. Without
    // it, a worker would appear once for each matching run. A worker with no execution matches
    // none, and its logical_function_run_id is null.
    return {
        {"workers__with_names",
         "SELECT \"workers\".*, " + as(col("logical_function_runs", "id"), "logical_function_run_id") + ", " +
             as(col("collections_resolved", "name"), "collection") + ", " +
             as(col("collections_resolved", "deleted"), "collection_deleted") + ", " +
             as(col("collections_resolved", "connection_id"), "connection_id") + ", " +
             as(col("connections", "kind"), "connection") + ", " + as(col("executions", "name"), "execution") + ", " +
             as(col("functions", "name"), "function") + ", " + as(col("functions", "enabled"), "enabled") + ", " +
             as(col("projects_resolved", "name"), "project") + ", " +
             as(col("physical_function_runs", "function_version_patch_id"), "function_version_patch_id") +
             " FROM \"workers\"" +
             left_join("collections_resolved", eq(t, "collection_id", "collections_resolved", "id")) +
             left_join("connections", eq("collections_resolved", "connection_id", "connections", "id")) +
             left_join("executions", eq(t, "execution_id", "executions", "id")) +
             left_join("functions", eq(t, "function_version_id", "functions", "id")) +
             left_join("logical_function_runs",
                       eq(t, "execution_id", "logical_function_runs", "execution_id") + " AND " +
                           eq("functions", "function_id", "logical_function_runs", "function_id")) +
             left_join("physical_function_runs", eq(t, "physical_function_run_id", "physical_function_runs", "id")) +
             left_join("projects_resolved", eq(t, "project_id", "projects_resolved", "id")) + " WHERE " +
             col(t, "worker_enabled") + " = TRUE"}};
  }
};

// function_version_id has a default and no foreign key here, unlike in physical_function_runs, so
// a logical run can be stored with a version that matches no function. The views join functions
// with a left join for that reason too: such a run stays listed, with a null name.
TableDef logical_function_runs_table() {
  return {"logical_function_runs",
          false,
          {not_null("id").pk(), not_null("project_id"), not_null("collection_id"), not_null("execution_id"),
           not_null("transaction_id"), not_null("function_id"), not_null("function_version_id").defaults_to(""),
           not_null("trigger"), not_null("triggered_on", Timestamptz), not_null("triggered_by_id"), not_null("status"),
           not_null("group_id")},
          {},
          {references("collection_id", "collections"),
           {{"project_id", "group_id"}, "groups", {"project_id", "id"}},
           references("execution_id", "executions"),
           references("transaction_id", "transactions")}};
}

// The runs an execution plans, one for each function, whose status column is what the status of
// executions and transactions is counted from. The physical attempts are reached through
// logical_function_run_pointers_current.
class LogicalFunctionRunsObject final : public SchemaTable {
  std::vector<TableDef> create_table() const override { return {logical_function_runs_table()}; }
  std::vector<IndexDef> create_indexes() const override {
    // After the first seven, the list's filters and orders by a column, each with the id as its tie-break.
    auto out = plain_indexes("logical_function_runs", {{"execution_id", "function_id"},
                                                       {"function_id", "triggered_on", "id"},
                                                       {"execution_id", "status"},
                                                       {"transaction_id", "status"},
                                                       {"status"},
                                                       {"group_id", "collection_id"},
                                                       {"function_version_id", "execution_id"},
                                                       {"collection_id", "id"},
                                                       {"function_id", "id"},
                                                       {"function_version_id", "id"},
                                                       {"triggered_on", "id"},
                                                       {"triggered_by_id", "id"},
                                                       {"status", "id"},
                                                       {"project_id", "id"},
                                                       {"execution_id", "id"},
                                                       {"transaction_id", "id"}});
    // Makes the first index of the list, (execution_id, function_id), unique: a function has at
    // most one logical run in an execution, which the workers view relies on. The choice is by
    // position, so an entry put before it would become the unique one instead. With {"status"} in
    // front, for example, the table could hold just one run of each status.
    out.front().unique = true;
    // The Done runs, few at a time (a run is Done until its transaction commits): the commit of a run's
    // end finds the transactions of an execution's Done runs through it, one entry each.
    out.push_back({"logical_function_runs___execution_id__transaction_id___idx",
                   "logical_function_runs",
                   {"execution_id", "transaction_id"},
                   false,
                   "\"status\" = 'D'"});
    // The waiting runs, in trigger order: the scheduler's tick reads them up to the ones it takes.
    out.push_back({"logical_function_runs___triggered_on___idx",
                   "logical_function_runs",
                   {"triggered_on"},
                   false,
                   "\"status\" IN ('S', 'RS')"});
    // Postgres uses a partial index when the query's own condition implies the index's: a search
    // for status = 'D' can use the first, one for status IN ('D', 'S') cannot. The codes are
    // spelled out in these conditions, while joined_run_counts takes them from objects::code, so a
    // changed code has to be changed here as well.
    return out;
  }
  // Needs more than its own table: the main view reads logical_function_run_pointers_current and
  // physical_function_runs, and the summary views read executions and transactions. All of these
  // must exist before the views are created.
  std::vector<ViewDef> create_views(SqlBackend) const override {
    const std::string t = "logical_function_runs";
    const std::string p = "logical_function_run_pointers_current";
    std::string physical;
    // Adds the physical run's columns in the order the view will show them, each with a leading
    // comma, so the text can follow the last logical column directly.
    for (auto c : {"started_on", "ended_on"})
      physical += ", " + as(col("physical_function_runs", c), c);
    // Renamed because the logical run's own status is already in the star. The two can differ, so
    // a reader has to choose between status and physical_status. It stands between the two loops
    // to hold its place in the column order.
    physical += ", " + as(col("physical_function_runs", "status"), "physical_status");
    for (auto c : {"function_version_patch_id", "ended_on_hour_ms", "ended_on_day_ms", "ended_on_week_ms",
                   "ended_on_month_ms", "metric_table_versions", "metric_rows", "metric_data_bytes"})
      physical += ", " + as(col("physical_function_runs", c), c);
    // The way to the attempt is logical run, then current pointer, then physical run, and the
    // joins must keep that order. The test for pointer status 'B' sits in the ON clause on purpose
    // of its effect: a run whose current pointer has another status, or which has no pointer,
    // stays in the view with null physical columns. In a WHERE clause the same test would drop it.
    std::vector<ViewDef> views{
        {"function_runs__with_names",
         "SELECT \"logical_function_runs\".*, " + as(col("functions", "name"), "name") + ", " +
             as(col("collections_resolved", "name"), "collection") + ", " +
             as(col("collections_resolved", "deleted"), "collection_deleted") + ", " +
             as(col("executions", "name"), "execution") + ", " +
             as(name_or_id("users", t, "triggered_by_id"), "triggered_by") + ", " +
             as(col("groups_for_lfr", "name"), "group") + ", " + as(col("projects_resolved", "name"), "project") +
             ", " + as(col("physical_function_runs", "id"), "physical_function_run_id") + physical +
             " FROM \"logical_function_runs\"" +
             left_join("collections_resolved", eq(t, "collection_id", "collections_resolved", "id")) +
             " LEFT JOIN \"groups\" AS \"groups_for_lfr\" ON " + eq(t, "group_id", "groups_for_lfr", "id") + " AND " +
             eq(t, "project_id", "groups_for_lfr", "project_id") +
             left_join("projects_resolved", eq(t, "project_id", "projects_resolved", "id")) +
             left_join("functions", eq(t, "function_version_id", "functions", "id")) +
             left_join("executions", eq(t, "execution_id", "executions", "id")) +
             left_join("users", eq(t, "triggered_by_id", "users", "id")) +
             left_join(p, eq(p, "logical_function_run_id", t, "id") + " AND " + col(p, "status") + " = 'B'") +
             left_join("physical_function_runs", eq("physical_function_runs", "id", p, "physical_function_run_id"))}};
    // The summaries are created along with this table because they count its rows. The vector
    // returned by the call lives until the loop ends, so its elements can be moved out.
    for (auto& v : status_summary_views())
      views.push_back(std::move(v));
    return views;
  }
  // Names C, X and Y as the terminal statuses of a logical run for the trigger. The list is
  // separate from the rule in finished(), so a new terminal status has to be entered in both
  // places.
  std::vector<TriggerDef> current_trigger() const override {
    return {StickyTerminalStatus{
        "logical_function_runs__sticky_terminals", "logical_function_runs", "status", {"C", "X", "Y"}}};
  }
};

// The common shape of both pointer tables, with the names of the two id columns passed in. The
// logical id is required and has a foreign key. The physical id may be null and has none, so a
// pointer can be set to no attempt at all, and the database does not check the one it names.
// set_on is the time by which the newer of two pointers is told.
TableDef pointers_table(const std::string& name, const std::string& logical, const std::string& physical,
                        const std::string& logical_table) {
  return {name,
          false,
          {not_null("id").pk(), not_null("project_id"), not_null(logical), not_null("status"), null(physical),
           not_null("set_on", Timestamptz), not_null("set_by_id"), not_null("reason")},
          {},
          {references(logical, logical_table)}};
}
// The table, its _current copy, the trigger and the seed all start from this one definition, so a
// column added in pointers_table reaches each of them.
TableDef lfr_pointers_table() {
  return pointers_table("logical_function_run_pointers", "logical_function_run_id", "physical_function_run_id",
                        "logical_function_runs");
}
// The same for table data versions: this definition feeds the history table, the current table,
// the trigger and the seed.
TableDef ltdv_pointers_table() {
  return pointers_table("logical_table_data_version_pointers", "logical_table_data_version_id",
                        "physical_table_data_version_id", "logical_table_data_versions");
}

// The history of which physical run stood for a logical run. Code adds a row here to move the
// pointer; the views read the _current table, which the trigger keeps up to date from these
// inserts.
class LfrPointersObject final : public SchemaTable {
  std::vector<TableDef> create_table() const override { return {lfr_pointers_table()}; }
  // plain_indexes returns a list, so front() takes its one entry to place it beside the hand-named
  // index. That second name says function_run_id, but the indexed column is
  // physical_function_run_id. The first index gives the pointers of one logical run in the order
  // they were set, with the id settling equal times.
  std::vector<IndexDef> create_indexes() const override {
    const std::string t = "logical_function_run_pointers";
    return {plain_indexes(t, {{"logical_function_run_id", "set_on", "id"}}).front(),
            {t + "___function_run_id___idx", t, {"physical_function_run_id"}}};
  }
  // Works as a pair: the upsert keeps one current row for each logical_function_run_id, picked by
  // set_on, and insert_only guards the history it is drawn from. A change to a pointer is
  // therefore a new row with a later set_on and not an update.
  std::vector<TriggerDef> current_trigger() const override {
    return {newer_wins_upsert(lfr_pointers_table(), "logical_function_run_pointers_current", "logical_function_run_id",
                              "set_on"),
            insert_only("logical_function_run_pointers")};
  }
  // Fills the current table from history that is already there. It takes the same key and the same
  // set_on column as the trigger; if the two differed, seeded rows and rows written by the trigger
  // could follow different rules on which pointer is newest.
  std::vector<SeedCurrentDef> seed_current() const override {
    return {seed_current_of(lfr_pointers_table(), "logical_function_run_pointers_current", "logical_function_run_id",
                            "set_on")};
  }
};

// Holds the pointer in force for each logical run, so the views can join one row and need not
// search the history for the latest. Its rows come from the trigger and the seed of the history
// table; a row written here directly would have no history behind it.
class LfrPointersCurrentObject final : public SchemaTable {
  std::vector<TableDef> create_table() const override {
    return {lfr_pointers_table().current("logical_function_run_pointers_current", "logical_function_run_id")};
  }
  // The name uses a short form of the table name. With the full one it would have 70 characters
  // (37 for the table, 24 for the column, 9 for the separators and ending), over the 63 bytes
  // Postgres keeps of an identifier by default; the short form has 53. The index serves the way
  // back, from a physical run to its logical run.
  std::vector<IndexDef> create_indexes() const override {
    return {{"lfr_pointers_current___physical_function_run_id___idx",
             "logical_function_run_pointers_current",
             {"physical_function_run_id"}}};
  }
};

// A version of a table as an execution plans it, apart from the data any attempt writes. It holds
// no name, schema or row count: those come from the physical version its current pointer names.
class LogicalTableDataVersionsObject final : public SchemaTable {
  // producer_logical_function_run_id is nullable, so a version can exist that no logical run
  // produces, and both views below allow for it. As in transactions, the two-column key to groups
  // keeps a version and its group in the same project.
  std::vector<TableDef> create_table() const override {
    return {{"logical_table_data_versions",
             false,
             {not_null("id").pk(), not_null("project_id"), not_null("collection_id"), not_null("execution_id"),
              not_null("transaction_id"), not_null("table_id"), null("producer_logical_function_run_id"),
              null("function_param_pos", Integer), not_null("private", Bool), not_null("triggered_on", Timestamptz),
              not_null("triggered_by_id"), not_null("group_id")},
             {},
             {references("collection_id", "collections"),
              {{"project_id", "group_id"}, "groups", {"project_id", "id"}},
              references("execution_id", "executions"),
              references("transaction_id", "transactions"),
              references("producer_logical_function_run_id", "logical_function_runs")}}};
  }
  std::vector<IndexDef> create_indexes() const override {
    return plain_indexes("logical_table_data_versions", {{"table_id", "triggered_on", "id"},
                                                         {"execution_id"},
                                                         {"transaction_id"},
                                                         {"producer_logical_function_run_id"},
                                                         {"group_id"}});
  }
  // The joins form a chain: logical version, current pointer with status 'B', physical version,
  // physical run. Each link is a left join, so a version with no such pointer stays in the view
  // and everything after the break is null. That includes function and storage_version, which come
  // from the physical version's function and not from the producer.
  std::vector<ViewDef> create_views(SqlBackend) const override {
    const std::string t = "logical_table_data_versions";
    const std::string p = "logical_table_data_version_pointers_current";
    const std::string v = "physical_table_data_versions";
    // The physical id is given a longer name because the logical version's own id is already in
    // the star.
    std::string physical = as(col(v, "id"), "physical_table_data_version_id");
    // These names must not occur in logical_table_data_versions, or the view would have a column
    // twice. function_param_pos exists in both tables and is left to the logical one for that
    // reason. A column missing from this list, such as base_path, is not shown by the view.
    for (auto c : {"name", "table_version_id", "function_version_id", "function_version_patch_id", "has_data",
                   "schema_changed", "column_count", "row_count", "data_bytes", "schema_hash",
                   "with_data_table_data_version_id", "physical_function_run_id"})
      physical += ", " + as(col(v, c), c);
    // In the first view, status is that of the producing logical run and physical_status that of
    // the attempt; without a producer, status is null. The second view drops versions whose
    // producer has status Y or X. Its IS NULL test is needed because NULL NOT IN ('Y', 'X') is
    // null and not true: without it, every version with no producer would vanish.
    return {
        {"table_data_versions__with_names",
         "SELECT \"logical_table_data_versions\".*, " + as(col("collections_resolved", "name"), "collection") + ", " +
             as(col("collections_resolved", "deleted"), "collection_deleted") + ", " +
             as(col("executions", "name"), "execution") + ", " +
             as(name_or_id("users", t, "triggered_by_id"), "triggered_by") + ", " +
             as(col("groups_for_ltdv", "name"), "group") + ", " + physical + ", " +
             as(col("physical_function_runs", "started_on"), "started_on") + ", " +
             as(col("physical_function_runs", "ended_on"), "ended_on") + ", " +
             as(col("logical_function_runs", "status"), "status") + ", " +
             as(col("physical_function_runs", "status"), "physical_status") + ", " +
             as(col("functions", "name"), "function") + ", " +
             as(col("functions", "storage_version"), "storage_version") + " FROM \"logical_table_data_versions\"" +
             left_join("collections_resolved", eq(t, "collection_id", "collections_resolved", "id")) +
             left_join("executions", eq(t, "execution_id", "executions", "id")) +
             left_join("users", eq(t, "triggered_by_id", "users", "id")) +
             left_join(p, eq(p, "logical_table_data_version_id", t, "id") + " AND " + col(p, "status") + " = 'B'") +
             left_join(v, eq(v, "id", p, "physical_table_data_version_id")) +
             left_join("physical_function_runs", eq("physical_function_runs", "id", v, "physical_function_run_id")) +
             left_join("logical_function_runs",
                       eq(t, "producer_logical_function_run_id", "logical_function_runs", "id")) +
             left_join("functions", eq(v, "function_version_id", "functions", "id")) +
             " LEFT JOIN \"groups\" AS \"groups_for_ltdv\" ON " + eq(t, "group_id", "groups_for_ltdv", "id") + " AND " +
             eq(t, "project_id", "groups_for_ltdv", "project_id")},
        {"logical_table_data_versions__active",
         "SELECT \"logical_table_data_versions\".* FROM \"logical_table_data_versions\"" +
             left_join("logical_function_runs",
                       eq(t, "producer_logical_function_run_id", "logical_function_runs", "id")) +
             " WHERE " + col("logical_function_runs", "status") + " IS NULL OR " +
             col("logical_function_runs", "status") + " NOT IN ('Y', 'X')"},
    };
  }
};

// Does for table data versions what LfrPointersObject does for runs: rows are added to the history
// and the trigger carries them into the current table.
class LtdvPointersObject final : public SchemaTable {
  std::vector<TableDef> create_table() const override { return {ltdv_pointers_table()}; }
  // The second index leads from a physical version back to the pointers that named it; as with the
  // run pointers, its name is shorter than the column it covers.
  std::vector<IndexDef> create_indexes() const override {
    const std::string t = "logical_table_data_version_pointers";
    return {plain_indexes(t, {{"logical_table_data_version_id", "set_on", "id"}}).front(),
            {t + "___table_data_version_id___idx", t, {"physical_table_data_version_id"}}};
  }
  // The key and set_on given here must match those in seed_current below, so that a seeded row and
  // a later insert are compared in the same way.
  std::vector<TriggerDef> current_trigger() const override {
    return {newer_wins_upsert(ltdv_pointers_table(), "logical_table_data_version_pointers_current",
                              "logical_table_data_version_id", "set_on"),
            insert_only("logical_table_data_version_pointers")};
  }
  // Gives pointers stored before the current table was filled their current row; the trigger acts
  // on new inserts and would not reach them.
  std::vector<SeedCurrentDef> seed_current() const override {
    return {seed_current_of(ltdv_pointers_table(), "logical_table_data_version_pointers_current",
                            "logical_table_data_version_id", "set_on")};
  }
};

// Declares no index of its own, unlike its counterpart for runs. table_data_versions__with_names
// looks it up by logical_table_data_version_id, the key passed to current().
class LtdvPointersCurrentObject final : public SchemaTable {
  std::vector<TableDef> create_table() const override {
    return {
        ltdv_pointers_table().current("logical_table_data_version_pointers_current", "logical_table_data_version_id")};
  }
};

// Records which table data versions a logical run needs as input. The link is to the logical
// version, so it stays valid when a new attempt moves the pointer to other physical data.
class LogicalFunctionRunInputsObject final : public SchemaTable {
  // The required version, the input index and the dependency position may be null, but
  // requirement_version_pos may not: a requirement that no version meets can still be stored, with
  // its place among the versions.
  std::vector<TableDef> create_table() const override {
    return {
        {"logical_function_run_inputs",
         false,
         {not_null("id").pk(), not_null("project_id"), not_null("collection_id"), not_null("execution_id"),
          not_null("transaction_id"), not_null("logical_function_run_id"),
          null("requirement_logical_table_data_version_id"), null("requirement_input_idx", Integer),
          null("requirement_dependency_pos", Integer), not_null("requirement_version_pos", Integer)},
         {},
         {references("collection_id", "collections"), references("execution_id", "executions"),
          references("transaction_id", "transactions"), references("logical_function_run_id", "logical_function_runs"),
          references("requirement_logical_table_data_version_id", "logical_table_data_versions")}}};
  }
  // The lookups go both ways: from a run to its inputs, and from a table data version to the runs
  // that need it. The last index holds the second way, which would otherwise read every input.
  std::vector<IndexDef> create_indexes() const override {
    return plain_indexes(
        "logical_function_run_inputs",
        {{"logical_function_run_id"}, {"execution_id"}, {"requirement_logical_table_data_version_id"}});
  }
};

// The status rule's counts over the rows of a join with the logical function runs: an execution or a
// transaction without runs is one row whose run columns are null.
RunCounts<std::string> joined_run_counts() {
  // Captured by copy in the function below, since the returned object outlives this local.
  const std::string status = col("logical_function_runs", "status");
  // Turns a set of statuses into one SQL count. A set with the codes D and S gives COUNT(CASE WHEN
  // the status IN ('D', 'S') THEN 1 END). The CASE has no ELSE, so other statuses give null, which
  // COUNT skips; the null status of a row without runs is skipped in the same way. The set must
  // not be empty, because Postgres does not accept IN ().
  return {[status](RunStatuses set) {
            std::string list;
            for (RunStatus s : set)
              list += (list.empty() ? "'" : ", '") + std::string(objects::code(s)) + "'";
            // The two counts after this function tell "no runs" from "some runs". An execution
            // with three runs gives 3 for both COUNT(status) and COUNT(*). One without runs is
            // still a single joined row, so COUNT(status) is 0 while COUNT(*) is 1.
            return "COUNT(CASE WHEN " + status + " IN (" + list + ") THEN 1 END)";
          },
          "COUNT(" + status + ")", "COUNT(*)"};
}

// Builds a subquery that returns the number of runs by status as one JSON object: two runs in D
// and one in S give {"D": 2, "S": 1}. It needs its own grouping by status, since the outer query
// groups by execution or transaction. It reads the runs table and not the outer join, so no null
// status can become a key, which jsonb_object_agg refuses. With no runs the aggregate is null, and
// COALESCE makes it {}.
std::string status_counts(const std::string& correlation) {
  return "(SELECT COALESCE(jsonb_object_agg(inner_fr.status, inner_fr.count), '{}'::jsonb) FROM (SELECT " +
         as(col("logical_function_runs", "status"), "status") +
         ", COUNT(*) AS \"count\" FROM \"logical_function_runs\"" +
         (correlation.empty() ? std::string() : " WHERE " + correlation) + " GROUP BY " +
         col("logical_function_runs", "status") + ") AS \"inner_fr\")";
}

// One row for each execution or transaction, even without runs, thanks to the left join. key is
// both the column of the runs that points at the table and the name the id gets in the view, so
// with_status can join on it. The status argument must be an SQL aggregate over that join, as it
// stands beside GROUP BY.
ViewDef summary(const std::string& view, const std::string& table, const std::string& key, const std::string& status) {
  // Used twice: as the join condition and as the filter of the status subquery. In the subquery
  // the name logical_function_runs means its own FROM entry, while the table's id comes from the
  // outer row, so each row counts its own runs.
  const std::string link = eq("logical_function_runs", key, table, "id");
  return {view, "SELECT " + as(col(table, "id"), key) + ", " + as(status, "status") + ", " +
                    as(finished(joined_run_counts()), "finished") + ", " +
                    as(status_counts(link), "function_run_status_count") + " FROM " + quote(table) +
                    left_join("logical_function_runs", link) + " GROUP BY " + col(table, "id")};
}

// Adds times and status to a with_names view. The named view must have an id and must not have
// columns called started_on, ended_on, status or function_run_status_count, which would clash with
// those added here.
ViewDef with_status(const std::string& view, const std::string& named, const std::string& key,
                    const std::string& summary_view) {
  // The physical runs are grouped by key before the join, so an execution with many attempts still
  // gives one row. MIN and MAX run over all its attempts, including those no pointer names now.
  // ended_on is shown once the summary says finished: with two runs ended at 10:05 and 10:20 and a
  // third still going, it is null; when the third ends at 10:30, it is 10:30. Without physical
  // runs both times are null.
  const std::string pfr = "physical_function_runs";
  return {view, "SELECT " + quote(named) + ".*, " + as(col("pfr_agg", "started_on"), "started_on") + ", CASE WHEN " +
                    col(summary_view, "finished") + " THEN " + col("pfr_agg", "ended_on") + " END AS \"ended_on\", " +
                    as(col(summary_view, "status"), "status") + ", " +
                    as(col(summary_view, "function_run_status_count"), "function_run_status_count") + " FROM " +
                    quote(named) + " LEFT JOIN (SELECT " + as(col(pfr, key), key) + ", MIN(" + col(pfr, "started_on") +
                    ") AS \"started_on\", MAX(" + col(pfr, "ended_on") + ") AS \"ended_on\" FROM " + quote(pfr) +
                    " GROUP BY " + col(pfr, key) + ") AS \"pfr_agg\" ON " + eq("pfr_agg", key, named, "id") +
                    " LEFT JOIN " + quote(summary_view) + " AS " + quote(summary_view) + " ON " +
                    eq(summary_view, key, named, "id")};
}

// Has views and no table. They select from the with_names views of executions and transactions and
// from the summaries created with logical_function_runs, so this object's views must be created
// after those of all three.
class StatusViewsObject final : public SchemaTable {
  std::vector<ViewDef> create_views(SqlBackend) const override {
    return {
        with_status("executions__with_status", "executions__with_names", "execution_id", "execution_status_summary"),
        with_status("transactions__with_status", "transactions__with_names", "transaction_id",
                    "transaction_status_summary")};
  }
};

} // namespace

// Stands outside the unnamed namespace, though LogicalFunctionRunsObject calls it from inside. The
// global view reads the runs without a join or GROUP BY, so it returns one row even when the table
// is empty. COUNT(*) is then 0, not 1 as for an execution without runs, and the status counts are
// {}. The empty argument to status_counts leaves out the WHERE, so all runs are counted.
std::vector<ViewDef> status_summary_views() {
  return {
      {"global_status_summary", "SELECT " + as(execution_status(joined_run_counts()), "status") + ", " +
                                    as(finished(joined_run_counts()), "finished") + ", " +
                                    as(status_counts(""), "function_run_status_count") +
                                    " FROM \"logical_function_runs\""},
      summary("execution_status_summary", "executions", "execution_id", execution_status(joined_run_counts())),
      summary("transaction_status_summary", "transactions", "transaction_id", transaction_status(joined_run_counts())),
  };
}

// The classes are hidden in the unnamed namespace, so these functions are how the rest of the
// program gets them. Each call makes a new object, owned by the caller.
Object executions_object() { return std::make_unique<ExecutionsObject>(); }
Object transactions_object() { return std::make_unique<TransactionsObject>(); }
Object physical_function_runs_object() { return std::make_unique<PhysicalFunctionRunsObject>(); }
Object physical_table_data_versions_object() { return std::make_unique<PhysicalTableDataVersionsObject>(); }
Object table_partitions_object() { return std::make_unique<TablePartitionsObject>(); }
// The order of these functions is not an order of creation: the workers view reads
// logical_function_runs, whose function comes after this one. Whoever puts the objects together
// has to see that the tables a view reads exist first.
Object workers_object() { return std::make_unique<WorkersObject>(); }
Object logical_function_runs_object() { return std::make_unique<LogicalFunctionRunsObject>(); }
Object lfr_pointers_object() { return std::make_unique<LfrPointersObject>(); }
Object lfr_pointers_current_object() { return std::make_unique<LfrPointersCurrentObject>(); }
Object logical_table_data_versions_object() { return std::make_unique<LogicalTableDataVersionsObject>(); }
Object ltdv_pointers_object() { return std::make_unique<LtdvPointersObject>(); }
Object ltdv_pointers_current_object() { return std::make_unique<LtdvPointersCurrentObject>(); }
Object logical_function_run_inputs_object() { return std::make_unique<LogicalFunctionRunInputsObject>(); }
// Belongs after the objects for executions, transactions and logical function runs when views are
// created, as its two views are built from theirs.
Object status_views_object() { return std::make_unique<StatusViewsObject>(); }

} // namespace qx::schema::definitions
