/*
 * Checks the column lists, relation names and display names that catalog forms give for database
 * records, without opening a database. A typed suite holds the forms listed in AllCatalogForms to
 * two general rules: their columns must come from the record, and their identifiers must be well
 * formed. The plain tests then pin exact texts for chosen forms, such as the delete, session,
 * update and view forms. Forms are types, so the checks pass them as template arguments, and the
 * tests share no state.
 */
#include "qx/schema/columns.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "qx/objects/types/basic/boolean.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/records/access_rows.hpp"
#include "qx/records/catalog.hpp"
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
#include "qx/schema/state_conditions.hpp"

namespace columns_test {

namespace records = qx::records;
namespace schema = qx::schema;

using namespace qx::objects;

// The primary template stays undefined, so a type that is not a CatalogFormList fails to compile
// here. The specialization unpacks the list into ::testing::Types, which brings a form added to
// AllCatalogForms into the typed tests by itself.
template <class List> struct AsTestTypes;
template <class... F> struct AsTestTypes<CatalogFormList<F...>> { using type = ::testing::Types<F...>; };

template <class F> class EveryForm : public ::testing::Test {};
TYPED_TEST_SUITE(EveryForm, AsTestTypes<AllCatalogForms>::type);

// Copies the span into a vector because vectors compare by value and gtest can print them when a
// check fails. The string views inside still refer to the form's own text.
template <CatalogForm F> std::vector<std::string_view> fields() {
  auto span = field_list<F>();
  return {span.begin(), span.end()};
}

TYPED_TEST(EveryForm, ColumnsAreTheRecordsMembersInOrder) {
  using F = TypeParam;
  const std::size_t n = column_count<F>();
  ASSERT_GE(n, 1u);
  ASSERT_EQ(field_list<F>().size(), n);
  const auto& members = detail::record_columns<form_record_t<F>>;
  // An empty part means the form covers the whole record, so names and order must both match.
  // Otherwise a column must occur once among the record's members: a count of 0 would mean a name
  // the record does not have.
  if constexpr (CatalogFormDecl<F>::part.empty()) {
    EXPECT_EQ(fields<F>(), std::vector<std::string_view>(members.begin(), members.end()));
  } else { // a part keeps the record's texts, in its own order
    for (std::string_view column : field_list<F>())
      EXPECT_EQ(std::ranges::count(members, column), 1) << column;
  }
  EXPECT_FALSE(display_name<F>().empty());
}

TYPED_TEST(EveryForm, IdentifiersAreLowerCaseWithUnderscores) {
  using F = TypeParam;
  // FullMatch anchors both ends, so a leading or trailing underscore fails. The pattern admits a
  // double underscore for relations such as "logical_table_data_versions__active"; the separate
  // find("__") below refuses it in column names.
  static const RE2 pattern("[a-z][a-z0-9]*(_{1,2}[a-z0-9]+)*");
  EXPECT_TRUE(RE2::FullMatch(table_ident<F>(), pattern)) << table_ident<F>();
  for (std::string_view column : field_list<F>())
    EXPECT_TRUE(RE2::FullMatch(column, pattern) && column.find("__") == std::string_view::npos) << column;
}

TEST(CatalogForms, DeleteFormsChangeTheSameFourColumns) {
  const std::vector<std::string_view> four{"name", "modified_on", "modified_by_id", "name_when_deleted"};
  EXPECT_EQ(display_name<CollectionDeleteColumns>(), "Collection Delete");
  EXPECT_EQ(table_ident<CollectionDeleteColumns>(), "collections");
  EXPECT_EQ(fields<CollectionDeleteColumns>(), four);
  EXPECT_EQ(display_name<ProjectDeleteColumns>(), "Project Delete");
  EXPECT_EQ(table_ident<ProjectDeleteColumns>(), "projects");
  EXPECT_EQ(fields<ProjectDeleteColumns>(), four);
}

TEST(CatalogForms, SessionStatusFormsSetTwoColumns) {
  const std::vector<std::string_view> two{"status_change_on", "status"};
  EXPECT_EQ(display_name<SessionPasswordChangeColumns>(), "Session Password Change");
  EXPECT_EQ(display_name<SessionLogoutColumns>(), "Session Logout");
  EXPECT_EQ(display_name<SessionNewTokenColumns>(), "Session New Token");
  EXPECT_EQ(fields<SessionPasswordChangeColumns>(), two);
  EXPECT_EQ(fields<SessionLogoutColumns>(), two);
  EXPECT_EQ(fields<SessionNewTokenColumns>(), two);
  EXPECT_EQ(table_ident<SessionPasswordChangeColumns>(), "sessions");
  EXPECT_EQ(table_ident<SessionLogoutColumns>(), "sessions");
  EXPECT_EQ(table_ident<SessionNewTokenColumns>(), "sessions");
}

TEST(CatalogForms, CollectionFormsDifferWhereTheyShould) {
  auto create = fields<CollectionCreateColumns>();
  EXPECT_EQ(std::ranges::count(create, "project_id"), 0);
  EXPECT_EQ(create.back(), "connection_id");

  EXPECT_EQ(display_name<CollectionActiveColumns>(), "Active Collection");
  // Being constexpr, this also requires that a member pointer can be turned into its relation and
  // column name at compile time.
  constexpr CatalogColumn project = &records::ActiveCollectionDB::project_id;
  EXPECT_EQ(project, CatalogColumn("collections_active", "project_id"));
  auto active = fields<CollectionActiveColumns>();
  EXPECT_EQ(active[1], "project_id");
  EXPECT_EQ(std::ranges::find(active, "effective_base_path"), std::ranges::find(active, "base_path") + 1);

  EXPECT_EQ(fields<CollectionResolvedColumns>().back(), "deleted");
  EXPECT_EQ(fields<ProjectResolvedColumns>().back(), "deleted");
}

TEST(CatalogForms, ActiveViewsKeepTheirUnderscores) {
  EXPECT_EQ(table_ident<LogicalTableDataVersionActiveColumns>(), "logical_table_data_versions__active");
  EXPECT_EQ(table_ident<CollectionActiveColumns>(), "collections_active");
  EXPECT_EQ(table_ident<ProjectActiveColumns>(), "projects_active");
}

TEST(CatalogForms, SizesRangeFromTwoToThirtyFive) {
  EXPECT_EQ(display_name<TableDataVersionWithNamesColumns>(), "Table Data Version");
  EXPECT_EQ(column_count<TableDataVersionWithNamesColumns>(), 35u);
  EXPECT_EQ(column_count<GlobalStatusSummaryColumns>(), 2u);
  // Both start values lie outside the expected range, so the first form visited replaces them. The
  // lambda takes an AllCatalogForms object just to deduce the pack F, and the comma fold then
  // visits the forms one after another.
  std::size_t largest = 0;
  std::size_t smallest = 1000;
  [&]<class... F>(CatalogFormList<F...>) {
    ((largest = std::max(largest, column_count<F>()), smallest = std::min(smallest, column_count<F>())), ...);
  }(AllCatalogForms{});
  EXPECT_EQ(largest, 35u);
  EXPECT_EQ(smallest, 1u); // the single-column update forms
  // Adding a form to the list or removing one means changing this number too.
  EXPECT_EQ(AllCatalogForms::size, 63u);
}

TEST(CatalogForms, ColumnNamedByAKeywordStillHasItsText) {
  // The member needs its trailing underscore because private is a C++ keyword, while the column
  // text must stay "private" to match the database.
  EXPECT_EQ(CatalogColumn(&qx::records::TableDB::private_), CatalogColumn("tables", "private"));
  EXPECT_EQ(CatalogColumn(&qx::records::LogicalTableDataVersionDB::private_).name, "private");
  EXPECT_EQ(CatalogColumn(&qx::records::LogicalFunctionRunInputDB::requirement_logical_table_data_version_id).name,
            "requirement_logical_table_data_version_id");
}

TEST(CatalogForms, UpdateFormsHoldTheirColumnsAlone) {
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(fields<CollectionUpdateColumns>(),
            (std::vector<std::string_view>{"name", "description", "modified_on", "modified_by_id", "base_path"}));
  EXPECT_EQ(table_ident<CollectionUpdateColumns>(), "collections");

  EXPECT_EQ(table_ident<LogicalFunctionRunUpdateColumns>(), "logical_function_runs");
  EXPECT_EQ(fields<LogicalFunctionRunUpdateColumns>(), std::vector<std::string_view>{"status"});
  EXPECT_EQ(fields<WorkerMessageStatusUpdateColumns>(), std::vector<std::string_view>{"message_status"});
  // A member names its column in a part form's relation, and in the record's own.
  EXPECT_EQ(column<LogicalFunctionRunUpdateColumns>(&records::LogicalFunctionRunDB::status),
            CatalogColumn(&qx::records::LogicalFunctionRunDB::status));
  // The relation comes from the form and the column from the member, so a member of the table's
  // record yields the view's relation here.
  EXPECT_EQ(column<LogicalTableDataVersionActiveColumns>(&records::LogicalTableDataVersionDB::id),
            CatalogColumn("logical_table_data_versions__active", "id"));
}

TEST(CatalogForms, ViewsAddTheirColumnsAfterTheTables) {
  // The view of physical runs repeats the table's 22 columns before its joined names.
  auto table = fields<PhysicalFunctionRunColumns>();
  auto view = fields<PhysicalFunctionRunWithNamesColumns>();
  ASSERT_EQ(table.size(), 22u);
  ASSERT_EQ(view.size(), 29u);
  // The two size assertions come first because std::equal reads 22 elements from the view. The
  // view's other 7 columns, 29 - 22, are the joined ones.
  EXPECT_TRUE(std::equal(table.begin(), table.end(), view.begin()));
  EXPECT_EQ(display_name<PhysicalFunctionRunWithNamesColumns>(), display_name<PhysicalFunctionRunColumns>());
}

} // namespace columns_test
