// Column sets, sources, orderings and write targets of the catalog relations.

#include <gtest/gtest.h>

#include "qx/queries/catalog_parts.hpp"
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

namespace catalog_parts_test {

using namespace qx::queries;
namespace o = qx::objects;
using Texts = std::vector<std::optional<std::string>>;

// Every column of the form, as a select list.
template <o::CatalogForm F> Select& select_all(Select& s) { return s.columns(o::field_list<F>()); }

// Checks the SQL that column forms, orderings and write targets produce, as text and without a
// database. The helper here selects a form's whole column list from its relation and returns the
// relation's name with the number of columns, which the first test compares with a table of
// expected counts. The other tests compare full statements, built by passing record members where
// a column is meant, so that a renamed or reordered column shows up in the text.
template <o::CatalogForm F> std::pair<std::string_view, std::size_t> selected() {
  Select s;
  select_all<F>(s);
  from_relation<F>(s);
  // Copied out because the statement is a temporary; the count below needs both iterators on the
  // same string.
  const std::string text = s.statement().text;
  // one quoted name per column, plus the relation
  std::size_t quotes = std::count(text.begin(), text.end(), '"');
  // Each quoted name has two quotes, and one of the names is the relation: 13 columns give 28
  // quotes, 14 names, 13 after the subtraction. This holds only while columns are written
  // unqualified and without quoted aliases, as a name like "t"."id" would count twice.
  return {o::table_ident<F>(), quotes / 2 - 1};
}

TEST(CatalogParts, ColumnSetsSelectEveryColumnOfTheirRelation) {
  // Each entry pairs what the builder selected with the expected column count. Adding a column to
  // a form means raising its number here.
  const std::vector<std::pair<std::pair<std::string_view, std::size_t>, std::size_t>> cases = {
      {selected<o::TableColumns>(), 13},
      {selected<o::TableWithNamesColumns>(), 17},
      {selected<o::FunctionColumns>(), 19},
      {selected<o::FunctionWithNamesColumns>(), 22},
      {selected<o::FunctionVersionWithNamesColumns>(), 22},
      {selected<o::FunctionPatchColumns>(), 11},
      {selected<o::DependencyColumns>(), 13},
      {selected<o::DependencyWithNamesColumns>(), 15},
      {selected<o::TriggerColumns>(), 11},
      {selected<o::TriggerWithNamesColumns>(), 13},
      {selected<o::WorkerColumns>(), 14},
      {selected<o::PhysicalFunctionRunColumns>(), 22},
      {selected<o::PhysicalTableDataVersionColumns>(), 21},
      {selected<o::PhysicalTableDataVersionWithNamesColumns>(), 29},
      {selected<o::LogicalFunctionRunInputColumns>(), 9},
      {selected<o::LogicalFunctionRunPointerColumns>(), 8},
      {selected<o::LogicalTableDataVersionPointerColumns>(), 8},
      {selected<o::LogicalTableDataVersionActiveColumns>(), 12},
      {selected<o::CollectionResolvedColumns>(), 14},
      {selected<o::RoleWithNamesColumns>(), 12},
      {selected<o::RoleColumns>(), 10},
      {selected<o::ProjectActiveColumns>(), 8},
      {selected<o::ProjectWithNamesColumns>(), 10},
      {selected<o::WorkerWithNamesColumns>(), 23},
      {selected<o::ExecutionColumns>(), 10},
      {selected<o::ExecutionWithStatusColumns>(), 20},
      {selected<o::TransactionColumns>(), 8},
      {selected<o::CollectionWithNamesColumns>(), 17},
      {selected<o::UserColumns>(), 13},
      {selected<o::UserWithNamesColumns>(), 15},
      {selected<o::UserRoleColumns>(), 6},
      {selected<o::UserRoleWithNamesColumns>(), 9},
      {selected<o::GroupColumns>(), 8},
      {selected<o::GroupWithNamesColumns>(), 10},
      {selected<o::PermissionWithNamesColumns>(), 11},
      {selected<o::LogicalFunctionRunColumns>(), 12},
      {selected<o::LogicalTableDataVersionColumns>(), 12},
  };
  // An EXPECT, so one wrong form does not hide the others; the relation's name is printed to tell
  // them apart.
  for (const auto& [got, count] : cases)
    EXPECT_EQ(got.second, count) << got.first;
}

TEST(CatalogParts, TablesColumnsAreUnqualifiedInTableOrder) {
  Select s;
  select_all<o::TableColumns>(s);
  from_relation<o::TableColumns>(s);
  // Terms appear in the order of the calls: name first, then defined_on to break ties between
  // equal names.
  order_by(s, &qx::records::TableDB::name, Direction::Asc);
  order_by(s, &qx::records::TableDB::defined_on, Direction::Desc);
  EXPECT_EQ(s.statement().text,
            R"(SELECT "id", "collection_id", "table_id", "name", "function_id", "function_version_id", )"
            R"("function_param_pos", "private", "partitioned", "defined_on", "defined_by_id", "status", "table_type")"
            R"( FROM "tables" ORDER BY "name" ASC, "defined_on" DESC)");
}

TEST(CatalogParts, TheRunFormSelectsItsTwelveRunColumns) {
  Select s;
  select_all<o::LogicalFunctionRunColumns>(s);
  // No relation was given to this Select, so the text ends after the last column with no FROM
  // clause.
  EXPECT_EQ(s.statement().text,
            R"(SELECT "id", "project_id", "collection_id", "execution_id", "transaction_id", "function_id", )"
            R"("function_version_id", "trigger", "triggered_on", "triggered_by_id", "status", "group_id")");
  // With an alias the column is qualified by that alias; without one, as in the last check, by the
  // table's own name.
  EXPECT_EQ(qcol(ids::producer_lfr, &qx::records::LogicalFunctionRunDB::status).statement().text,
            R"("producer_lfr"."status")");
  EXPECT_EQ(qcol(&qx::records::TableDB::name).statement().text, R"("tables"."name")");
}

TEST(CatalogParts, InsertRowsMustHaveOneValuePerColumn) {
  Insert i = insert_into<o::UserRoleColumns>();
  i.values(
      {std::string("ur1"), std::string("u1"), std::string("r1"), std::string("t"), std::string("u"), std::string("t")});
  // Built while the Insert holds just the complete row, to show that six values for six columns
  // pass.
  qx::Result<SqlStatement> ok = i.statement();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->text, R"(INSERT INTO "users_roles" ("id", "user_id", "role_id", "added_on", "added_by_id", )"
                      R"("fixed") VALUES ($1, $2, $3, $4, $5, $6))");
  // Adds a second row to the same Insert. values() itself reports nothing; the mismatch surfaces
  // when the statement is built, and one short row fails the whole statement even though the first
  // row is complete.
  i.values({std::string("ur2")});
  qx::Result<SqlStatement> short_row = i.statement();
  ASSERT_FALSE(short_row.has_value());
  // The numbers are the column count, then the value count of the short row.
  EXPECT_EQ(short_row.error().message(), "Error building SQL Query: Columns and values length mismatch: 6 != 1");
  EXPECT_EQ(short_row.error().api_error(), qx::ApiError::InternalError);
}

TEST(CatalogParts, UpdateSetsColumnsOfItsTable) {
  Update u = update_of<o::LogicalFunctionRunUpdateColumns>();
  set(u, o::column<o::LogicalFunctionRunUpdateColumns>(&qx::records::LogicalFunctionRunDB::status),
      SqlValue(std::string("C")));
  // Comes after the SET value, so it takes $2, and the parameter list below must hold "C" before
  // "r1" to match the placeholders.
  u.where(eq(Sql::ident("id"), Sql::value(std::string("r1"))));
  qx::Result<SqlStatement> s = u.statement();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->text, R"(UPDATE "logical_function_runs" SET "status" = $1 WHERE "id" = $2)");
  EXPECT_EQ(s->param_texts(), (Texts{"C", "r1"}));
}

} // namespace catalog_parts_test
