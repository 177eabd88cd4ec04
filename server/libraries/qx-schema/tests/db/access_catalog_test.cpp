// Data-access calls against an installed catalog: every record family through the calls that read
// it (optional row, one row, all rows, SELECT and WITH), the positional and scalar reads, and the
// decoding failures a call hands back whole.

#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qx/database/access.hpp"
#include "qx/database/serving.hpp"
#include "qx/records/access_rows.hpp"
#include "qx/records/rows/collections.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/executions.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/identity.hpp"
#include "qx/records/rows/metrics.hpp"
#include "qx/records/rows/permissions.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/records/rows/tables.hpp"
#include "qx/records/rows/triggers.hpp"
#include "qx/records/rows/workers.hpp"
#include "qx/testing/record_reads.hpp"
#include "seeded_catalog.hpp"

namespace access_catalog_test {

using namespace qx::schema::testing;
using namespace qx::objects;
using namespace qx::records;
using Handle = DomainConnection<Apiserver>;
using qx::testing::fetch_all;
using qx::testing::fetch_identifier;
using qx::testing::fetch_one;
using qx::testing::fetch_optional;
using qx::testing::fetch_pairs;

// Wraps plain text as a statement and leaves the second member empty. Values used by these tests
// are therefore written into the text itself as SQL literals.
SqlStatement sql(std::string text) { return SqlStatement{std::move(text), {}}; }
// Builds a statement that begins with WITH instead of SELECT, so the calls are tried on both
// shapes. Text a caller appends, such as " WHERE false" or " ORDER BY name", lands on the outer
// SELECT and so applies to the final rows.
std::string with(const std::string& relation) { return "WITH w AS (SELECT * FROM " + relation + ") SELECT * FROM w"; }

// A second execution, asked for by a cron trigger under a name and a key, with recursion options and
// no runs yet.
const std::string nightly_id = "ep20250102-5";
// Leaves out the start, end and status, which the tests later read from executions__with_status.
// The options hold a number, a JSON null and a boolean on purpose: they must come back as 2, an
// absent value and true. 'CT' is the stored code that reads back as TriggerType::CronTrigger.
std::string nightly() {
  return "INSERT INTO executions (id, project_id, name, collection_id, function_version_id, triggered_on, "
         "triggered_by_id, recursion_options, function_id, trigger_type, external_uid) VALUES ('" +
         nightly_id + "', " + P + ", 'nightly', " + lit('C', 1) + ", " + lit('V', 1) + ", now(), " + U +
         ", '{\"V1\": {\"max_upstream_depth\": 2, \"max_downstream_depth\": null, \"override_disabled_trigger\": "
         "true}}', " +
         lit('F', 1) + ", 'CT', 'uid-1')";
}

// Handles of the application role on the catalog's serving pools.
struct CatalogAccessHandles {
  // A read transaction of the application role that sees every project, as system work does.
  static asio::awaitable<Handle> system_handle(const std::shared_ptr<ServingPool>& pool) {
    // The order matters: the transaction is begun, the project scope is lifted on that
    // transaction's own connection, and then the transaction moves into the Handle. After the move
    // tx can no longer be used to reach the connection. A failure of either step throws, so a
    // setup problem is not mistaken for the result of the read under test.
    auto tx = co_await begin_read(*pool);
    if (!tx)
      throw std::runtime_error(tx.error().text);
    if (auto b = co_await bypass_project_scope(tx->connection()); !b)
      throw std::runtime_error(b.error().text);
    co_return Handle(std::move(*tx));
  }
};

// Fixture for tests that read one seeded catalog, shared by the whole suite. The expected row
// counts in the tests depend on the seeded rows plus the nightly execution, so a test that wrote
// to the catalog, or a change to the seed, would upset the counts elsewhere.
class CatalogAccess : public SeededCatalog {
protected:
  static void SetUpTestSuite() {
    // This function hides the base class's one, so the base setup has to be called explicitly. It
    // must run first, because the insert refers to a project, collection, function and user that
    // have to exist already.
    SeededCatalog::SetUpTestSuite();
    catalog_.sql(nightly());
  }

  // The serving pools of the catalog, opened on the test's own executor and closed with it.
  static asio::awaitable<std::shared_ptr<ServingPool>> serving() { return catalog_.open_serving(2); }

