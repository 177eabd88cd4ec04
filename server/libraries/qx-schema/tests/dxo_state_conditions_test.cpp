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

struct Rendered {
  std::string text;
  std::vector<std::optional<std::string>> params;
};

Rendered render(const schema::Condition& c) {
  SqlStatement statement;
  c.render(statement);
  return {statement.text, statement.param_texts()};
}

using P = std::vector<std::optional<std::string>>;

TEST(StateConditions, RenderAsComparisonsWithBoundCodes) {
  struct Case {
    std::string name;
    schema::Condition condition;
    std::string text;
    P params;
  };
  const Case cases[] = {
      {"tables active", schema::tables_active(), R"("tables__with_names"."status" = $1)", {"A"}},
      {"tables not deleted (view)",
       schema::tables_with_names_not_deleted(),
       R"(("tables__with_names"."status" = $1 OR "tables__with_names"."status" = $2))",
       {"A", "F"}},
      {"tables not deleted",
       schema::tables_not_deleted(),
       R"(("tables"."status" = $1 OR "tables"."status" = $2))",
       {"A", "F"}},
      {"triggers active", schema::triggers_active(), R"("triggers__with_names"."status" = $1)", {"A"}},
      {"functions active", schema::functions_active(), R"("functions"."status" = $1)", {"A"}},
      {"functions not deleted",
       schema::functions_not_deleted(),
       R"(("functions"."status" = $1 OR "functions"."status" = $2))",
       {"A", "F"}},
      {"patches active", schema::function_patches_active(), R"("function_patches"."status" = $1)", {"A"}},
      {"dependencies active (view)",
       schema::dependencies_with_names_active(),
       R"("dependencies__with_names"."status" = $1)",
       {"A"}},
  };
  for (const auto& c : cases) {
    auto r = render(c.condition);
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.params, c.params) << c.name;
    EXPECT_EQ(c.condition.join, schema::Condition::Join::All) << c.name;
  }
}

TEST(StateConditions, FiltersTakeTheGivenValues) {
  struct Case {
    std::string name;
    schema::Condition condition;
    std::string text;
    P params;
  };
  const Case cases[] = {
      {"active and enabled functions",
       schema::active_enabled_functions(),
       R"(("functions"."status" = $1 AND "functions"."enabled" = $2::boolean))",
       {"A", "true"}},
      {"not deleted functions (view)",
       schema::functions_with_names_not_deleted(),
       R"(("functions__with_names"."status" = $1 OR "functions__with_names"."status" = $2))",
       {"A", "F"}},
      {"not deleted tables by system flag",
       schema::tables_not_deleted_by_system(false),
       R"((("tables__with_names"."status" = $1 OR "tables__with_names"."status" = $2) AND )"
       R"("tables__with_names"."system" = $3::boolean))",
       {"A", "F", "false"}},
      {"tables in a status",
       schema::tables_in_status(TableStatus::Deleted),
       R"("tables__with_names"."status" = $1)",
       {"D"}},
      {"active dependencies", schema::dependencies_active(), R"("dependencies"."status" = $1)", {"A"}},
      {"workers in a status",
       schema::workers_in_status(WorkerStatus::Running),
       R"("workers__with_names"."status" = $1)",
       {"R"}},
      {"workers by flag, type and status",
       schema::workers_by(true, WorkerType::CronTrigger, WorkerStatus::Scheduled),
       R"(("workers__with_names"."worker_enabled" = $1::boolean AND "workers__with_names"."worker_type" = $2 AND )"
       R"("workers__with_names"."status" = $3))",
       {"true", "CT", "S"}},
  };
  for (const auto& c : cases) {
    auto r = render(c.condition);
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.params, c.params) << c.name;
  }
}

TEST(StateConditions, GroupsNegationAndEmptyGroups) {
  auto a = schema::Condition::eq({"t", "a"}, SqlValue(std::string("x")));
  auto b = schema::Condition::eq({"t", "b"}, SqlValue(std::int32_t{7}));
  struct Case {
    schema::Condition condition;
    std::string text;
  };
  const Case cases[] = {
      {schema::Condition::all({}), "TRUE"},
      {schema::Condition::any({}), "FALSE"},
      {schema::Condition::any({a}), R"("t"."a" = $1)"},
      {schema::Condition::any({a, b}).negate(), R"(NOT (("t"."a" = $1 OR "t"."b" = $2::int4)))"},
      {schema::Condition::all({schema::Condition::any({a, b}), a.negate()}),
       R"((("t"."a" = $1 OR "t"."b" = $2::int4) AND NOT ("t"."a" = $3)))"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(render(c.condition).text, c.text);
}

TEST(StateConditions, EnumerationsAreWrittenAsTheirCodes) {
  struct Case {
    SqlValue value;
    std::string text;
  };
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
    ASSERT_TRUE(std::holds_alternative<std::string>(c.value)) << c.text;
    EXPECT_EQ(std::get<std::string>(c.value), c.text);
  }
}

TEST(StateConditions, ValuesAreShownBesideAFailedStatement) {
  struct Case {
    SqlValue value;
    std::string shown;
  };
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

TEST(ColumnLookup, EachValueTypeHasItsOneColumnOfPhysicalTableDataVersions) {
  struct Case {
    TypeId type;
    std::size_t ordinal;
    std::string_view column;
  };
  const Case cases[] = {
      {type_id_of<PhysicalTableDataVersionId>(), 1, "id"},
      {type_id_of<ProjectId>(), 2, "project_id"},
      {type_id_of<TableId>(), 4, "table_id"},
      {type_id_of<FunctionVersionId>(), 7, "function_version_id"},
      {type_id_of<std::optional<FunctionVersionId>>(), 8, "function_version_patch_id"},
      {type_id_of<PhysicalFunctionRunId>(), 11, "physical_function_run_id"},
      {type_id_of<TriggeredOn>(), 13, "triggered_on"},
      {type_id_of<std::optional<HasData>>(), 15, "has_data"},
      {type_id_of<std::optional<PhysicalTableDataVersionId>>(), 21, "with_data_table_data_version_id"},
      {type_id_of<UserId>(), 22, ""},
      {type_id_of<HasData>(), 22, ""},
  };
  for (const auto& c : cases) {
    std::size_t ordinal = schema::physical_table_data_version_column(c.type);
    EXPECT_EQ(ordinal, c.ordinal) << c.column;
    auto column = schema::column_at<PhysicalTableDataVersionColumns>(ordinal);
    if (c.column.empty()) {
      EXPECT_FALSE(column.has_value());
    } else {
      ASSERT_TRUE(column.has_value()) << c.column;
      EXPECT_EQ(column->table, "physical_table_data_versions");
      EXPECT_EQ(column->column, c.column);
    }
  }
}

TEST(ColumnLookup, FunctionPatchColumnsByOrdinal) {
  EXPECT_EQ(table_ident<FunctionPatchColumns>(), "function_patches");
  EXPECT_EQ(schema::column_at<FunctionPatchColumns>(2)->column, "parent_function_version_id");
  EXPECT_EQ(schema::column_at<FunctionPatchColumns>(11)->column, "status");
  EXPECT_FALSE(qx::schema::column_at<FunctionPatchColumns>(0).has_value());
  EXPECT_FALSE(qx::schema::column_at<FunctionPatchColumns>(12).has_value());
}

} // namespace dxo_state_conditions_test
