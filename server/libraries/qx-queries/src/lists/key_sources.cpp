/*
 * Holds the fixed SQL through which the listings of executions, transactions, function runs,
 * workers and table data versions find the keys of a page. Each source pairs a SELECT with the
 * columns it yields; the one that joins nothing stands first, because select_keyed takes the first
 * source that holds the columns its filters and order need. Groups let a list ordered or filtered
 * by a name read a source without that name. The functions at the end hand out these tables, with
 * a page relation for executions and transactions.
 */
#include "qx/queries/lists/key_sources.hpp"

#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qx/schema/catalog.hpp"

namespace qx::objects {

namespace {

// The columns each relation holds, as the listings name them: a table's own, the names its view joins
// to them, and the values the catalog keeps of what its runs computed (the run summaries).
#define QX_EXECUTION_COLUMNS                                                                                           \
  "id", "project_id", "name", "collection_id", "function_version_id", "triggered_on", "triggered_by_id",               \
      "recursion_options", "function_id", "trigger_type", "external_uid"
#define QX_EXECUTION_NAMES "collection", "collection_deleted", "function", "triggered_by", "project"
#define QX_KEPT_STATUS "started_on", "ended_on", "status"
// The size is written by hand and must equal the number of names. One name too many fails to
// compile, but one too few leaves an empty entry at the end without an error.
constexpr std::array<std::string_view, 11> execution_columns = {QX_EXECUTION_COLUMNS};
constexpr std::array<std::string_view, 14> execution_kept_columns = {QX_EXECUTION_COLUMNS, QX_KEPT_STATUS};
constexpr std::array<std::string_view, 16> execution_named_columns = {QX_EXECUTION_COLUMNS, QX_EXECUTION_NAMES};
constexpr std::array<std::string_view, 19> execution_all_columns = {QX_EXECUTION_COLUMNS, QX_EXECUTION_NAMES,
                                                                    QX_KEPT_STATUS};

#define QX_TRANSACTION_COLUMNS                                                                                         \
  "id", "project_id", "collection_id", "execution_id", "transaction_by", "transaction_key", "triggered_on",            \
      "triggered_by_id", "group_id"
#define QX_TRANSACTION_NAMES "collection", "collection_deleted", "execution", "triggered_by", "group", "project"
constexpr std::array<std::string_view, 9> transaction_columns = {QX_TRANSACTION_COLUMNS};
constexpr std::array<std::string_view, 12> transaction_kept_columns = {QX_TRANSACTION_COLUMNS, QX_KEPT_STATUS};
constexpr std::array<std::string_view, 15> transaction_named_columns = {QX_TRANSACTION_COLUMNS, QX_TRANSACTION_NAMES};
constexpr std::array<std::string_view, 18> transaction_all_columns = {QX_TRANSACTION_COLUMNS, QX_TRANSACTION_NAMES,
                                                                      QX_KEPT_STATUS};

#define QX_RUN_COLUMNS                                                                                                 \
  "id", "project_id", "collection_id", "execution_id", "transaction_id", "function_id", "function_version_id",         \
      "trigger", "triggered_on", "triggered_by_id", "status", "group_id"
#define QX_RUN_NAMES "name", "collection", "execution", "project"
// The run's own row already has a status, unlike that of an execution or a transaction, so it is
// left out here; adding it would give the joined select two columns of that name.
#define QX_RUN_ATTEMPT                                                                                                 \
  "physical_function_run_id", "started_on", "ended_on", "physical_status", "function_version_patch_id"
constexpr std::array<std::string_view, 12> run_columns = {QX_RUN_COLUMNS};
constexpr std::array<std::string_view, 17> run_kept_columns = {QX_RUN_COLUMNS, QX_RUN_ATTEMPT};
constexpr std::array<std::string_view, 16> run_named_columns = {QX_RUN_COLUMNS, QX_RUN_NAMES};
constexpr std::array<std::string_view, 21> run_all_columns = {QX_RUN_COLUMNS, QX_RUN_NAMES, QX_RUN_ATTEMPT};

#define QX_WORKER_COLUMNS                                                                                              \
  "id", "project_id", "collection_id", "execution_id", "transaction_id", "function_version_id",                        \
      "physical_function_run_id", "message_status", "started_on", "ended_on", "status", "worker_type",                 \
      "worker_enabled", "worker_config"
#define QX_WORKER_NAMES "collection", "execution", "function", "project"
#define QX_WORKER_KEPT "logical_function_run_id", "function_version_patch_id"
constexpr std::array<std::string_view, 14> worker_columns = {QX_WORKER_COLUMNS};
constexpr std::array<std::string_view, 16> worker_kept_columns = {QX_WORKER_COLUMNS, QX_WORKER_KEPT};
constexpr std::array<std::string_view, 18> worker_named_columns = {QX_WORKER_COLUMNS, QX_WORKER_NAMES};
constexpr std::array<std::string_view, 20> worker_all_columns = {QX_WORKER_COLUMNS, QX_WORKER_NAMES, QX_WORKER_KEPT};

// Neighbouring literals are joined at compile time, so table and key must be string literals. The
// text stops after the equals sign and the caller adds the other operand, such as "workers"."id".
// The join is an inner one, so a row without a summary does not appear in the sources that use it.
#define QX_KEPT_JOIN(table, key) " JOIN \"" table "\" AS \"kept\" ON \"kept\".\"" key "\" = "
#define QX_KEPT_STATUS_SELECT ", \"kept\".\"started_on\", \"kept\".\"ended_on\", \"kept\".\"status\" FROM "

// The second entry reads SELECT "executions".*, "kept"."started_on", "kept"."ended_on",
// "kept"."status" FROM "executions" JOIN "execution_summaries" AS "kept" ON "kept"."execution_id"
// = "executions"."id". A filter on status alone picks it; one on status and collection_deleted
// needs the fourth. Each select must yield the columns listed beside it, since the lookup tests
// only the list.
const std::array<ListKeySource, 4> executions{{
    {R"(SELECT * FROM "executions")", execution_columns},
    {R"(SELECT "executions".*)" QX_KEPT_STATUS_SELECT
     R"("executions")" QX_KEPT_JOIN("execution_summaries", "execution_id") R"("executions"."id")",
     execution_kept_columns},
    {R"(SELECT * FROM "executions__with_names")", execution_named_columns},
    {R"(SELECT "named".*)" QX_KEPT_STATUS_SELECT
     R"("executions__with_names" AS "named")" QX_KEPT_JOIN("execution_summaries", "execution_id") R"("named"."id")",
     execution_all_columns},
}};

const std::array<ListKeySource, 4> transactions{{
    {R"(SELECT * FROM "transactions")", transaction_columns},
    {R"(SELECT "transactions".*)" QX_KEPT_STATUS_SELECT
     R"("transactions")" QX_KEPT_JOIN("transaction_summaries", "transaction_id") R"("transactions"."id")",
     transaction_kept_columns},
    {R"(SELECT * FROM "transactions__with_names")", transaction_named_columns},
    {R"(SELECT "named".*)" QX_KEPT_STATUS_SELECT R"("transactions__with_names" AS "named")" QX_KEPT_JOIN(
         "transaction_summaries", "transaction_id") R"("named"."id")",
     transaction_all_columns},
}};

// The runs with the names their view joins, as it joins them.
#define QX_RUNS_NAMED                                                                                                  \
  R"(SELECT "logical_function_runs".*, "functions"."name" AS "name", "collections_resolved"."name" AS "collection", )" \
  R"("executions"."name" AS "execution", "projects_resolved"."name" AS "project" FROM "logical_function_runs" )"       \
  R"(LEFT JOIN "collections_resolved" ON "logical_function_runs"."collection_id" = "collections_resolved"."id" )"      \
  R"(LEFT JOIN "projects_resolved" ON "logical_function_runs"."project_id" = "projects_resolved"."id" )"               \
  R"(LEFT JOIN "functions" ON "logical_function_runs"."function_version_id" = "functions"."id" )"                      \
  R"(LEFT JOIN "executions" ON "logical_function_runs"."execution_id" = "executions"."id")"
// The columns match QX_RUN_ATTEMPT. One listed there but not selected here would let select_keyed
// pick a source that lacks it.
#define QX_RUN_ATTEMPT_SELECT                                                                                          \
  R"(, "kept"."physical_function_run_id", "kept"."started_on", "kept"."ended_on", "kept"."physical_status", )"         \
  R"("kept"."function_version_patch_id" FROM )"

// The summary shares the run's id, so it joins on id where executions use execution_id. The fourth
// source wraps the named select as a derived table, so that "named".* carries the joined names
// along with the run's own columns.
const std::array<ListKeySource, 4> function_runs{{
    {R"(SELECT * FROM "logical_function_runs")", run_columns},
    {R"(SELECT "logical_function_runs".*)" QX_RUN_ATTEMPT_SELECT
     R"("logical_function_runs")" QX_KEPT_JOIN("function_run_summaries", "id") R"("logical_function_runs"."id")",
     run_kept_columns},
    {QX_RUNS_NAMED, run_named_columns},
    {R"(SELECT "named".*)" QX_RUN_ATTEMPT_SELECT "(" QX_RUNS_NAMED
     R"() AS "named")" QX_KEPT_JOIN("function_run_summaries", "id") R"("named"."id")",
     run_all_columns},
}};

// The view lists only the enabled workers.
#define QX_WORKERS_NAMED                                                                                               \
  R"(SELECT "workers".*, "collections_resolved"."name" AS "collection", "executions"."name" AS "execution", )"         \
  R"("functions"."name" AS "function", "projects_resolved"."name" AS "project" FROM "workers" )"                       \
  R"(LEFT JOIN "collections_resolved" ON "workers"."collection_id" = "collections_resolved"."id" )"                    \
  R"(LEFT JOIN "executions" ON "workers"."execution_id" = "executions"."id" )"                                         \
  R"(LEFT JOIN "functions" ON "workers"."function_version_id" = "functions"."id" )"                                    \
  R"(LEFT JOIN "projects_resolved" ON "workers"."project_id" = "projects_resolved"."id" WHERE "workers"."worker_enabled" = TRUE)"
#define QX_WORKER_KEPT_SELECT R"(, "kept"."logical_function_run_id", "kept"."function_version_patch_id" FROM )"

// Each source keeps to enabled workers, the fourth through the select nested in it. A source
// without the condition would make disabled workers appear or vanish with the columns a filter
// names. QX_WORKERS_NAMED ends in its WHERE, so a further join has to go around it, not after it.
const std::array<ListKeySource, 4> workers{{
    {R"(SELECT * FROM "workers" WHERE "worker_enabled" = TRUE)", worker_columns},
    {R"(SELECT "workers".*)" QX_WORKER_KEPT_SELECT
     R"("workers")" QX_KEPT_JOIN("worker_summaries", "id") R"("workers"."id" WHERE "workers"."worker_enabled" = TRUE)",
     worker_kept_columns},
    {QX_WORKERS_NAMED, worker_named_columns},
    {R"(SELECT "named".*)" QX_WORKER_KEPT_SELECT "(" QX_WORKERS_NAMED
     R"() AS "named")" QX_KEPT_JOIN("worker_summaries", "id") R"("named"."id")",
     worker_all_columns},
}};

// The data versions with what the catalog keeps of their current physical version, its attempt and its
// producing run, and the names their view joins.
#define QX_DATA_VERSION_COLUMNS                                                                                        \
  "id", "project_id", "table_id", "triggered_on", "collection_id", "execution_id", "transaction_id",                   \
      "producer_logical_function_run_id", "function_param_pos", "triggered_by_id", "physical_table_data_version_id",   \
      "name", "table_version_id", "function_version_id", "function_version_patch_id", "has_data", "schema_changed",    \
      "schema_hash", "physical_function_run_id", "started_on", "ended_on", "status", "physical_status"
constexpr std::array<std::string_view, 23> data_version_columns = {QX_DATA_VERSION_COLUMNS};
constexpr std::array<std::string_view, 26> data_version_named_columns = {QX_DATA_VERSION_COLUMNS, "collection",
                                                                         "execution", "function"};
// The summaries are the main relation here rather than a join partner, so both sources hold the
// kept columns and two are enough. The left joins keep a data version whose collection, execution
// or function has no matching row, with a null name.
const std::array<ListKeySource, 2> data_versions{{
    {R"(SELECT * FROM "table_data_version_summaries")", data_version_columns},
    {R"(SELECT "kept".*, "collections_resolved"."name" AS "collection", "executions"."name" AS "execution", )"
     R"("functions"."name" AS "function" FROM "table_data_version_summaries" AS "kept" LEFT JOIN )"
     R"("collections_resolved" ON "collections_resolved"."id" = "kept"."collection_id" LEFT JOIN "executions" ON )"
     R"("executions"."id" = "kept"."execution_id" LEFT JOIN "functions" ON "functions"."id" = )"
     R"("kept"."function_version_id")",
     data_version_named_columns},
}};

// The groups of the names the listings order by, each with the column of its listing's rows that names
// it: every collection, function version and project, whose rows the catalog never removes. A user may
// be removed while runs name it: its groups are the users the listing's rows name, each with its name or,
// removed, its id in brackets, as the views show it; they are found one after the other through an index
// on the column, the next after the one before.
#define QX_GROUP(column, relation) "SELECT \"id\" AS \"group_key\", \"name\" AS \"" column "\" FROM \"" relation "\""
// The first arm takes the smallest id and each round the smallest above the last. For rows by a, a
// and c the rounds give a, c and then NULL, because a scalar subquery without a row is NULL. The
// inner IS NOT NULL ends the recursion there, and the final one drops that NULL. The first arm
// needs its own parentheses, as ORDER BY and LIMIT may not stand bare before UNION ALL.
#define QX_USER_GROUPS(table)                                                                                          \
  "WITH RECURSIVE \"named\" (\"user_id\") AS ((SELECT \"triggered_by_id\" FROM \"" table "\" ORDER BY 1 LIMIT 1) "     \
  "UNION ALL SELECT (SELECT \"triggered_by_id\" FROM \"" table "\" WHERE \"triggered_by_id\" > \"named\".\"user_id\" " \
  "ORDER BY 1 LIMIT 1) FROM \"named\" WHERE \"named\".\"user_id\" IS NOT NULL) SELECT \"named\".\"user_id\" AS "       \
  "\"group_key\", COALESCE(\"users\".\"name\", '[' || \"named\".\"user_id\" || ']') AS \"triggered_by\" FROM "         \
  "\"named\" LEFT JOIN \"users\" ON \"users\".\"id\" = \"named\".\"user_id\" WHERE \"named\".\"user_id\" IS NOT NULL"

// Each entry gives the name column, the key column in the rows and the select of the groups. That
// select must call its name column the same as the entry does, since render_grouped refers to it
// that way. The four keys are all in execution_columns, so a list ordered by collection can read
// the plain table.
const std::array<ListGroup, 4> execution_groups{{
    {"collection", "collection_id", QX_GROUP("collection", "collections_resolved")},
    {"function", "function_version_id", QX_GROUP("function", "functions")},
    {"triggered_by", "triggered_by_id", QX_USER_GROUPS("executions")},
    {"project", "project_id", QX_GROUP("project", "projects_resolved")},
}};
// The user groups walk this table's own column, so they are the users of transactions, not those
// of executions.
const std::array<ListGroup, 3> transaction_groups{{
    {"collection", "collection_id", QX_GROUP("collection", "collections_resolved")},
    {"triggered_by", "triggered_by_id", QX_USER_GROUPS("transactions")},
    {"project", "project_id", QX_GROUP("project", "projects_resolved")},
}};
// The name of a run is its function's, so these groups come from functions by function_version_id,
// the column on which QX_RUNS_NAMED joins them.
const std::array<ListGroup, 3> function_run_groups{{
    {"name", "function_version_id", QX_GROUP("name", "functions")},
    {"collection", "collection_id", QX_GROUP("collection", "collections_resolved")},
    {"project", "project_id", QX_GROUP("project", "projects_resolved")},
}};
const std::array<ListGroup, 3> worker_groups{{
    {"collection", "collection_id", QX_GROUP("collection", "collections_resolved")},
    {"function", "function_version_id", QX_GROUP("function", "functions")},
    {"project", "project_id", QX_GROUP("project", "projects_resolved")},
}};

// The rows of a status view from its named view and what the catalog keeps of its runs.
std::string kept_status_rows(std::string_view named, std::string_view summary, std::string_view key) {
  // The placeholders fill in order: the count expression, the named view, the summary table and
  // its key. The names go between the quotes as they are, so they must be plain identifiers; both
  // callers pass literals. A row without a summary is left out, as in the sources.
  return fmt::format(R"(SELECT "named".*, "kept"."started_on", "kept"."ended_on", "kept"."status", {} AS )"
                     R"("function_run_status_count" FROM "{}" AS "named" JOIN "{}" AS "kept" ON "kept"."{}" = )"
                     R"("named"."id")",
                     schema::kept_status_counts("kept"), named, summary, key);
}

} // namespace

// The static text is built on the first call, which C++ makes thread-safe, and lives on after the
// return, so the result may refer to it. select_keyed finds the keys through the sources and looks
// up only those keys in this relation, so the status counts play no part in filtering and sorting.
ListKeys execution_key_sources() {
  static const std::string page = kept_status_rows("executions__with_names", "execution_summaries", "execution_id");
  return {executions, execution_groups, page};
}
ListKeys transaction_key_sources() {
  static const std::string page =
      kept_status_rows("transactions__with_names", "transaction_summaries", "transaction_id");
  return {transactions, transaction_groups, page};
}
// Without a page relation, select_keyed reads the rows of the page from the definition's own
// source.
ListKeys function_run_key_sources() { return {function_runs, function_run_groups}; }
ListKeys worker_key_sources() { return {workers, worker_groups}; }
// With no groups, an order by a joined name goes to the second source.
ListKeys table_data_version_key_sources() { return {data_versions, {}}; }

} // namespace qx::objects
