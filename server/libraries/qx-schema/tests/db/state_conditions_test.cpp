// The state conditions and status filters of the catalog rows, written into statements as the
// query steps write them and run on an installed catalog whose history tables hold rows of every
// status; and the transaction row read from `transactions`.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "qx/database/component.hpp"
#include "qx/database/row.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/records/rows/transactions.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/schema/state_conditions.hpp"
#include "qx/testing/catalog.hpp"
#include "seeded_catalog.hpp"

namespace state_conditions_test {

namespace schema = qx::schema;

using namespace qx::database;
using namespace qx::objects;
using namespace qx::records;

using qx::schema::testing::B;
using qx::schema::testing::G;
using qx::schema::testing::lit;
using qx::schema::testing::P;
using qx::schema::testing::project_and_group;
using qx::schema::testing::S;
using qx::schema::testing::U;
// Already wrapped in single quotes by lit(), so it is spliced into the SQL as it stands; adding
// quotes around it would break the statement.
const std::string C = lit('C', 1);

// The number n sets the version id, the function id and the name together, so each call makes a
// separate function, not another version of one. The order of the values must match the column
// list of the functions insert in seed(). The status is quoted here, while `enabled` goes in bare
// and so must be an SQL expression such as true, false or NULL.
std::string function_row(int n, std::string_view status, std::string_view enabled) {
  return "(" + lit('V', n) + ", " + P + ", " + C + ", 'f" + std::to_string(n) + "', '', 'P', '{}', " + lit('F', n) +
         ", NULL, " + S + ", '/s', 'V1', " + B + ", 'x', now(), " + U + ", '" + std::string(status) +
         "', NULL, NULL, " + std::string(enabled) + ")";
}

// The position goes in unquoted as a number, and its sign matters: table 4, seeded at -1, is the
// one the tests expect among the system tables, while 0 and 1 count as user tables. Every table
// hangs off function 1 and its version. The insert in seed() names no columns, so these values
// must keep the column order of the table itself.
std::string table_row(int n, std::string_view param_pos, std::string_view status) {
  return "(" + lit('X', n) + ", " + P + ", " + C + ", " + lit('T', n) + ", 't" + std::to_string(n) + "', " +
         lit('F', 1) + ", " + lit('V', 1) + ", " + std::string(param_pos) + ", false, false, now(), " + U + ", '" +
         std::string(status) + "', 'R')";
}

// One collection with functions active (enabled), frozen and deleted; a patch active and one
// deleted; tables active, frozen, deleted and a system table; dependencies active and deleted,
// triggers active, frozen and deleted; workers: a scheduled and a running runner, a scheduled cron trigger and a
// disabled one (which the view leaves out); one execution with its transaction.
std::string seed() {
  const std::string e = lit('E', 1);
  // Rows are inserted in order of reference: the project and group first, then the collection and
  // bundle, the functions, and what points to them, with the execution ahead of its transaction.
  // The tests compare exact names and counts, so a row added here can change their expected
  // results; a second active trigger, for example, would turn the "1" of the active trigger cases
  // into "2".
  return project_and_group() +
         "INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on, "
         "modified_by_id, group_id, collection_type) VALUES (" +
         C + ", " + P + ", 'c1', '', now(), " + U + ", now(), " + U + ", " + G +
         ", 'F');"
         "INSERT INTO bundles VALUES (" +
         B + ", " + P + ", " + C + ", 'h', '/bundles/b1', 'R', now(), " + U +
         ");"
         "INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, "
         "function_id, base_path, stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, "
         "defined_by_id, status, connector, connection, enabled) VALUES " +
         function_row(1, "A", "true") + ", " + function_row(2, "F", "true") + ", " + function_row(3, "D", "true") +
         ", " + function_row(4, "A", "false") +
         ";"
         "INSERT INTO function_patches VALUES (" +
         lit('W', 1) + ", " + P + ", " + lit('V', 1) + ", " + lit('F', 1) + ", " + C + ", 'z', " + B +
         ", '{}', '', now(), " + U + ", 'A'), (" + lit('W', 2) + ", " + P + ", " + lit('V', 1) + ", " + lit('F', 1) +
         ", " + C + ", 'z', " + B + ", '{}', '', now(), " + U +
         ", 'D');"
         "INSERT INTO tables VALUES " +
         table_row(1, "0", "A") + ", " + table_row(2, "1", "F") + ", " + table_row(3, "2", "D") + ", " +
         table_row(4, "-1", "A") +
         ";"
         "INSERT INTO dependencies VALUES (" +
         lit('Y', 1) + ", " + P + ", " + C + ", " + lit('D', 1) + ", " + lit('F', 2) + ", " + C + ", " + lit('F', 1) +
         ", " + lit('T', 1) + ", 'HEAD', 0, 'A', now(), " + U + ", false), (" + lit('Y', 2) + ", " + P + ", " + C +
         ", " + lit('D', 2) + ", " + lit('F', 2) + ", " + C + ", " + lit('F', 1) + ", " + lit('T', 2) +
         ", 'HEAD', 1, 'D', now(), " + U +
         ", false);"
         "INSERT INTO triggers VALUES (" +
         lit('Z', 1) + ", " + P + ", " + C + ", " + lit('R', 1) + ", " + lit('F', 2) + ", " + C + ", " + lit('F', 1) +
         ", " + lit('T', 1) + ", 'A', now(), " + U + ", false), (" + lit('Z', 2) + ", " + P + ", " + C + ", " +
         lit('R', 2) + ", " + lit('F', 2) + ", " + C + ", " + lit('F', 1) + ", " + lit('T', 2) + ", 'F', now(), " + U +
         ", false), (" + lit('Z', 3) + ", " + P + ", " + C + ", " + lit('R', 3) + ", " + lit('F', 2) + ", " + C + ", " +
         lit('F', 1) + ", " + lit('T', 1) + ", 'D', now(), " + U +
         ", false);"
         "INSERT INTO workers VALUES (" +
         lit('K', 1) + ", " + P + ", " + C + ", NULL, NULL, " + lit('V', 1) + ", NULL, 'N', NULL, NULL, 'S', 'F', " +
         "true, NULL), (" + lit('K', 2) + ", " + P + ", " + C + ", NULL, NULL, " + lit('V', 1) +
         ", NULL, 'N', NULL, NULL, 'R', 'F', true, NULL), (" + lit('K', 3) + ", " + P + ", " + C + ", NULL, NULL, " +
         lit('V', 1) + ", NULL, 'N', NULL, NULL, 'S', 'CT', true, NULL), (" + lit('K', 4) + ", " + P + ", " + C +
         ", NULL, NULL, " + lit('V', 1) +
         ", NULL, 'N', NULL, NULL, 'S', 'CT', false, NULL);"
         "INSERT INTO executions (id, project_id, collection_id, function_version_id, function_id, triggered_on, "
         "triggered_by_id) VALUES (" +
         e + ", " + P + ", " + C + ", " + lit('V', 1) + ", " + lit('F', 1) + ", now(), " + U +
         ");"
         "INSERT INTO transactions VALUES (" +
         lit('A', 1) + ", " + P + ", " + C + ", " + e + ", 'Collection', 'k', now(), " + U + ", " + G + ");";
}

// The tests share one catalog and only read from it, so they can run in any order or alone. A test
// that wrote rows would change what the others select.
class CatalogStateConditions : public ::testing::Test {
protected:
  // GoogleTest runs this once, before the first test of the suite. The catalog has to be installed
  // before the seed, whose inserts need its tables.
  static void SetUpTestSuite() {
    catalog_ = qx::testing::TestCatalog::installed("conds");
    catalog_.sql(seed());
  }

