/*
 * Checks the state conditions and filters the schema library builds, and how single values are
 * written for a statement or for display. A condition is a tree of comparisons and groups, so
 * `shown` flattens it to one line of text and the first two tests compare that line with the
 * expected one. The other two tests skip the tree and look at values alone. Each test walks a
 * table of cases and prints the case's name or text when one fails, except the last, which
 * compares the display text directly.
 */
#include "qx/schema/state_conditions.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/records/rows/collections.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/executions.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/identity.hpp"
#include "qx/records/rows/permissions.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/records/rows/tables.hpp"
#include "qx/records/rows/transactions.hpp"
#include "qx/records/rows/triggers.hpp"
#include "qx/records/rows/workers.hpp"

namespace dxo_state_conditions_test {

namespace schema = qx::schema;

using namespace qx::objects;
using namespace qx::records;

// A condition as "table.column = value" comparisons, a group of several in parentheses: what the
// query steps write, less the quoting and numbering of the statement.
std::string shown(const schema::Condition& c) {
  // A comparison is a leaf: it returns here, and `join` and `parts` are not looked at.
  if (c.equals)
    return std::string(c.equals->column.table) + "." + std::string(c.equals->column.column) + " = " +
           to_display_string(c.equals->value);
  // Parts are written in their stored order, so the expected texts fix the order too. For the two
  // table states, `parts` is first "tables.status = 'A'" and then gains " OR tables.status = 'F'".
  std::string parts;
  for (const schema::Condition& part : c.parts)
    parts += (parts.empty() ? "" : c.join == schema::Condition::Join::All ? " AND " : " OR ") + shown(part);
  // A group of one part gets no parentheses of its own, so a wrapper around a single part leaves
  // no trace in the text. A condition with neither comparison nor parts gives an empty string.
  return c.parts.size() > 1 ? "(" + parts + ")" : parts;
}

TEST(StateConditions, AreComparisonsWithTheStoredCodes) {
  struct Case {
    std::string name;
    schema::Condition condition;
    std::string text;
  };
  const Case cases[] = {
      {"tables active", schema::tables_active(), "tables__with_names.status = 'A'"},
      {"tables not deleted (view)", schema::tables_with_names_not_deleted(),
       "(tables__with_names.status = 'A' OR tables__with_names.status = 'F')"},
      {"tables not deleted", schema::tables_not_deleted(), "(tables.status = 'A' OR tables.status = 'F')"},
      {"triggers active", schema::triggers_active(), "triggers__with_names.status = 'A'"},
      {"triggers not deleted", schema::triggers_not_deleted(), "(triggers.status = 'A' OR triggers.status = 'F')"},
      {"functions active", schema::functions_active(), "functions.status = 'A'"},
      {"functions not deleted", schema::functions_not_deleted(), "(functions.status = 'A' OR functions.status = 'F')"},
      {"dependencies active (view)", schema::dependencies_with_names_active(), "dependencies__with_names.status = 'A'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(c.condition), c.text) << c.name;
    // This holds for the OR cases too. Their outer condition joins with All and has one part, the
    // OR group, which brings the parentheses seen in the text. The text alone cannot tell this
    // from a bare OR group, hence the separate check.
    EXPECT_EQ(c.condition.join, schema::Condition::Join::All) << c.name;
  }
}

TEST(StateConditions, FiltersTakeTheGivenValues) {
  struct Case {
    std::string name;
    schema::Condition condition;
    std::string text;
  };
  // In the system flag case the OR pair is one part of an AND, and its parentheses matter: AND
  // binds tighter in SQL, so without them the flag would restrict only the 'F' rows. Flags show as
  // bare true or false, while enumerations show as quoted codes.
  const Case cases[] = {
      {"active and enabled functions", schema::active_enabled_functions(),
       "(functions.status = 'A' AND functions.enabled = true)"},
      {"not deleted functions (view)", schema::functions_with_names_not_deleted(),
       "(functions__with_names.status = 'A' OR functions__with_names.status = 'F')"},
      {"not deleted tables by system flag", schema::tables_not_deleted_by_system(false),
       "((tables__with_names.status = 'A' OR tables__with_names.status = 'F') AND tables__with_names.system = false)"},
      {"active dependencies", schema::dependencies_active(), "dependencies.status = 'A'"},
      {"workers in a status", schema::workers_in_status(WorkerStatus::Running), "workers__with_names.status = 'R'"},
      {"workers by flag, type and status", schema::workers_by(true, WorkerType::CronTrigger, WorkerStatus::Scheduled),
       "(workers__with_names.worker_enabled = true AND workers__with_names.worker_type = 'CT' AND "
       "workers__with_names.status = 'S')"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(c.condition), c.text) << c.name;
  }
}

TEST(StateConditions, EnumerationsAreWrittenAsTheirCodes) {
  struct Case {
    SqlValue value;
    std::string text;
  };
  // A code is unique only within its enumeration: "D" stands for a deleted dependency and for a
  // deleted table alike.
  const Case cases[] = {
      {schema::statement_value(RoleKind::Custom), "custom"},
      {schema::statement_value(TableType::Regular), "R"},
      {schema::statement_value(TableType::DQSummary), "DQS"},
      {schema::statement_value(DependencyStatus::Deleted), "D"},
      {schema::statement_value(FunctionStatus::Frozen), "F"},
      {schema::statement_value(TriggerStatus::Active), "A"},
      {schema::statement_value(TableStatus::Deleted), "D"},
      {schema::statement_value(RoleKind::SysAdmin), "sys_admin"},
  };
  for (const auto& c : cases) {
    // The assertion ends the test before `std::get`, which would throw if the value held another
    // alternative.
    ASSERT_TRUE(std::holds_alternative<std::string>(c.value)) << c.text;
    EXPECT_EQ(std::get<std::string>(c.value), c.text);
  }
}

TEST(StateConditions, ValuesAreShownBesideAFailedStatement) {
  struct Case {
    SqlValue value;
    std::string shown;
  };
  // Text gains single quotes here, unlike the bare code held in the value itself. A shown null
  // does not prove a null value, since a date-time is expected to show the same way.
  const Case cases[] = {
      {SqlValue(true), "true"},
      {SqlValue(std::int64_t{-12}), "-12"},
      {SqlValue(std::string("abc")), "'abc'"},
      {SqlValue(SqlNull{SqlKind::Text}), "null"},
      {SqlValue(SqlDateTime(std::chrono::milliseconds(5))), "null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_display_string(c.value), c.shown);
}

} // namespace dxo_state_conditions_test