  // Forwards to the public helper. This one is protected and reachable from the tests, while
  // expect_rows is a free function and has to use CatalogAccessHandles directly.
  static asio::awaitable<Handle> system_handle(const std::shared_ptr<ServingPool>& pool) {
    return CatalogAccessHandles::system_handle(pool);
  }
};

// ---- one call per mode, counting what it yields

using Outcome = PgResultOf<std::size_t>;

// Reads with fetch_all and reduces the rows to their number, so that reads of different record
// types share one result type. The text is taken by value because a coroutine keeps its own copy
// of such a parameter across suspension. The Handle is a reference and must outlive the awaited
// call.
template <class R> asio::awaitable<Outcome> all_rows(Handle& db, std::string text) {
  QX_CO_TRY(auto r, co_await fetch_all<R>(db, sql(std::move(text))));
  co_return r.size();
}
// The result is 1 on success because fetch_one reports a missing row as an error, so there is no
// count of 0 to tell apart.
template <class R> asio::awaitable<Outcome> one_row(Handle& db, std::string text) {
  QX_CO_CHECK(co_await fetch_one<R>(db, sql(std::move(text))));
  co_return 1;
}
// Here a missing row is a success and yields 0, while a failed read yields the error. The lookups
// built by maybe() expect 1, so a query that finds nothing is caught as well.
template <class R> asio::awaitable<Outcome> optional_row(Handle& db, std::string text) {
  QX_CO_TRY(auto r, co_await fetch_optional<R>(db, sql(std::move(text))));
  co_return r.has_value() ? 1 : 0;
}

// One entry of the table of reads. The std::function hides the record type, so reads of many
// records fit in one vector; what labels a failure, and count is the number of rows the read must
// yield.
struct Call {
  std::string what;
  std::function<asio::awaitable<Outcome>(Handle&)> run;
  std::size_t count;
};

// The lambda keeps its own copy of the text, since the Call is run long after this function has
// returned. record_name picks its overload from the type_identity tag, so no record has to be
// constructed for the label.
template <class R> Call all(std::string text, std::size_t count) {
  return {"all " + std::string(record_name(std::type_identity<R>{})) + ": " + text,
          [text](Handle& db) { return all_rows<R>(db, text); }, count};
}
template <class R> Call one(std::string text) {
  return {"one " + std::string(record_name(std::type_identity<R>{})) + ": " + text,
          [text](Handle& db) { return one_row<R>(db, text); }, 1};
}
template <class R> Call maybe(std::string text) {
  return {"optional " + std::string(record_name(std::type_identity<R>{})) + ": " + text,
          [text](Handle& db) { return optional_row<R>(db, text); }, 1};
}

// The order makes the chosen row predictable. Sessions are read with access_token_id passed as the
// order in place of the default id.
std::string first(const std::string& relation, const std::string& order = "id") {
  return "SELECT * FROM " + relation + " ORDER BY " + order + " LIMIT 1";
}

// Runs a table of reads, checking that the rows of the relations decode into their record types
// and that the number of rows is right. Several records appear twice, once with a plain SELECT and
// once through with(), because both statement shapes must work.
TEST_F(CatalogAccess, EveryRecordIsReadThroughItsCallsFromItsRelation) {
  // The record needs the bundle's path besides the function's own columns, so the join supplies it
  // under the alias bundle_base_path.
  const std::string bundle_path = "SELECT functions.*, bundles.base_path AS bundle_base_path FROM functions JOIN "
                                  "bundles ON bundles.id = functions.bundle_id";
  // These are inner joins, so a run whose function, bundle or collection did not match would
  // vanish. The expected count of 1 therefore checks the joins as well as the decoding.
  const std::string to_execute =
      "SELECT r.*, f.storage_version, f.bundle_id, f.defined_on, f.decorator, b.base_path AS bundle_base_path, "
      "f.stage_id, f.stage_base_path, c.effective_base_path AS collection_base_path FROM "
      "physical_function_runs__with_names r JOIN functions f ON f.id = r.function_version_id JOIN bundles b ON b.id = "
      "f.bundle_id JOIN collections_resolved c ON c.id = r.collection_id";
  // GROUP BY 1 to 7 refers by position to the seven selected columns before count(*), so adding or
  // moving a column means changing that list. The LEFT JOINs keep runs without a project or a
  // group, whose names then come back as NULL.
  const std::string inflight =
      "SELECT r.project_id, p.name AS project_name, r.collection_id, c.name AS collection_name, r.group_id, g.name AS "
      "group_name, r.status, count(*) AS count FROM logical_function_runs r JOIN collections_resolved c ON c.id = "
      "r.collection_id LEFT JOIN projects p ON p.id = r.project_id LEFT JOIN groups g ON g.id = r.group_id GROUP BY "
      "1, 2, 3, 4, 5, 6, 7";
  // Goes from a table version to the physical run that made it, then through the current pointer
  // to the logical run, which supplies the group and the status. Using the current pointers keeps
  // replaced ones from adding rows.
  const std::string node_tables =
      "SELECT a.ended_on_hour_ms AS bucket, a.project_id, a.collection_id, r.group_id, r.status, v.table_id FROM "
      "physical_table_data_versions v JOIN physical_function_runs a ON a.id = v.physical_function_run_id JOIN "
      "logical_function_run_pointers_current p ON p.physical_function_run_id = a.id JOIN logical_function_runs r ON "
      "r.id = p.logical_function_run_id";
  // The numbers are row counts of the seeded catalog. Executions, for example, are 2: the seeded
  // one and the nightly one added by this fixture. A record or relation that is added should get
  // an entry under the modes it is read with.
  const std::vector<Call> calls = {
      // optional-row lookups
      maybe<UserRoleDB>(first("users_roles")),
      maybe<LogicalTableDataVersionDB>(first("logical_table_data_versions")),
      maybe<LogicalTableDataVersionDB>(with("logical_table_data_versions")),
      maybe<FunctionVersionDBWithNames>(first("function_versions__with_names")),
      maybe<LogicalFunctionRunPointerDB>(first("logical_function_run_pointers")),
      maybe<ActiveProjectDB>(first("projects_active")),
      maybe<FunctionDBWithNames>(first("functions__with_names")),
      maybe<FunctionDBWithNames>(with("functions__with_names")),
      maybe<UserDB>(first("users")),
      maybe<FunctionPatchDB>(with("function_patches")),
      maybe<ExecutionDB>(first("executions")),
      maybe<GroupDB>(first("groups")),
      maybe<FunctionDB>(first("functions")),
      maybe<PhysicalFunctionRunDB>(first("physical_function_runs")),
      maybe<LogicalFunctionRunDB>(first("logical_function_runs")),
      maybe<PhysicalTableDataVersionDBWithNames>(first("physical_table_data_versions__with_names")),
      maybe<RoleDB>(first("roles")),
      // lists
      all<FunctionVersionDBWithNames>("SELECT * FROM function_versions__with_names", 3),
      all<FunctionPatchDB>("SELECT * FROM function_patches", 1),
      all<FunctionPatchDB>(with("function_patches"), 1),
      all<DependencyDB>(with("dependencies_current"), 1),
      all<DependencyDB>("SELECT * FROM dependencies", 1),
      all<DependencyDBWithNames>("SELECT * FROM dependencies__with_names", 1),
      all<DependencyDBWithNames>(with("dependencies__with_names"), 1),
      all<TriggerDB>(with("triggers_current"), 1),
      all<TriggerDB>("SELECT * FROM triggers", 1),
      all<TriggerDBWithNames>(with("triggers__with_names"), 1),
      all<PhysicalFunctionRunToExecute>(to_execute, 1),
      all<FunctionRun>("SELECT * FROM function_runs__with_names", 1),
      all<LogicalFunctionRunPointerDB>("SELECT * FROM logical_function_run_pointers_current", 1),
      all<LogicalTableDataVersionPointerDB>("SELECT * FROM logical_table_data_version_pointers", 1),
      all<LogicalTableDataVersionPointerDB>(with("logical_table_data_version_pointers_current"), 1),
      all<PhysicalTableDataVersionDB>("SELECT * FROM physical_table_data_versions", 1),
      all<PhysicalTableDataVersionDBWithFunction>("SELECT * FROM physical_table_data_versions__with_function", 1),
      all<TableDataVersionDBWithNames>("SELECT * FROM table_data_versions__with_names", 2),
      all<ActiveCollectionDB>("SELECT * FROM collections_active", 2),
      all<CollectionDB>("SELECT * FROM collections_resolved", 2),
      all<UserDB>("SELECT * FROM users", 2),
      all<UserDBWithNames>("SELECT * FROM users__with_names", 2),
      all<GroupDBWithNames>("SELECT * FROM groups__with_names", 1),
      all<PermissionDBWithNames>("SELECT * FROM permissions__with_names", 6),
      all<UserRoleDB>("SELECT * FROM users_roles", 2),
      all<RoleDB>("SELECT * FROM roles", 4),
      all<RoleDBWithNames>("SELECT * FROM roles__with_names", 4),
      all<UserRoleDBWithNames>("SELECT * FROM users_roles__with_names", 2),
      all<ActiveProjectDB>("SELECT * FROM projects_active", 1),
      all<ActiveProjectDBWithNames>("SELECT * FROM projects__with_names", 1),
      all<ActiveCollectionDBWithNames>("SELECT * FROM collections__with_names", 2),
      all<FunctionDB>("SELECT * FROM functions_current", 2),
      all<FunctionDB>(with("functions"), 2),
      all<FunctionDBWithNames>("SELECT * FROM functions__with_names", 2),
      all<FunctionDBWithNames>(with("functions__with_names"), 2),
      all<FunctionDBWithBundlePath>(bundle_path, 2),
      all<TableDB>("SELECT * FROM tables_current", 2),
      all<TableDB>(with("tables"), 2),
      all<TableDBWithNames>("SELECT * FROM tables__with_names", 2),
      all<TableDBWithNames>(with("tables__with_names"), 2),
      all<WorkerDB>("SELECT * FROM workers", 1),
      all<WorkerDBWithNames>("SELECT * FROM workers__with_names", 1),
      all<ExecutionDBWithStatus>("SELECT * FROM executions__with_status", 2),
      all<LogicalFunctionRunDB>("SELECT * FROM logical_function_runs", 1),
      all<LogicalFunctionRunInputDB>("SELECT * FROM logical_function_run_inputs", 2),
      all<PhysicalFunctionRunDB>("SELECT * FROM physical_function_runs", 1),
      all<PhysicalTableDataVersionDBWithNames>("SELECT * FROM physical_table_data_versions__with_names", 1),
      all<LogicalTableDataVersionDB>("SELECT * FROM logical_table_data_versions", 2),
      all<LogicalTableDataVersionDB>(with("logical_table_data_versions"), 2),
      all<NodeOutputTableRow>(node_tables, 1),
      all<InflightRow>(inflight, 1),
      // one-row lookups
      one<ConnectionDB>(first("connections")),
      one<ActiveCollectionDB>(first("collections_active")),
      one<ActiveCollectionDBWithNames>(first("collections__with_names")),
      one<CollectionDB>(first("collections_resolved")),
      one<GroupDB>(first("groups")),
      one<FunctionDB>(first("functions")),
      one<FunctionDBWithNames>(first("functions__with_names")),
      one<FunctionDBWithNames>(with("functions__with_names")),
      one<FunctionVersionDBWithNames>(first("function_versions__with_names")),
      one<FunctionPatchDB>(first("function_patches")),
      one<BundleDB>(first("bundles")),
      one<TableDB>(first("tables_current")),
      one<TableDB>(with("tables_current")),
      one<TableDBWithNames>(first("tables__with_names")),
      one<TableDBWithNames>(with("tables__with_names")),
      one<PhysicalTableDataVersionDB>(first("physical_table_data_versions")),
      one<PhysicalTableDataVersionDBWithNames>(first("physical_table_data_versions__with_names")),
      one<ExecutionDB>(first("executions")),
      one<ExecutionDBWithStatus>(first("executions__with_status")),
      one<LogicalFunctionRunDB>(first("logical_function_runs")),
      one<LogicalFunctionRunPointerDB>(with("logical_function_run_pointers_current")),
      one<PhysicalFunctionRunDB>(first("physical_function_runs")),
      one<PhysicalFunctionRunDBWithNames>(first("physical_function_runs__with_names")),
      one<WorkerDB>(first("workers")),
      one<WorkerDBWithNames>(first("workers__with_names")),
      one<SessionDB>(first("sessions", "access_token_id")),
      one<UserDB>(first("users")),
      one<UserDBWithNames>(first("users__with_names")),
      one<RoleDB>(first("roles")),
      one<RoleDBWithNames>(first("roles__with_names")),
      one<UserRoleDBWithNames>(first("users_roles__with_names")),
      one<PermissionDBWithNames>(first("permissions__with_names")),
      one<GroupDBWithNames>(first("groups__with_names")),
      one<ActiveProjectDB>(first("projects_active")),
      one<ActiveProjectDBWithNames>(first("projects__with_names")),
  };
  // The coroutine uses the test's locals by reference, so run_async has to finish before the test
  // body returns. The returned 0 carries no meaning.
  run_async([&]() -> asio::awaitable<int> {
    const auto pool = co_await serving();
    for (const auto& call : calls) {
      // A fresh transaction for each read keeps failures apart: after a server error PostgreSQL
      // refuses further statements in the same transaction, and one bad query would make the
      // following ones fail too.
      Handle db = co_await system_handle(pool);
      const Outcome outcome = co_await call.run(db);
      // The checks in these coroutines are EXPECT and not ASSERT, because a fatal gtest assertion
      // contains a plain return, which a coroutine may not have. Where a value is needed
      // afterwards, an if guards it instead.
      EXPECT_TRUE(outcome.has_value()) << call.what << ": " << (outcome ? std::string() : outcome.error().text);
      if (outcome) {
        EXPECT_EQ(*outcome, call.count) << call.what;
      }
    }
    co_return 0;
  });
}

// Reads the two executions through the view with status and compares their values, not just
// whether they decode. One has a name, a key and options but no runs; the other has one run and
// leaves those optional columns empty.
TEST_F(CatalogAccess, ExecutionsCarryTheirStatusCountsAndOptions) {
  run_async([&]() -> asio::awaitable<int> {
    const auto pool = co_await serving();
    Handle db = co_await system_handle(pool);
    // PostgreSQL sorts NULL last in ascending order, so the named execution is row 0 and the
    // unnamed one row 1. The indexes used below depend on this.
    auto read =
        co_await fetch_all<ExecutionDBWithStatus>(db, sql("SELECT * FROM executions__with_status ORDER BY name"));
    EXPECT_TRUE(read.has_value()) << (read ? std::string() : read.error().text);
    if (!read)
      co_return 0;
    EXPECT_EQ(read->size(), 2u);
    // Leaves before the rows are indexed, since reading element 0 or 1 of a shorter vector would
    // be undefined behaviour.
    if (read->size() != 2)
      co_return 0;
    using S = LogicalFunctionRunStatus;
    const ExecutionDBWithStatus& night = (*read)[0];
    EXPECT_TRUE(night.id == ExecutionId::parse(nightly_id).value());
    EXPECT_EQ(night.name->str(), std::string("nightly"));
    EXPECT_EQ(night.trigger_type, TriggerType::CronTrigger);
    EXPECT_EQ(night.external_uid->str(), std::string("uid-1"));
    EXPECT_TRUE(night.recursion_options.has_value());
    // Matches the inserted JSON member by member: max_upstream_depth 2, max_downstream_depth null
    // as nullopt, and override_disabled_trigger true.
    const RecursionOptionsV1 expected{2, std::nullopt, true};
    if (night.recursion_options) {
      EXPECT_EQ(std::get<RecursionOptionsV1>(night.recursion_options->value), expected);
    }
    // Status, counts and times follow from the runs. With none, the status is Scheduled, the count
    // map is empty and both times are absent.
    EXPECT_EQ(night.status, ExecutionStatus::Scheduled); // no runs yet
    EXPECT_TRUE(night.function_run_status_count.value.empty());
    EXPECT_FALSE(night.started_on.has_value());
    EXPECT_FALSE(night.ended_on.has_value());
    EXPECT_EQ(night.project->str(), std::string("one"));
    EXPECT_EQ(night.collection.str(), std::string("c1"));
    EXPECT_FALSE(static_cast<bool>(night.collection_deleted));

    const ExecutionDBWithStatus& manual = (*read)[1]; // no name: sorted last
    EXPECT_FALSE(manual.name.has_value());
    EXPECT_FALSE(manual.external_uid.has_value());
    EXPECT_FALSE(manual.recursion_options.has_value());
    EXPECT_EQ(manual.trigger_type, TriggerType::Manual);
    EXPECT_EQ(manual.status, ExecutionStatus::Running); // one run done, not yet committed
    // The view's JSON counts decode into a map keyed by run status, so a single finished run gives
    // exactly one entry, Done with 1. A status without runs has no entry, not one with 0.
    const StatusCountMap done{{S::Done, StatusCount(1)}};
    EXPECT_EQ(manual.function_run_status_count.value, done);
    EXPECT_TRUE(manual.started_on.has_value());
    EXPECT_FALSE(manual.ended_on.has_value()); // not every run is final

    // Reads the same execution from the base table through the record without status. The options
    // must decode to the same value by both routes.
    Handle again = co_await system_handle(pool);
    auto plain =
        co_await fetch_optional<ExecutionDB>(again, sql("SELECT * FROM executions WHERE id = '" + nightly_id + "'"));
    // There are two levels to check: the outer value says that the read succeeded, the inner one
    // that a row was found.
    EXPECT_TRUE(plain.has_value() && plain->has_value());
    if (plain && *plain) {
      EXPECT_EQ((*plain)->recursion_options, night.recursion_options);
    }
    co_return 0;
  });
}

// A row that must be refused. The column is compared exactly with the one named in the error,
// while the cause need only occur somewhere in its text.
struct Refusal {
  std::string what;
  std::string query;
  std::string column;
  std::string cause; // a part of the failure text
};

// The listed columns of a relation's rows, one of them replaced by an expression.
std::string select_replacing(const std::vector<std::string>& columns, const std::string& relation,
                             const std::string& replaced, const std::string& by) {
  // Keeps the listed order and gives the expression the replaced column's name, so replacing
  // status by 's' yields "..., 's' AS status, ...". A name missing from the list replaces nothing;
  // the row then stays valid, and a case that expects a refusal fails visibly.
  std::string list;
  for (const auto& c : columns)
    list += (list.empty() ? "" : ", ") + (c == replaced ? by + " AS " + c : c);
  return "SELECT " + list + " FROM " + relation;
}

// The second execution with one column replaced.
std::string execution_with(const std::string& replaced, const std::string& by) {
  // The list has to supply the columns that ExecutionDBWithStatus reads, because the statement
  // selects these and no others. A column added to the record must be added here too. The WHERE
  // clause leaves the nightly execution alone, so the outcome depends on a single row.
  const std::vector<std::string> columns = {"id",
                                            "name",
                                            "collection_id",
                                            "function_id",
                                            "function_version_id",
                                            "triggered_on",
                                            "triggered_by_id",
                                            "trigger_type",
                                            "external_uid",
                                            "recursion_options",
                                            "collection",
                                            "collection_deleted",
                                            "function",
                                            "triggered_by",
                                            "project",
                                            "project_id",
                                            "started_on",
                                            "ended_on",
                                            "status",
                                            "function_run_status_count"};
  return select_replacing(columns, "executions__with_status", replaced, by) + " WHERE id = '" + nightly_id + "'";
}

// Spoils one column at a time, so the error can be traced to that column. A refused row must make
// the whole read fail, rather than being dropped or filled with a default.
TEST_F(CatalogAccess, BadExecutionRowsFailWholeNamingTheColumn) {
  // The casts keep the column's type, so a case fails on its value and not on a type mismatch.
  // 'null'::jsonb is a JSON null and differs from SQL NULL: the manual execution shows that SQL
  // NULL options read as absent, while the JSON null is an invalid type. Codes match in full and
  // by case, so 's' and 'Finished' are refused although 'F' is accepted, and 'C' is not enough for
  // 'CT'.
  const std::vector<Refusal> refusals = {
      {"JSON null options", execution_with("recursion_options", "'null'::jsonb"), "recursion_options", "invalid type"},
      {"negative depth", execution_with("recursion_options", "'{\"V1\": {\"max_upstream_depth\": -1}}'::jsonb"),
       "recursion_options", "'-1' < min '0'"},
      {"second version key", execution_with("recursion_options", "'{\"V1\": {}, \"V2\": {}}'::jsonb"),
       "recursion_options", "single key"},
      {"unknown status key", execution_with("function_run_status_count", "'{\"Running\": 1}'::jsonb"),
       "function_run_status_count", "unknown variant 'Running'"},
      {"NULL counts", execution_with("function_run_status_count", "NULL::jsonb"), "function_run_status_count",
       "unexpected null"},
      {"lower-case status", execution_with("status", "'s'"), "status", "Unknown variant: 's'"},
      {"status word", execution_with("status", "'Finished'"), "status", "Unknown variant: 'Finished'"},
      {"trigger type", execution_with("trigger_type", "'C'"), "trigger_type", "Unknown variant: 'C'"},
      {"NULL collection", execution_with("collection", "NULL::text"), "collection", "unexpected null"},
      {"NULL function", execution_with("function", "NULL::text"), "function", "unexpected null"},
      {"NULL triggered_by", execution_with("triggered_by", "NULL::text"), "triggered_by", "unexpected null"},
  };
  run_async([&]() -> asio::awaitable<int> {
    const auto pool = co_await serving();
    for (const auto& r : refusals) {
      Handle db = co_await system_handle(pool);
      auto read = co_await fetch_all<ExecutionDBWithStatus>(db, sql(r.query));
      EXPECT_FALSE(read.has_value()) << r.what;
      // A success has no error to inspect, so the remaining checks are skipped once the failed
      // expectation has been recorded.
      if (read)
        continue;
      // The kind separates a row that could not be decoded from a statement the server rejected.
      // Without it, a mistake in the test's SQL could look like the expected refusal.
      EXPECT_EQ(read.error().kind, PgError::Kind::Decode) << r.what;
      EXPECT_EQ(read.error().column, r.column) << r.what;
      EXPECT_NE(read.error().text.find(r.cause), std::string::npos) << r.what << ": " << read.error().text;
    }
    // "F" is Finished; NULL optional columns are absent.
    Handle db = co_await system_handle(pool);
    // This is the counterpart to the refusals: the same column list with a valid code decodes, so
    // the failures above come from the replaced values and not from the rebuilt SELECT.
    const std::string finished = execution_with("status", "'F'");
    auto ok = co_await fetch_one<ExecutionDBWithStatus>(db, sql(finished));
    EXPECT_TRUE(ok.has_value()) << (ok ? std::string() : ok.error().text);
    if (ok) {
      EXPECT_EQ(ok->status, ExecutionStatus::Finished);
    }
    co_return 0;
  });
}

// Pins how the three kinds of read treat an empty result, and that a one-row read accepts a result
// with several rows.
TEST_F(CatalogAccess, NoRowIsNothingForOptionalAndListButNotFoundForOne) {
  run_async([&]() -> asio::awaitable<int> {
    const auto pool = co_await serving();
    // The condition is false for every row, so the relation's columns are still described but no
    // row arrives. The second text does the same through a WITH statement.
    const std::vector<std::string> none = {"SELECT * FROM tables_current WHERE false",
                                           with("tables_current") + " WHERE false"};
    for (const auto& text : none) {
      Handle db = co_await system_handle(pool);
      auto list = co_await fetch_all<TableDB>(db, sql(text));
      EXPECT_TRUE(list.has_value() && list->empty()) << text;
      auto maybe = co_await fetch_optional<TableDB>(db, sql(text));
      // The call succeeds and holds an empty optional. A failure would leave the outer value
      // missing instead.
      EXPECT_TRUE(maybe.has_value() && !maybe->has_value()) << text;
      auto one = co_await fetch_one<TableDB>(db, sql(text));
      EXPECT_FALSE(one.has_value()) << text;
      if (!one) {
        EXPECT_EQ(one.error().kind, PgError::Kind::RowNotFound) << text;
      }
    }
    Handle db = co_await system_handle(pool);
    auto execution = co_await fetch_one<ExecutionDBWithStatus>(db, sql("SELECT * FROM executions__with_status "
                                                                       "WHERE false"));
    EXPECT_FALSE(execution.has_value());
    if (!execution) {
      EXPECT_EQ(execution.error().kind, PgError::Kind::RowNotFound);
    }
    auto executions = co_await fetch_all<ExecutionDBWithStatus>(db, sql("SELECT * FROM executions__with_status "
                                                                        "WHERE false"));
    EXPECT_TRUE(executions.has_value() && executions->empty());

    // Several rows: the first one the server returns, the others not decoded.
    auto earliest = co_await fetch_one<RoleDB>(db, sql("SELECT * FROM roles ORDER BY name"));
    // Uses the same order as the read above, so the first name in this list is the one that read
    // must have returned.
    auto names = co_await fetch_scalars<RoleName>(db, sql("SELECT name FROM roles ORDER BY name"));
    EXPECT_TRUE(earliest.has_value() && names.has_value());
    if (earliest && names) {
      EXPECT_EQ(earliest->name, names->front());
    }
    // Roles that belong to a project get the kind 'bad', and NULLS FIRST puts a role without a
    // project in front. The first row is thus valid and the spoiled ones come later, so success
    // shows that the read stops at the first row. Without the ORDER BY a spoiled row could come
    // first.
    auto first_only =
        co_await fetch_one<RoleDB>(db, sql("SELECT id, name, description, created_on, created_by_id, modified_on, "
                                           "modified_by_id, CASE WHEN project_id IS NULL THEN kind ELSE 'bad' END AS "
                                           "kind, project_id, fixed FROM roles ORDER BY project_id NULLS FIRST"));
    EXPECT_TRUE(first_only.has_value()) << (first_only ? std::string() : first_only.error().text);
    co_return 0;
  });
}

// Covers reads that have no record and so no column names to match: values are taken by their
// place in the SELECT list. It also pins how missing rows, NULLs and wrong types differ for these
// reads.
TEST_F(CatalogAccess, PairsAndScalarsAreReadByPosition) {
  run_async([&]() -> asio::awaitable<int> {
    const auto pool = co_await serving();
    Handle db = co_await system_handle(pool);
    // The aliases version and path are deliberately unrelated to the target types, as position
    // alone decides. ORDER BY f.name settles which pair comes first, so the path of the front one
    // can be checked.
    auto pairs = co_await fetch_pairs<FunctionVersionId, BasePath>(
        db, sql("SELECT f.id AS version, b.base_path AS path FROM functions f JOIN bundles b ON b.id = f.bundle_id "
                "ORDER BY f.name"));
    EXPECT_TRUE(pairs.has_value()) << (pairs ? std::string() : pairs.error().text);
    if (pairs) {
      EXPECT_EQ(pairs->size(), 2u);
      EXPECT_EQ(pairs->front().second.str(), std::string("/bundles/b1"));
    }
    // The second position holds an integer where text for a BasePath is expected. The error must
    // name that type, so that a reader can tell which half of the pair was wrong.
    auto mismatched = co_await fetch_pairs<FunctionVersionId, BasePath>(db, sql("SELECT id, 1::int4 FROM functions"));
    EXPECT_FALSE(mismatched.has_value());
    if (!mismatched) {
      EXPECT_NE(mismatched.error().text.find("BasePath"), std::string::npos) << mismatched.error().text;
    }

    // count(*) is an int8 in PostgreSQL, which matches std::int64_t without a cast. The value 2 is
    // the number of seeded functions.
    auto count = co_await fetch_optional_scalar<std::int64_t>(db, sql("WITH n AS (SELECT count(*) AS c FROM "
                                                                      "functions) SELECT c FROM n"));
    EXPECT_TRUE(count.has_value() && *count == std::optional<std::int64_t>(2));
    // No row and a NULL value are different outcomes. Without a row the call succeeds with
    // nothing; the row holding NULL in the next read makes it fail, because the scalar type itself
    // is not optional.
    auto nothing = co_await fetch_optional_scalar<std::int64_t>(db, sql("SELECT 1::int8 WHERE false"));
    EXPECT_TRUE(nothing.has_value() && !nothing->has_value());
    auto null = co_await fetch_optional_scalar<std::int64_t>(db, sql("SELECT NULL::int8"));
    EXPECT_FALSE(null.has_value());
    // An int4 is not widened to the 64-bit type, even though its value would fit. Queries have to
    // produce an int8 themselves.
    auto narrow = co_await fetch_optional_scalar<std::int64_t>(db, sql("SELECT 1::int4"));
    EXPECT_FALSE(narrow.has_value());

    auto runs = co_await fetch_scalars<LogicalFunctionRunId>(db, sql("SELECT id FROM logical_function_runs"));
    EXPECT_TRUE(runs.has_value() && runs->size() == 1u);
    // The second identifier is a literal with no run behind it. Reading checks the form of an
    // identifier and not whether the row exists, so both values are returned.
    auto runs_with = co_await fetch_scalars<LogicalFunctionRunId>(
        db, sql("WITH r AS (SELECT id FROM logical_function_runs) SELECT id FROM r UNION ALL SELECT "
                "'fr20250101-9'"));
    EXPECT_TRUE(runs_with.has_value() && runs_with->size() == 2u);
    auto empty = co_await fetch_scalars<LogicalFunctionRunId>(db, sql("SELECT id FROM logical_function_runs "
                                                                      "WHERE false"));
    EXPECT_TRUE(empty.has_value() && empty->empty());
    // One value that cannot be parsed fails the whole list, even beside a valid one, so a caller
    // does not get a shortened list without noticing.
    auto bad = co_await fetch_scalars<LogicalFunctionRunId>(
        db, sql("SELECT id FROM logical_function_runs UNION ALL SELECT 'not a run'"));
    EXPECT_FALSE(bad.has_value());
    co_return 0;
  });
}

// One identifier query with its expected outcome. The type text both labels failures and is
// searched for in the error of the wrong-typed query, so it must be spelled as the error spells
// it.
struct IdentifierQuery {
  std::string type;
  std::function<asio::awaitable<PgResultOf<bool>>(Handle&, std::string)> run;
  std::string query; // the newest identifier of its kind, or nothing
  bool found;
};

// Reduces the result to whether an identifier was found. That gives the instances for different
// identifier types one signature, which is what lets them share the std::function member.
template <class Id> asio::awaitable<PgResultOf<bool>> identifier(Handle& db, std::string text) {
  QX_CO_TRY(auto id, co_await fetch_identifier<Id>(db, sql(std::move(text))));
  co_return id.has_value();
}

TEST_F(CatalogAccess, IdentifierQueriesReadTheNewestOfEachKind) {
  // The last two entries have nothing to find, in two different ways. "SELECT id ... WHERE false"
  // returns no row, while max(id) over no rows returns one row holding NULL. fetch_identifier
  // treats both as nothing found, unlike fetch_optional_scalar, which fails on NULL.
  const std::vector<IdentifierQuery> queries = {
      {"PhysicalFunctionRunId", identifier<PhysicalFunctionRunId>, "SELECT max(id) FROM physical_function_runs", true},
      {"FunctionVersionId", identifier<FunctionVersionId>, "SELECT max(id) FROM functions", true},
      {"ExecutionId", identifier<ExecutionId>, "SELECT max(id) FROM executions", true},
      {"PhysicalTableDataVersionId", identifier<PhysicalTableDataVersionId>,
       "SELECT max(id) FROM physical_table_data_versions", true},
      {"WorkerId", identifier<WorkerId>, "SELECT max(id) FROM workers", true},
      {"TransactionId", identifier<TransactionId>, "SELECT max(id) FROM transactions", true},
      {"LogicalTableDataVersionId", identifier<LogicalTableDataVersionId>,
       "SELECT max(id) FROM logical_table_data_versions", true},
      {"LogicalFunctionRunId", identifier<LogicalFunctionRunId>, "SELECT id FROM logical_function_runs WHERE false",
       false},
      {"LogicalFunctionRunId", identifier<LogicalFunctionRunId>,
       "SELECT max(id) FROM logical_function_runs WHERE false", false},
  };
  run_async([&]() -> asio::awaitable<int> {
    const auto pool = co_await serving();
    for (const auto& q : queries) {
      Handle db = co_await system_handle(pool);
      auto found = co_await q.run(db, q.query);
      EXPECT_TRUE(found.has_value()) << q.type << ": " << (found ? std::string() : found.error().text);
      if (found) {
        EXPECT_EQ(*found, q.found) << q.type;
      }

      // Not text: the failure names the identifier type.
      Handle other = co_await system_handle(pool);
      // An integer column must be refused for each identifier type, including those whose proper
      // query finds nothing.
      auto typed = co_await q.run(other, "SELECT 1::int8");
      EXPECT_FALSE(typed.has_value()) << q.type;
      if (!typed) {
        EXPECT_NE(typed.error().text.find(q.type), std::string::npos) << typed.error().text;
      }
    }
    Handle db = co_await system_handle(pool);
    // Text of the right database type that is not a valid identifier is a decoding failure, not an
    // absent identifier.
    auto garbled = co_await fetch_identifier<ExecutionId>(db, sql("SELECT 'ep2025-x'"));
    EXPECT_FALSE(garbled.has_value());
    if (!garbled) {
      EXPECT_EQ(garbled.error().kind, PgError::Kind::Decode);
    }

    // A Handle made straight from the pool has no transaction yet. The identifier read must refuse
    // it rather than begin one, and the kind checked afterwards shows that the Handle was left as
    // it was.
    Handle pool_only(pool);
    auto refused = co_await fetch_identifier<ExecutionId>(pool_only, sql("SELECT max(id) FROM executions"));
    EXPECT_FALSE(refused.has_value());
    EXPECT_EQ(pool_only.kind(), Handle::Kind::Pool); // no transaction begun for it
    co_return 0;
  });
}

// A row read through a call: it decodes, or fails naming a column with a cause.
struct RowCase {
  // Names the case in failure messages, so it should be distinct among the cases for one record.
  std::string what;
  std::function<asio::awaitable<Outcome>(Handle&)> run;
  std::string column; // empty: the row decodes
  // May stay empty when the column is all that matters: searching for an empty text succeeds at
  // once, so expect_rows then checks just the error kind and the column.
  std::string cause = {};
};

// Reads through fetch_all, so a bad value in any row of the result makes the case fail. That suits
// queries in which the spoiled row need not come first.
template <class R> RowCase listed(std::string what, std::string text, std::string column = {}, std::string cause = {}) {
  return {std::move(what), [text](Handle& db) { return all_rows<R>(db, text); }, std::move(column), std::move(cause)};
}
// Reads through fetch_one, which decodes the first row alone. The bad value therefore has to be in
// that row, which holds when the expression replaces the column in every row.
template <class R> RowCase single(std::string what, std::string text, std::string column = {}, std::string cause = {}) {
  return {std::move(what), [text](Handle& db) { return one_row<R>(db, text); }, std::move(column), std::move(cause)};
}

// Runs each case in its own transaction and judges it by whether a column was named. The pool and
// the cases are references, which is sound as long as the caller awaits this coroutine at once, as
// the tests here do.
asio::awaitable<void> expect_rows(const std::shared_ptr<ServingPool>& pool, const std::vector<RowCase>& rows) {
  for (const auto& r : rows) {
    Handle db = co_await CatalogAccessHandles::system_handle(pool);
    const Outcome outcome = co_await r.run(db);
    // An empty column means that the row must decode. The number of rows is not checked, so a
    // listed case over an empty result would pass too.
    if (r.column.empty()) {
      EXPECT_TRUE(outcome.has_value()) << r.what << ": " << (outcome ? std::string() : outcome.error().text);
      continue;
    }
    EXPECT_FALSE(outcome.has_value()) << r.what;
    if (outcome)
      continue;
    EXPECT_EQ(outcome.error().kind, PgError::Kind::Decode) << r.what;
    EXPECT_EQ(outcome.error().column, r.column) << r.what;
    EXPECT_NE(outcome.error().text.find(r.cause), std::string::npos) << r.what << ": " << outcome.error().text;
  }
}

// A metrics edge row with some columns replaced.
std::string edge(const std::string& source_kind, const std::string& source, const std::string& status,
                 const std::string& fn_runs = "3::int8", const std::string& project = "'" + id('P', 1) + "'") {
  // The arguments are SQL expressions and not values, so text brings its own quotes, as in
  // "'Dim'", and a missing value is written "NULL::text". The source is used twice, for the
  // identifier and for its name. The casts on the constants give the columns the types the record
  // expects, so only the argument under test can be wrong.
  return "SELECT 3600000::int8 AS bucket, " + project + " AS project_id, 'one' AS project_name, " + source_kind +
         " AS source_kind, " + source + " AS source, " + source +
         " AS source_name, 'Unused' AS target_kind, "
         "NULL::text AS target, NULL::text AS target_name, " +
         status + " AS status, " + fn_runs +
         " AS fn_runs, 2::int8 AS tables, 0::int8 AS logical_tables, 10::int8 AS row_count, 100::int8 AS data_bytes";
}

// Builds one metrics node row without touching a table. Most of the counts differ from one
// another, so a value taken from the wrong column shows up: data_bytes_in is 7 and row_count_in is
// 6, for instance.
std::string node(const std::string& kind, const std::string& fn_runs = "1::int8") {
  return "SELECT 0::int8 AS bucket, NULL::text AS project_id, NULL::text AS project_name, " + kind +
         " AS kind, NULL::text AS collection_id, NULL::text AS collection_name, NULL::text AS group_id, NULL::text AS "
         "group_name, 'C' AS status, " +
         fn_runs +
         " AS fn_runs, 1::int8 AS transactions, 2::int8 AS table_versions_out, 0::int8 AS logical_tables_out, "
         "3::int8 AS row_count_out, 4::int8 AS data_bytes_out, 5::int8 AS table_versions_in, 6::int8 AS "
         "row_count_in, 7::int8 AS data_bytes_in";
}

// The table identifier is the main variable here: passing "NULL::text" shows that it is required,
// while the target beside it is NULL in each row and still accepted.
std::string edge_table(const std::string& table_id, const std::string& status = "'C'") {
  return "SELECT 0::int8 AS bucket, NULL::text AS project_id, 'Dim' AS source_kind, " + lit('C', 1) +
         " AS source, 'Unused' AS target_kind, NULL::text AS target, " + status + " AS status, " + table_id +
         " AS table_id";
}

// Checks metrics rows made from constants, so types and codes can be wrong in ways the catalog's
// own tables would not produce. The table of cases settles what decodes; the reads after it
// compare values.
TEST_F(CatalogAccess, MetricsRowsDecodeTheirColumnsAndRefuseWrongOnes) {
  // 'DP' is refused because these status columns hold logical run codes. Numbers must arrive with
  // the exact server type: 3::numeric and 1::int4 fail for fn_runs although their values are whole
  // and small, so a query that sums or counts has to cast its result to int8.
  const std::vector<RowCase> rows = {
      listed<EdgeRow>("external source", edge("'ExternalSource'", "NULL::text", "'C'")),
      listed<EdgeRow>("no project", edge("'Dim'", lit('C', 1), "'X'", "3::int8", "NULL::text")),
      listed<EdgeRow>("physical status", edge("'Dim'", lit('C', 1), "'DP'"), "status", "Unknown variant: 'DP'"),
      listed<EdgeRow>("numeric count", edge("'Dim'", lit('C', 1), "'C'", "3::numeric"), "fn_runs", "NUMERIC"),
      listed<EdgeRow>("NULL count", edge("'Dim'", lit('C', 1), "'C'", "NULL::int8"), "fn_runs", "unexpected null"),
      listed<EdgeRow>("lower-case kind", edge("'dim'", lit('C', 1), "'C'"), "source_kind", "Unknown variant: 'dim'"),
      listed<NodeRow>("synthetic node", node("'ExternalSource'")),
      listed<NodeRow>("lower-case kind", node("'dim'"), "kind", "Unknown variant: 'dim'"),
      listed<NodeRow>("narrow count", node("'Dim'", "1::int4"), "fn_runs", "INT4"),
      listed<EdgeTableRow>("edge table", edge_table(lit('T', 1))),
      listed<EdgeTableRow>("NULL table", edge_table("NULL::text"), "table_id", "unexpected null"),
      listed<EdgeTableRow>("physical status", edge_table(lit('T', 1), "'DP'"), "status", "Unknown variant: 'DP'"),
  };
  run_async([&]() -> asio::awaitable<int> {
    const auto pool = co_await serving();
    co_await expect_rows(pool, rows);

    Handle db = co_await system_handle(pool);
    // Here the values are compared as well. The same NULL expression fills source and source_name,
    // so both must be absent, while 'C' must become Committed and data_bytes must be 100.
    auto source = co_await fetch_one<EdgeRow>(db, sql(edge("'ExternalSource'", "NULL::text", "'C'")));
    EXPECT_TRUE(source.has_value());
    if (source) {
      EXPECT_EQ(source->source_kind, NodeKind::ExternalSource);
      EXPECT_FALSE(source->source.has_value());
      EXPECT_FALSE(source->source_name.has_value());
      EXPECT_EQ(source->target_kind, NodeKind::Unused);
      EXPECT_EQ(source->status, LogicalFunctionRunStatus::Committed);
      EXPECT_EQ(source->logical_tables, 0);
      EXPECT_EQ(source->data_bytes.value(), 100);
    }
    // The NULL columns of the row must come back as absent, and the two counts are checked by name
    // against the constants written in node().
    auto synthetic = co_await fetch_one<NodeRow>(db, sql(node("'ExternalSource'")));
    EXPECT_TRUE(synthetic.has_value());
    if (synthetic) {
      EXPECT_FALSE(synthetic->project_id.has_value());
      EXPECT_FALSE(synthetic->collection_name.has_value());
      EXPECT_FALSE(synthetic->group_id.has_value());
      EXPECT_EQ(synthetic->logical_tables_out.value(), 0);
      EXPECT_EQ(synthetic->data_bytes_in.value(), 7);
    }
    co_return 0;
  });
}

} // namespace access_catalog_test

