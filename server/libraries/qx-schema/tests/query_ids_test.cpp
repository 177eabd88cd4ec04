// The identifier sets through which composed statements name the catalog.

#include <gtest/gtest.h>

#include "qx/error.hpp"
#include "qx/schema/query_ids.hpp"

namespace query_ids_test {

using namespace qx::schema::ids;

TEST(QueryIds, MembersRenderAsQuotedIdentifiers) {
  EXPECT_EQ(relation<LogicalFunctionRuns>(), "logical_function_runs");
  EXPECT_EQ(ref(LogicalFunctionRuns::Status), "\"status\"");
  EXPECT_EQ(qualified(LogicalFunctionRuns::Id), "\"logical_function_runs\".\"id\"");
  EXPECT_EQ(qualified_by(producer_lfr, LogicalFunctionRuns::Status), "\"producer_lfr\".\"status\"");
  EXPECT_EQ(relation_as<LogicalFunctionRuns>(producer_lfr), "\"logical_function_runs\" AS \"producer_lfr\"");
  EXPECT_EQ(text(TableDataVersionsWithNames::Group), "group");
  EXPECT_EQ(text(LogicalTableDataVersions::Private), "private");
}

TEST(QueryIds, SelectingAllRunColumnsGivesTwelveUnqualifiedColumns) {
  EXPECT_EQ(member_count<LogicalFunctionRuns>(), 13u);
  EXPECT_EQ(all_logical_function_run_columns(),
            "\"id\", \"project_id\", \"collection_id\", \"execution_id\", \"transaction_id\", \"function_id\", "
            "\"function_version_id\", \"trigger\", \"triggered_on\", \"triggered_by_id\", \"status\", \"group_id\"");
}

TEST(QueryIds, SetsOfCreatedNamesStartWithAnOrdinaryMember) {
  EXPECT_EQ(text(MetricsAliases::P), "p");
  EXPECT_EQ(text(MetricsAliases::Proj), "proj");
  EXPECT_EQ(member_count<MetricsAliases>(), 11u);
  EXPECT_EQ(text(MetricsColumns::Bucket), "bucket");
  EXPECT_EQ(text(MetricsColumns::Count), "count");
  EXPECT_EQ(member_count<MetricsColumns>(), 41u);
  EXPECT_EQ(text(RecursiveVersions::ReferenceVersions), "reference_versions");
  EXPECT_EQ(member_count<RecursiveVersions>(), 11u);
}

TEST(QueryIds, SetsWithoutProjectColumn) {
  for (std::size_t i = 0; i < member_count<Transactions>(); ++i)
    EXPECT_NE(text(static_cast<Transactions>(i)), "project_id");
  EXPECT_EQ(member_count<ProjectsResolved>(), 3u);
  EXPECT_EQ(member_count<CollectionsResolved>(), member_count<CollectionsActive>() + 1);
}

} // namespace query_ids_test
