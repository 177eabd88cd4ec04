// Catalog records decoded from the real tables and views of an installed catalog: every record reads
// every row of its source, which proves its columns' names, order, types and optionality against the
// schema.

#include <functional>

#include <gtest/gtest.h>

#include "qx/records/rows/collections.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/identity.hpp"
#include "qx/records/rows/metrics.hpp"
#include "qx/records/rows/permissions.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/records/rows/tables.hpp"
#include "qx/records/rows/triggers.hpp"
#include "qx/records/rows/workers.hpp"
#include "seeded_catalog.hpp"

namespace rows_catalog_test {

using namespace qx::schema::testing;
using namespace qx::objects;
using namespace qx::records;

// The fixture adds nothing of its own: the row counts, names and ids the tests expect all rest on
// the rows that SeededCatalog brings, so a change to the seeded rows means going through the
// numbers below as well.
class CatalogRows : public SeededCatalog {};

// One entry of the source list: the rows of `query` go to `decode`, which must succeed and report
// exactly `count` records. The std::function hides the record type, so entries for different
// records can share one vector.
struct Source {
  // Used only in failure messages. It is typed by hand next to the template argument of `decoder`,
  // and nothing ties the two together, so keep them in step.
  std::string record;
  std::string query;
  // An exact number, and above zero in each entry: a decoder given no rows would have no value to
  // check, and the entry would say little about types or NULLs.
  std::size_t count;
  std::function<PgResultOf<std::size_t>(const PgRows&)> decode;
};

// Makes the type-erased decoder for one record type. The lambda captures nothing and keeps only
// the number of records, since the list test checks that rows decode and how many there are, not
// what they hold.
template <class Record> std::function<PgResultOf<std::size_t>(const PgRows&)> decoder() {
  return [](const PgRows& r) -> PgResultOf<std::size_t> {
    // A failed decode leaves the lambda here with its error, which the test prints; the size is
    // taken only of a complete result.
    auto records = QX_TRY(decode_rows<Record>(r));
    return records.size();
  };
}

// The star is the point: columns arrive as the relation declares them, so a column added, dropped,
// moved or retyped in the schema reaches the decoder. The rows come in no fixed order, so use this
// only where a count is checked or a single row is expected.
std::string all(const std::string& relation) { return "SELECT * FROM " + relation; }

TEST_F(CatalogRows, EveryRecordDecodesEveryRowOfItsSource) {
  // A record is listed once for each relation that shares its shape, as FunctionDB is for
  // `functions` and `functions_current`. Queries are written out where the record describes a join
  // or an aggregate instead of one relation; there the select list itself must match the record.
  const std::vector<Source> sources = {
      {"FunctionDB", all("functions"), 2, decoder<FunctionDB>()},
      {"FunctionDB", all("functions_current"), 2, decoder<FunctionDB>()},
      {"FunctionDBWithNames", all("functions__with_names"), 2, decoder<FunctionDBWithNames>()},
      {"FunctionVersionDBWithNames", all("function_versions__with_names"), 3, decoder<FunctionVersionDBWithNames>()},
      {"FunctionPatchDB", all("function_patches"), 1, decoder<FunctionPatchDB>()},
      {"FunctionDBWithBundlePath",
       "SELECT functions.*, bundles.base_path AS bundle_base_path FROM functions JOIN bundles ON bundles.id = "
       "functions.bundle_id",
       2, decoder<FunctionDBWithBundlePath>()},
      {"TableDB", all("tables"), 2, decoder<TableDB>()},
      {"TableDB", all("tables_current"), 2, decoder<TableDB>()},
      {"TableDBWithNames", all("tables__with_names"), 2, decoder<TableDBWithNames>()},
      {"DependencyDB", all("dependencies"), 1, decoder<DependencyDB>()},
      {"DependencyDB", all("dependencies_current"), 1, decoder<DependencyDB>()},
      {"DependencyDBWithNames", all("dependencies__with_names"), 1, decoder<DependencyDBWithNames>()},
      {"TriggerDB", all("triggers"), 1, decoder<TriggerDB>()},
      {"TriggerDB", all("triggers_current"), 1, decoder<TriggerDB>()},
      {"TriggerDBWithNames", all("triggers__with_names"), 1, decoder<TriggerDBWithNames>()},
      {"CollectionDB", all("collections_resolved"), 2, decoder<CollectionDB>()},
      {"ActiveCollectionDB", all("collections_active"), 2, decoder<ActiveCollectionDB>()},
      {"ActiveCollectionDBWithNames", all("collections__with_names"), 2, decoder<ActiveCollectionDBWithNames>()},
      {"GroupDBWithNames", all("groups__with_names"), 1, decoder<GroupDBWithNames>()},
      {"WorkerDBWithNames", all("workers__with_names"), 1, decoder<WorkerDBWithNames>()},
      {"PermissionDB", all("permissions"), 6, decoder<PermissionDB>()},
      {"PermissionDBWithNames", all("permissions__with_names"), 6, decoder<PermissionDBWithNames>()},
      {"LogicalFunctionRunDB", all("logical_function_runs"), 1, decoder<LogicalFunctionRunDB>()},
      {"PhysicalFunctionRunDB", all("physical_function_runs"), 1, decoder<PhysicalFunctionRunDB>()},
      {"PhysicalFunctionRunDB", all("physical_function_runs__with_names"), 1, decoder<PhysicalFunctionRunDB>()},
      {"PhysicalFunctionRunToExecute",
       "SELECT r.*, f.storage_version, f.bundle_id, f.defined_on, f.decorator, b.base_path AS bundle_base_path, "
       "f.stage_id, f.stage_base_path, c.effective_base_path AS collection_base_path FROM "
       "physical_function_runs__with_names r JOIN functions f ON f.id = r.function_version_id JOIN bundles b ON b.id = "
       "f.bundle_id JOIN collections_resolved c ON c.id = r.collection_id",
       1, decoder<PhysicalFunctionRunToExecute>()},
      {"PhysicalFunctionRunDBWithNames", all("physical_function_runs__with_names"), 1,
       decoder<PhysicalFunctionRunDBWithNames>()},
      {"GroupDB", all("groups"), 1, decoder<GroupDB>()},
      {"ConnectionDB", all("connections"), 1, decoder<ConnectionDB>()},
      {"BundleDB", all("bundles"), 1, decoder<BundleDB>()},
      {"SessionDB", all("sessions"), 1, decoder<SessionDB>()},
      {"InflightRow",
       "SELECT r.project_id, p.name AS project_name, r.collection_id, c.name AS collection_name, r.group_id, g.name AS "
       "group_name, r.status, count(*) AS count FROM logical_function_runs r JOIN collections_resolved c ON c.id = "
       "r.collection_id LEFT JOIN projects p ON p.id = r.project_id LEFT JOIN groups g ON g.id = r.group_id GROUP BY "
       "1, 2, 3, 4, 5, 6, 7",
       1, decoder<InflightRow>()},
      {"NodeOutputTableRow",
       "SELECT a.ended_on_hour_ms AS bucket, a.project_id, a.collection_id, r.group_id, r.status, v.table_id FROM "
       "physical_table_data_versions v JOIN physical_function_runs a ON a.id = v.physical_function_run_id JOIN "
       "logical_function_run_pointers_current p ON p.physical_function_run_id = a.id JOIN logical_function_runs r ON "
       "r.id = p.logical_function_run_id",
       1, decoder<NodeOutputTableRow>()},
      {"LogicalFunctionRunInputDB", all("logical_function_run_inputs"), 2, decoder<LogicalFunctionRunInputDB>()},
      {"FunctionRun", all("function_runs__with_names"), 1, decoder<FunctionRun>()},
      {"TransactionDBWithStatus", all("transactions__with_status"), 1, decoder<TransactionDBWithStatus>()},
      {"LogicalFunctionRunPointerDB", all("logical_function_run_pointers"), 1, decoder<LogicalFunctionRunPointerDB>()},
      {"LogicalFunctionRunPointerDB", all("logical_function_run_pointers_current"), 1,
       decoder<LogicalFunctionRunPointerDB>()},
      {"LogicalTableDataVersionPointerDB", all("logical_table_data_version_pointers"), 1,
       decoder<LogicalTableDataVersionPointerDB>()},
      {"LogicalTableDataVersionPointerDB", all("logical_table_data_version_pointers_current"), 1,
       decoder<LogicalTableDataVersionPointerDB>()},
      {"PhysicalTableDataVersionDB", all("physical_table_data_versions"), 1, decoder<PhysicalTableDataVersionDB>()},
      {"PhysicalTableDataVersionDBWithFunction", all("physical_table_data_versions__with_function"), 1,
       decoder<PhysicalTableDataVersionDBWithFunction>()},
      {"PhysicalTableDataVersionDBWithNames", all("physical_table_data_versions__with_names"), 1,
       decoder<PhysicalTableDataVersionDBWithNames>()},
      {"LogicalTableDataVersionDB", all("logical_table_data_versions"), 2, decoder<LogicalTableDataVersionDB>()},
      {"TableDataVersionDBWithNames", all("table_data_versions__with_names"), 2,
       decoder<TableDataVersionDBWithNames>()},
      {"WorkerDB", all("workers"), 1, decoder<WorkerDB>()},
      {"UserDB", all("users"), 2, decoder<UserDB>()},
      {"UserDBWithNames", all("users__with_names"), 2, decoder<UserDBWithNames>()},
      {"RoleDB", all("roles"), 4, decoder<RoleDB>()},
      {"RoleDBWithNames", all("roles__with_names"), 4, decoder<RoleDBWithNames>()},
      {"UserRoleDB", all("users_roles"), 2, decoder<UserRoleDB>()},
      {"UserRoleDBWithNames", all("users_roles__with_names"), 2, decoder<UserRoleDBWithNames>()},
      {"ActiveProjectDB", all("projects_active"), 1, decoder<ActiveProjectDB>()},
      {"ActiveProjectDBWithNames", all("projects__with_names"), 1, decoder<ActiveProjectDBWithNames>()},
  };
  for (const auto& s : sources) {
    auto decoded = s.decode(rows(s.query));
    // Fatal, because the next line dereferences the result; the first source that fails to decode
    // therefore ends the test. A wrong count is not fatal, and the loop goes on to the other
    // sources. The streamed text is evaluated only on failure, so error() is not called on a good
    // result.
    ASSERT_TRUE(decoded.has_value()) << s.record << " from " << s.query << ": " << decoded.error().text;
    EXPECT_EQ(*decoded, s.count) << s.record << " from " << s.query;
  }
}

TEST_F(CatalogRows, UnsetFlagsReadAsFalse) {
  // The tests that index into a result order by name first, since without an ORDER BY PostgreSQL
  // promises no row order and index 0 could be either row.
  const auto functions = decode<FunctionDB>("SELECT * FROM functions ORDER BY name");
  ASSERT_EQ(functions.size(), 2u);
  EXPECT_TRUE(static_cast<bool>(functions[0].enabled));
  EXPECT_FALSE(static_cast<bool>(functions[1].enabled));

  const auto tables = decode<TableDBWithNames>("SELECT * FROM tables__with_names ORDER BY name");
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_TRUE(static_cast<bool>(tables[0].partitioned));
  EXPECT_FALSE(static_cast<bool>(tables[0].system));
  EXPECT_FALSE(static_cast<bool>(tables[1].partitioned)); // NULL
  EXPECT_FALSE(static_cast<bool>(tables[1].system));      // NULL: no parameter position
  // The position is an optional field, so its NULL stays absent, while the NULLs of the two flags
  // above read as plain false. Both treatments are checked on the same row.
  EXPECT_FALSE(tables[1].function_param_pos.has_value());
  EXPECT_EQ(tables[1].table_type, TableType::DQData);
  EXPECT_TRUE(static_cast<bool>(tables[1].private_));

  // Other required flags still refuse NULL.
  auto refused =
      decode_rows<TableDB>(rows("SELECT id, collection_id, table_id, name, function_id, function_version_id, "
                                "function_param_pos, NULL::bool AS private, partitioned, defined_on, "
                                "defined_by_id, status, table_type FROM tables"));
  // The query spells out the columns only to put a NULL in place of `private`. The cast keeps that
  // column a bool, so its type is not what changes. The refusal comes back as an error value, so
  // it can be tested without a thrown exception.
  EXPECT_FALSE(refused.has_value());
}

TEST_F(CatalogRows, OptionalColumnsReadNullAsAbsent) {
  const auto functions = decode<FunctionDBWithNames>("SELECT * FROM functions__with_names ORDER BY name");
  ASSERT_EQ(functions.size(), 2u);
  EXPECT_EQ(functions[0].connector->str(), "csv");
  EXPECT_EQ(functions[0].base_path->str(), "/f1");
  // The second function has none of the three optional values, yet its collection still reads as
  // c2: an absent column must not shift or spoil the ones around it.
  EXPECT_FALSE(functions[1].connector.has_value());
  EXPECT_FALSE(functions[1].connection.has_value());
  EXPECT_FALSE(functions[1].base_path.has_value());
  EXPECT_EQ(functions[1].collection.str(), "c2");

  // The view holds three versions in all, two of them of this function. PostgreSQL sorts NULLs
  // last in ascending order, so NULLS FIRST is what puts the unpatched version at index 0 and its
  // patch at index 1. `lit` is joined in as it stands and so has to bring its own quotes.
  const auto versions = decode<FunctionVersionDBWithNames>(
      "SELECT * FROM function_versions__with_names WHERE function_id = " + lit('F', 1) +
      " ORDER BY patch_of NULLS FIRST");
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_FALSE(versions[0].patch_of.has_value());
  ASSERT_TRUE(versions[1].patch_of.has_value());
  // A patch names the id of the version it was made from, not the function's id, which both rows
  // share.
  EXPECT_EQ(*versions[1].patch_of, versions[0].id);

  // With NULLS FIRST the roles without a project lead, and those with one follow by name; index 3
  // is therefore the last name among the project's roles.
  const auto roles = decode<RoleDB>("SELECT * FROM roles ORDER BY project_id NULLS FIRST, name");
  ASSERT_EQ(roles.size(), 4u);
  EXPECT_FALSE(roles[0].project_id.has_value());
  ASSERT_TRUE(roles[3].project_id.has_value());
  EXPECT_EQ(roles[3].kind, RoleKind::ProjectAdmin);
}

TEST_F(CatalogRows, NamedViewsCarryTheNamesOfWhatTheyJoin) {
  const auto triggers = decode<TriggerDBWithNames>(all("triggers__with_names"));
  ASSERT_EQ(triggers.size(), 1u);
  // The trigger lives in one collection and is set off from another. As the two names differ, c2
  // and c1, a view or record that mixed up the two joins would fail here.
  EXPECT_EQ(triggers[0].collection.str(), "c2");
  EXPECT_EQ(triggers[0].trigger_by_collection.str(), "c1");
  EXPECT_EQ(triggers[0].status, TriggerStatus::Frozen);

  const auto dependencies = decode<DependencyDBWithNames>(all("dependencies__with_names"));
  ASSERT_EQ(dependencies.size(), 1u);
  EXPECT_EQ(dependencies[0].table_collection.str(), "c1");

  // A table row has no collection name.
  EXPECT_FALSE(decode_rows<TriggerDBWithNames>(rows(all("triggers"))).has_value());
  // The converse of the source list: records that decode from their views must fail on the bare
  // tables, so a missing column is an error and does not turn into an empty name.
  EXPECT_FALSE(decode_rows<ActiveProjectDBWithNames>(rows(all("projects"))).has_value());
}

} // namespace rows_catalog_test