namespace access_catalog_test {

// The status is an SQL expression placed under the original column name. The rest comes from the
// stored bundles, so a refusal can be put down to the status alone.
std::string bundle_with(const std::string& status) {
  return "SELECT id, collection_id, hash, base_path, " + status + " AS status, created_on, created_by_id FROM bundles";
}
// Two columns can be replaced together, which allows a row with two faults. The user_id stands
// before the status in the list, and the case "first bad column wins" relies on that order.
std::string session_with(const std::string& user_id, const std::string& status) {
  return "SELECT access_token_id, refresh_token_id, " + user_id +
         " AS user_id, created_on, expires_on, "
         "status_change_on, " +
         status + " AS status FROM sessions";
}
// Inside this function the parameter id hides the id() helper, so callers build the quoted
// identifier before passing it in. Passing "id" or "kind" itself leaves that column unchanged.
std::string connection_with(const std::string& id, const std::string& kind) {
  return "SELECT " + id + " AS id, " + kind +
         " AS kind, created_on, created_by_id, modified_on, modified_by_id FROM "
         "connections";
}
// Every version pointer, the bound one's column replaced.
std::string pointers_with(const std::string& replaced, const std::string& by) {
  // The eight columns must stand in the table's own order, because UNION ALL pairs them by
  // position with the SELECT * of the second half. Replacing status by 'b' gives "CASE WHEN status
  // = 'B' THEN 'b' ELSE status END AS status": the bound pointer alone is spoiled, and the
  // untouched pointers follow. Replacing reason by reason changes nothing and serves as the valid
  // case.
  const std::vector<std::string> columns = {
      "id",        "project_id", "logical_table_data_version_id", "status", "physical_table_data_version_id", "set_on",
      "set_by_id", "reason"};
  return select_replacing(columns, "logical_table_data_version_pointers", replaced,
                          "CASE WHEN status = 'B' THEN " + by + " ELSE " + replaced + " END") +
         " UNION ALL SELECT * FROM logical_table_data_version_pointers";
}

std::string attempt_with(const std::string& replaced, const std::string& by) {
  // These are the 29 columns of the view, the run's own 22 followed by the 7 joined ones. There is
  // no WHERE clause because the seeded catalog has a single physical run.
  const std::vector<std::string> columns = {"id",
                                            "project_id",
                                            "collection_id",
                                            "function_id",
                                            "function_version_id",
                                            "execution_id",
                                            "transaction_id",
                                            "triggered_on",
                                            "triggered_by_id",
                                            "trigger",
                                            "dispatched_on",
                                            "started_on",
                                            "ended_on",
                                            "status",
                                            "function_version_patch_id",
                                            "ended_on_hour_ms",
                                            "ended_on_day_ms",
                                            "ended_on_week_ms",
                                            "ended_on_month_ms",
                                            "metric_table_versions",
                                            "metric_rows",
                                            "metric_data_bytes",
                                            "name",
                                            "collection",
                                            "project",
                                            "connection",
                                            "execution",
                                            "execution_function_version_id",
                                            "triggered_by"};
  return select_replacing(columns, "physical_function_runs__with_names", replaced, by);
}

// Checks that codes must match whole and in the right case, that identifiers have a fixed length
// but accept either case, and which joined names may be NULL.
TEST_F(CatalogAccess, RowsReadInsideTheirCallsMatchCodesAndIdentifiersExactly) {
  // Dropping the first character and putting a '0' in front give identifiers one character too
  // short and one too long. Both keep otherwise valid characters, so their length is what must be
  // refused.
  const std::string id25 = "'" + id('J', 1).substr(1) + "'";
  const std::string id27 = "'0" + id('J', 1) + "'";
  std::string lower = id('J', 1);
  // The cast to unsigned char is needed because std::tolower is undefined for a negative value
  // other than EOF, which a plain char can hold.
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The cases surround the valid codes: 'i_l' decodes while 'i' and 'i_lx' do not, so neither a
  // prefix nor a longer text is accepted. In the row with two bad columns the error names user_id,
  // which is read before status. A connection's kind takes any text. A run may lack its project
  // name, but not its own name or the triggering user's.
  const std::vector<RowCase> rows = {
      single<BundleDB>("ready bundle", bundle_with("'R'")),
      single<BundleDB>("lower-case status", bundle_with("'r'"), "status", "Unknown variant: 'r'"),
      single<BundleDB>("two codes", bundle_with("'PR'"), "status", "Unknown variant: 'PR'"),
      single<BundleDB>("empty status", bundle_with("''"), "status", "Unknown variant: ''"),
      single<SessionDB>("logged out", session_with("user_id", "'i_l'")),
      single<SessionDB>("upper-case status", session_with("user_id", "'A'"), "status", "Unknown variant: 'A'"),
      single<SessionDB>("longer code", session_with("user_id", "'i_lx'"), "status", "Unknown variant: 'i_lx'"),
      single<SessionDB>("shorter code", session_with("user_id", "'i'"), "status", "Unknown variant: 'i'"),
      single<SessionDB>("integer status", session_with("user_id", "1"), "status", "SessionStatus"),
      single<SessionDB>("first bad column wins", session_with("'bad'", "'A'"), "user_id"),
      single<ConnectionDB>("any kind text", connection_with("id", "'  not a kind ?'")),
      single<ConnectionDB>("lower-case id", connection_with("'" + lower + "'", "kind")),
      single<ConnectionDB>("short id", connection_with(id25, "kind"), "id"),
      single<ConnectionDB>("long id", connection_with(id27, "kind"), "id"),
      listed<LogicalTableDataVersionPointerDB>("pointers", pointers_with("reason", "reason")),
      listed<LogicalTableDataVersionPointerDB>("unknown reason", pointers_with("reason", "'XX'"), "reason",
                                               "Unknown variant: 'XX'"),
      listed<LogicalTableDataVersionPointerDB>("unknown status", pointers_with("status", "'b'"), "status",
                                               "Unknown variant: 'b'"),
      single<PhysicalFunctionRunDBWithNames>("no project", attempt_with("project", "NULL::text")),
      single<PhysicalFunctionRunDBWithNames>("no name", attempt_with("name", "NULL::text"), "name", "unexpected null"),
      single<PhysicalFunctionRunDBWithNames>("no triggering user", attempt_with("triggered_by", "NULL::text"),
                                             "triggered_by", "unexpected null"),
  };
  run_async([&]() -> asio::awaitable<int> {
    const auto pool = co_await serving();
    co_await expect_rows(pool, rows);

    Handle db = co_await system_handle(pool);
    // The cases show that the lower-case form decodes; this read shows that it decodes to the same
    // identifier as the upper-case form.
    auto lowered = co_await fetch_one<ConnectionDB>(db, sql(connection_with("'" + lower + "'", "kind")));
    EXPECT_TRUE(lowered.has_value());
    if (lowered) {
      EXPECT_TRUE(lowered->id == ConnectionId::parse(id('J', 1)).value()); // one identifier, either case
    }
    // Confirms which status the code 'i_l' stands for, as the case above checks just that it is
    // accepted.
    auto session = co_await fetch_one<SessionDB>(db, sql(session_with("user_id", "'i_l'")));
    EXPECT_TRUE(session.has_value());
    if (session) {
      EXPECT_EQ(session->status, SessionStatus::InactiveLogout);
    }
    co_return 0;
  });
}

} // namespace access_catalog_test

