// Key conditions: the column comes from the relation's fields by the key's type, the key is bound.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qx/queries/key_conditions.hpp"
#include "qx/queries/lookups_relations.hpp"

namespace key_conditions_test {

namespace schema = qx::schema;

using namespace qx::queries;
using namespace qx::objects;
using qx::queries::Direction;
using qx::queries::Sql;
using qx::queries::SqlError;
namespace rel = qx::queries::relations;
using Texts = std::vector<std::optional<std::string>>;

// Checks how a typed key turns into a SQL condition: the key's type selects the column in the
// given relation, and its value becomes a bound parameter. Tables of cases hold deferred builders,
// and loops compare the rendered text and the parameter texts. Failure is covered as well, when a
// relation has no column of the key's type, and so is the empty key list. The last two tests turn
// ready-made state conditions into SQL, first with bare column names and then qualified by a
// relation.
const std::string id_text = "0000000000000000000A000010";
// Identifiers are bound in their canonical text: lower case, except the dated logic ids (runs,
// executions, versions) which keep the text they were read from.
const std::string bound = "0000000000000000000a000010";
// Parses the same mixed-case text into whichever id type is asked for, so differences between the
// expected values come from the type alone.
template <class T> T an_id() { return T::parse(id_text).value(); }

// Keeps the build step as a function returning one common result type, so keys of unrelated types
// fit in one list and each condition is built inside the test loop.
struct Case {
  std::string name;
  std::function<std::expected<Sql, SqlError>()> build;
  std::string text;
  Texts params;
};

// The same key type can land on different columns: a function version id tests
// "function_version_id" on tables but the row's own "id" on functions. References that hold an id
// or a name pick their column by what they hold.
std::vector<Case> cases() {
  return {
      {"run_id_is_the_run_table_id",
       [] { return key_condition(rel::logical_function_runs, an_id<LogicalFunctionRunId>()); },
       R"("id" = $1)",
       {id_text}},
      {"execution_id_on_runs",
       [] { return key_condition(rel::logical_function_runs, an_id<ExecutionId>()); },
       R"("execution_id" = $1)",
       {id_text}},
      {"function_version_id_on_tables",
       [] { return key_condition(rel::tables, an_id<FunctionVersionId>()); },
       R"("function_version_id" = $1)",
       {id_text}},
      {"function_version_id_on_functions_is_the_row_id",
       [] { return key_condition(rel::functions, an_id<FunctionVersionId>()); },
       R"("id" = $1)",
       {id_text}},
      {"function_id_on_functions",
       [] { return key_condition(rel::functions, an_id<FunctionId>()); },
       R"("function_id" = $1)",
       {bound}},
      {"first_column_of_the_type_wins",
       [] { return key_condition(rel::users, an_id<UserId>()); },
       R"("id" = $1)",
       {bound}},
      {"name_on_users",
       [] { return key_condition(rel::users, UserName::try_from("ana").value()); },
       R"("name" = $1)",
       {"ana"}},
      {"flag_binds_a_boolean",
       [] { return key_condition(rel::users, UserSystem(true)); },
       R"("system" = $1::boolean)",
       {"true"}},
      {"nullable_column_holds_its_type",
       [] { return key_condition(rel::roles, an_id<ProjectId>()); },
       R"("project_id" = $1)",
       {bound}},
      {"enumeration_binds_its_code",
       [] { return key_condition(rel::physical_function_runs, PhysicalFunctionRunStatus::Done); },
       R"("status" = $1)",
       {"D"}},
      {"tagged_id_tests_the_id_column",
       [] { return key_condition(rel::functions_with_names, FunctionIdName(an_id<FunctionId>())); },
       R"("function_id" = $1)",
       {bound}},
      {"tagged_name_tests_the_name_column",
       [] { return key_condition(rel::functions_with_names, FunctionIdName::parse("load").value()); },
       R"("name" = $1)",
       {"load"}},
      {"collection_name_on_functions_is_the_collection_column",
       [] {
         // Placeholder numbers run on across the keys, in argument order. A collection held by
         // name tests "collection", since "name" on this relation is the function's own.
         return all_keys_condition(rel::functions_with_names, CollectionIdName::parse("c1").value(),
                                   FunctionIdName(an_id<FunctionId>()));
       },
       R"("collection" = $1 AND "function_id" = $2)",
       {"c1", bound}},
      {"collection_id_and_function_name",
       [] {
         // The mirror case: the collection holds an id and the function a name, so both columns
         // switch.
         return all_keys_condition(rel::functions_with_names, CollectionIdName(an_id<CollectionId>()),
                                   FunctionIdName::parse("load").value());
       },
       R"("collection_id" = $1 AND "name" = $2)",
       {bound, "load"}},
      {"user_and_role",
       [] { return all_keys_condition(rel::users_roles, an_id<UserId>(), an_id<RoleId>()); },
       R"("user_id" = $1 AND "role_id" = $2)",
       {bound, bound}},
      {"list_of_text_keys_is_one_array",
       [] {
         // The whole list travels as one array literal in $1, so the text stays the same for lists
         // of two or two hundred ids. The second id is written with a capital A as well and must
         // come out in lower case.
         const std::vector<TableId> keys = {an_id<TableId>(), TableId::parse("0000000000000000000A000020").value()};
         return any_key_condition(rel::tables, std::span<const TableId>(keys));
       },
       R"("table_id" = ANY(CAST($1 AS text[])))",
       {"{\"" + std::string(bound) + "\",\"0000000000000000000a000020\"}"}},
      {"list_of_other_keys_is_one_equality_per_key",
       [] {
         // Flags do not go through the text array; each gets its own typed placeholder. The outer
         // parentheses keep the OR together when the condition is joined to others by AND.
         const std::vector<UserSystem> keys = {UserSystem(true), UserSystem(false)};
         return any_key_condition(rel::users, std::span<const UserSystem>(keys));
       },
       R"(("system" = $1::boolean OR "system" = $2::boolean))",
       {"true", "false"}},
  };
}

TEST(KeyConditions, FindTheColumnByTheKeysType) {
  for (const Case& c : cases()) {
    auto built = c.build();
    // Has to stop the test on failure, because the next step reads the built value. The error text
    // is evaluated only when the assertion fails, when an error is really there.
    ASSERT_TRUE(built.has_value()) << c.name << ": " << built.error().message();
    const SqlStatement statement = built->statement();
    EXPECT_EQ(statement.text, c.text) << c.name;
    EXPECT_EQ(statement.param_texts(), c.params) << c.name;
  }
}

TEST(KeyConditions, TypeTheRelationLacksIsTypeNotFound) {
  struct Lacking {
    std::string name;
    std::function<std::expected<Sql, SqlError>()> build;
    std::string message;
  };
  // In the last row the user id finds its column and the execution id does not; one missing column
  // fails the whole condition, and the message names the key that had no match.
  const std::vector<Lacking> lacking = {
      {"execution_on_tables", [] { return key_condition(rel::tables, an_id<ExecutionId>()); },
       "Type with name '&qx_objects::types::basic::id::ExecutionId' was not found in 'tables'"},
      {"tagged_name_without_name_column",
       [] { return key_condition(rel::tables, FunctionIdName::parse("load").value()); },
       "Type with name '&qx_objects::types::basic::tagged::FunctionIdName' was not found in 'tables'"},
      {"second_key_of_a_pair",
       [] { return all_keys_condition(rel::users_roles, an_id<UserId>(), an_id<ExecutionId>()); },
       "Type with name '&qx_objects::types::basic::id::ExecutionId' was not found in 'users_roles'"},
  };
  for (const Lacking& c : lacking) {
    auto built = c.build();
    // Must come before the error is read, since calling error() on a result that holds a value is
    // undefined.
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(built.error().code(), 5001) << c.name;
    EXPECT_EQ(built.error().message(), c.message) << c.name;
  }
}

// An empty list is a valid input, not an error: it renders as FALSE, so a query using it returns
// no rows instead of all of them.
TEST(KeyConditions, EmptyListMatchesNothing) {
  const std::vector<TableId> none;
  auto built = any_key_condition(rel::tables, std::span<const TableId>(none));
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->statement().text, "FALSE");
}

