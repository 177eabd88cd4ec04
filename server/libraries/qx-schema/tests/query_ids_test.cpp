// The identifier sets through which composed statements name the catalog.

#include <algorithm>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "qx/error.hpp"
#include "qx/records/rows/collections.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/identity.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/records/rows/transactions.hpp"
#include "qx/schema/columns.hpp"
#include "qx/schema/query_ids.hpp"

namespace query_ids_test {

using namespace qx::schema::ids;

// A pointer to a record member converts to a column that knows both its relation and its name. The
// `constexpr` variable makes the compiler prove that this conversion works at compile time.
TEST(QueryIds, RecordMembersNameTheColumnsOfTheirRelation) {
  namespace records = qx::records;
  using qx::objects::CatalogColumn;
  constexpr CatalogColumn status = &records::LogicalFunctionRunDB::status;
  EXPECT_EQ(status.relation, "logical_function_runs");
  // `quoted` adds the double quotes, while `name` stays bare. SQL needs them for names that are
  // also keywords, such as "group" below.
  EXPECT_EQ(quoted(status.name), "\"status\"");
  EXPECT_EQ(CatalogColumn(&qx::records::TableDataVersionDBWithNames::group).name, "group");
  // `private` is a C++ keyword, so the member carries a trailing underscore that the column name
  // must not have.
  EXPECT_EQ(CatalogColumn(&qx::records::LogicalTableDataVersionDB::private_).name, "private");
  EXPECT_EQ(quoted(producer_lfr), "\"producer_lfr\"");
}

TEST(QueryIds, TheRunRecordGivesTwelveColumns) {
  const auto columns = qx::objects::field_list<qx::objects::LogicalFunctionRunColumns>();
  // Comparing whole vectors checks the order as well as the names, so moving a column fails just
  // as adding or dropping one does.
  EXPECT_EQ(std::vector<std::string_view>(columns.begin(), columns.end()),
            (std::vector<std::string_view>{"id", "project_id", "collection_id", "execution_id", "transaction_id",
                                           "function_id", "function_version_id", "trigger", "triggered_on",
                                           "triggered_by_id", "status", "group_id"}));
}

TEST(QueryIds, SetsOfCreatedNamesStartWithAnOrdinaryMember) {
  EXPECT_EQ(text(MetricsAliases::P), "p");
  EXPECT_EQ(text(MetricsAliases::Proj), "proj");
  // The sizes catch a name added to or removed from a set; the texts around them are only samples.
  EXPECT_EQ(IdentSetDecl<MetricsAliases>::texts.size(), 11u);
  EXPECT_EQ(text(MetricsColumns::Bucket), "bucket");
  EXPECT_EQ(text(MetricsColumns::Count), "count");
  EXPECT_EQ(IdentSetDecl<MetricsColumns>::texts.size(), 41u);
  EXPECT_EQ(text(RecursiveVersions::ReferenceVersions), "reference_versions");
  EXPECT_EQ(IdentSetDecl<RecursiveVersions>::texts.size(), 11u);
}

TEST(QueryIds, RelationsWithoutProjectColumn) {
  using namespace qx::objects;
  EXPECT_EQ(std::ranges::count(field_list<TransactionColumns>(), "project_id"), 0);
  // Only the counts are compared: the resolved list must be exactly one column longer than the
  // active one, whichever column that is.
  EXPECT_EQ(column_count<ProjectResolvedColumns>(), column_count<ProjectActiveColumns>() + 1);
  EXPECT_EQ(column_count<CollectionResolvedColumns>(), column_count<CollectionActiveColumns>() + 1);
}

} // namespace query_ids_test