namespace access_catalog_test {

// Checks that optional columns stay absent when nothing supplies them, and that boolean flags
// instead settle on false. The rows come from the seeded catalog's own views.
TEST_F(CatalogAccess, UnboundVersionsAndUnsetFlagsDecodeThroughTheCalls) {
  run_async([&]() -> asio::awaitable<int> {
    const auto pool = co_await serving();
    Handle db = co_await system_handle(pool);
    // The second logical version has no physical version bound: everything taken from it is absent.
    auto versions = co_await fetch_all<TableDataVersionDBWithNames>(
        db, sql("SELECT * FROM table_data_versions__with_names ORDER BY physical_table_data_version_id NULLS LAST"));
    // The NULLS LAST order puts the bound version at index 0 and the unbound one at index 1. The
    // size is tested again below, because a failed expectation does not stop the coroutine.
    EXPECT_TRUE(versions.has_value() && versions->size() == 2u);
    if (versions && versions->size() == 2u) {
      const auto& bound = (*versions)[0];
      const auto& unbound = (*versions)[1];
      EXPECT_TRUE(bound.physical_table_data_version_id.has_value());
      EXPECT_FALSE(unbound.physical_table_data_version_id.has_value());
      EXPECT_FALSE(unbound.has_data.has_value());
      EXPECT_FALSE(unbound.schema_changed.has_value());
      EXPECT_FALSE(unbound.name.has_value());
      EXPECT_FALSE(unbound.producer_logical_function_run_id.has_value());
      EXPECT_FALSE(unbound.function_param_pos.has_value());
      // The triggering user does not depend on a physical version, so it must be filled in on the
      // unbound row too and agree with the bound one.
      EXPECT_EQ(unbound.triggered_by.str(), bound.triggered_by.str());
    }
    // Flags older rows leave unset read as false; the set ones keep their value.
    auto functions = co_await fetch_all<FunctionDBWithNames>(db, sql(with("functions__with_names") + " ORDER BY name"));
    EXPECT_TRUE(functions.has_value() && functions->size() == 2u);
    if (functions && functions->size() == 2u) {
      // Ordering by name fixes which function is which: the first has its flag set and the second
      // reads as false. The casts are needed because the flag is a type of its own rather than a
      // plain bool.
      EXPECT_TRUE(static_cast<bool>((*functions)[0].enabled));
      EXPECT_FALSE(static_cast<bool>((*functions)[1].enabled));
    }
    auto tables = co_await fetch_one<TableDBWithNames>(db, sql("SELECT * FROM tables__with_names WHERE name = 't2'"));
    EXPECT_TRUE(tables.has_value());
    if (tables) {
      EXPECT_FALSE(static_cast<bool>(tables->partitioned));
      EXPECT_FALSE(static_cast<bool>(tables->system));
      // An unset parameter position stays absent, unlike the flags above, as no number could stand
      // for "not a parameter" without being mistaken for a real position.
      EXPECT_FALSE(tables->function_param_pos.has_value());
    }
    co_return 0;
  });
}

} // namespace access_catalog_test