TEST(StateConditionSql, TestsTheColumnsOfWhateverIsRead) {
  // Both conditions name a table "t", yet the expected texts below show bare columns: without a
  // relation argument the table name is not written.
  const auto a = schema::Condition::eq({"t", "a"}, SqlValue(std::string("x")));
  const auto b = schema::Condition::eq({"t", "b"}, SqlValue(std::int32_t{7}));
  struct Case {
    std::string name;
    schema::Condition condition;
    std::string text;
    Texts params;
  };
  // Empty groups give the neutral values, TRUE for all and FALSE for any, and a group of one loses
  // its parentheses. In the nested case the reused condition is bound again, giving x, 7, x for $1
  // to $3.
  const std::vector<Case> cases = {
      {"tables_not_deleted", schema::tables_not_deleted(), R"(("status" = $1 OR "status" = $2))", {"A", "F"}},
      {"active_enabled_functions",
       schema::active_enabled_functions(),
       R"("status" = $1 AND "enabled" = $2::boolean)",
       {"A", "true"}},
      {"workers_in_status", schema::workers_in_status(WorkerStatus::Done), R"("status" = $1)", {"D"}},
      {"empty_all", schema::Condition::all({}), "TRUE", {}},
      {"empty_any", schema::Condition::any({}), "FALSE", {}},
      {"any_of_one", schema::Condition::any({a}), R"("a" = $1)", {"x"}},
      {"nested",
       schema::Condition::all({schema::Condition::any({a, b}), a}),
       R"(("a" = $1 OR "b" = $2::int4) AND "a" = $3)",
       {"x", "7", "x"}},
  };
  for (const Case& c : cases) {
    const SqlStatement statement = condition_sql(c.condition).statement();
    EXPECT_EQ(statement.text, c.text) << c.name;
    EXPECT_EQ(statement.param_texts(), c.params) << c.name;
  }
}

// Passing a relation name qualifies every column with it, in place of the table held in the
// condition.
TEST(StateConditionSql, OnARelationTestsItsColumnsWhicheverTableTheConditionNames) {
  const SqlStatement statement =
      condition_sql(schema::tables_not_deleted_by_system(false), "tables__current_with_names").statement();
  EXPECT_EQ(statement.text,
            R"(("tables__current_with_names"."status" = $1 OR "tables__current_with_names"."status" = $2) AND )"
            R"("tables__current_with_names"."system" = $3::boolean)");
  EXPECT_EQ(statement.param_texts(), (Texts{"A", "F", "false"}));
}

} // namespace key_conditions_test