  // The rows of a statement as the owner, every project visible.
  static PgRows rows(const SqlStatement& statement, PgFormat format) {
    // The text and its parameters are passed on together, so whatever a rendered condition has
    // bound reaches the server with it. The caller picks the format: text where values are
    // compared as strings, binary where decode_rows reads them.
    return catalog_.rows(statement.text, statement.param_texts(), format);
  }

  // The names of the rows of a relation that the condition selects, in order.
  static std::vector<std::string> names(const schema::Condition& condition, std::string_view relation) {
    SqlStatement statement;
    statement.text = "SELECT name FROM " + quote_identifier(relation) + " WHERE ";
    // Rendering appends to the statement, so it has to come after the WHERE and before the ORDER
    // BY.
    qx::queries::condition_sql(condition).render(statement);
    // PostgreSQL promises no row order without this, and the result is compared element by
    // element; expected lists must therefore be written in name order.
    statement.text += " ORDER BY name";
    PgRows found = rows(statement, PgFormat::Text);
    std::vector<std::string> out;
    for (int i = 0; i < found.rows(); ++i)
      out.emplace_back(found.value(i, 0));
    return out;
  }

  static inline qx::testing::TestCatalog catalog_;
};

using Names = std::vector<std::string>;

TEST_F(CatalogStateConditions, HistoryRowsAreSelectedByTheirStatus) {
  struct Case {
    std::string name;
    schema::Condition condition;
    std::string relation;
    Names selected;
  };
  // Frozen rows count as not deleted but not as active: t2 and f2 appear only in the "not deleted"
  // lists, and t3 and f3 in none. The function f4 is active but disabled, so it is in the active
  // list and drops out once enabled is also asked for.
  const Case cases[] = {
      {"tables active", schema::tables_active(), "tables__with_names", {"t1", "t4"}},
      {"tables not deleted (view)", schema::tables_with_names_not_deleted(), "tables__with_names", {"t1", "t2", "t4"}},
      {"tables not deleted", schema::tables_not_deleted(), "tables", {"t1", "t2", "t4"}},
      {"user tables not deleted", schema::tables_not_deleted_by_system(false), "tables__with_names", {"t1", "t2"}},
      {"system tables not deleted", schema::tables_not_deleted_by_system(true), "tables__with_names", {"t4"}},
      {"functions active", schema::functions_active(), "functions", {"f1", "f4"}},
      {"functions not deleted", schema::functions_not_deleted(), "functions", {"f1", "f2", "f4"}},
      {"functions active and enabled", schema::active_enabled_functions(), "functions", {"f1"}},
      {"functions not deleted (view)",
       schema::functions_with_names_not_deleted(),
       "functions__with_names",
       {"f1", "f2", "f4"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names(c.condition, c.relation), c.selected) << c.name;
}

// Read through an alias, as statements over a view or a sub-query test them.
TEST_F(CatalogStateConditions, DependenciesTriggersAndWorkersAreSelectedByTheirStatusThroughAnAlias) {
  // Gives a count, not identifiers. The alias handed to condition_sql must be the one in the FROM
  // clause, since PostgreSQL refuses the relation's own name once it has an alias. A count yields
  // one row even when nothing matches, so reading value (0, 0) holds for the "0" case too.
  auto ids = [](const schema::Condition& condition, std::string_view relation) {
    SqlStatement statement;
    statement.text = "SELECT count(*) FROM " + quote_identifier(relation) + " AS \"read\" WHERE ";
    qx::queries::condition_sql(condition, "read").render(statement);
    return std::string(rows(statement, PgFormat::Text).value(0, 0));
  };
  struct Case {
    std::string name;
    schema::Condition condition;
    std::string relation;
    std::string count;
  };
  // Of the triggers, one is active, one frozen and one deleted, hence 1 active and 2 not deleted.
  // Of the three scheduled workers the view shows two, the runner and the enabled cron trigger;
  // the disabled one is missing from it, so asking for it gives 0.
  const Case cases[] = {
      {"dependencies active", schema::dependencies_active(), "dependencies", "1"},
      {"dependencies active (view)", schema::dependencies_with_names_active(), "dependencies__with_names", "1"},
      {"triggers active", schema::triggers_active(), "triggers__with_names", "1"},
      {"triggers not deleted", schema::triggers_not_deleted(), "triggers", "2"},
      {"triggers active (current)", schema::triggers_active(), "triggers_current", "1"},
      {"workers scheduled", schema::workers_in_status(WorkerStatus::Scheduled), "workers__with_names", "2"},
      {"workers running", schema::workers_in_status(WorkerStatus::Running), "workers__with_names", "1"},
      {"enabled runners scheduled", schema::workers_by(true, WorkerType::FunctionRunner, WorkerStatus::Scheduled),
       "workers__with_names", "1"},
      {"enabled cron triggers scheduled", schema::workers_by(true, WorkerType::CronTrigger, WorkerStatus::Scheduled),
       "workers__with_names", "1"},
      {"disabled cron triggers scheduled", schema::workers_by(false, WorkerType::CronTrigger, WorkerStatus::Scheduled),
       "workers__with_names", "0"},
      {"enabled runners running", schema::workers_by(true, WorkerType::FunctionRunner, WorkerStatus::Running),
       "workers__with_names", "1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(c.condition, c.relation), c.count) << c.name;
}

TEST_F(CatalogStateConditions, ATransactionRowDecodesFromItsTable) {
  SqlStatement statement;
  statement.text = "SELECT * FROM transactions";
  auto decoded = decode_rows<TransactionDB>(rows(statement, PgFormat::Binary));
  // A fatal check, as are the size checks: going on would dereference a failed result or take the
  // front of an empty vector.
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
  ASSERT_EQ(decoded->size(), 1u);
  const TransactionDB& row = decoded->front();
  EXPECT_EQ(row.transaction_by.str(), "Collection");
  EXPECT_EQ(row.transaction_key.str(), "k");
  // lit() yields 28 characters, the 26 of the identifier between two quotes; the substring drops
  // the quotes and leaves 0000000000000000000E000010.
  EXPECT_EQ(row.execution_id.text(), lit('E', 1).substr(1, 26));
}

} // namespace state_conditions_test
