// The text of the reference flow query: its derived tables and that every constant is bound; the bucket column and
// the aggregation steps.

#include <gtest/gtest.h>

#include <regex>

#include "metrics_reference.hpp"
#include "qx/queries/metrics_query.hpp"

namespace metrics_query_test {

using namespace qx::queries;

// Dereferences the result directly, so it is meant for queries whose window bounds are in range,
// the one thing metrics_flow_query refuses.
std::string flow_text(const FlowQuery& q) { return reference::metrics_flow_query(q)->statement().text; }

TEST(MetricsFlowText, DerivedTablesOfTheBase) {
  const std::string text = flow_text({});
  // The expected text stops at "$" because the pointer status is a bound parameter whose number
  // depends on what was bound before it.
  EXPECT_NE(text.find(R"( FROM "physical_function_runs" INNER JOIN LATERAL (SELECT "p"."logical_function_run_id" )"
                      R"(FROM "logical_function_run_pointers_current" AS "p" WHERE "p"."physical_function_run_id" = )"
                      R"("physical_function_runs"."id" AND "p"."status" = $)"),
            std::string::npos);
  EXPECT_NE(text.find(R"(INNER JOIN LATERAL (SELECT "p"."id", "p"."collection_id", "p"."group_id", "p"."project_id", )"
                      R"("p"."status", "p"."transaction_id" FROM "logical_function_runs" AS "p" WHERE "p"."id" = )"
                      R"("logical_function_run_pointers"."logical_function_run_id" OFFSET $)"),
            std::string::npos);
  EXPECT_EQ(text.rfind("SELECT DISTINCT ", 0), 0u);
  // four branches
  std::size_t unions = 0;
  // Counts the separators, one fewer than the branches they join.
  for (std::size_t at = text.find(" UNION ALL "); at != std::string::npos; at = text.find(" UNION ALL ", at + 1))
    ++unions;
  EXPECT_EQ(unions, 3u);
}

TEST(MetricsFlowText, ConstantsAreBoundParameters) {
  FlowQuery q;
  // Filling the filters brings their lists into the text, so their values are checked as well.
  q.collections = {qx::objects::CollectionId::new_id()};
  q.excluded_groups = {qx::objects::GroupId::new_id()};
  q.statuses = {qx::objects::LogicalFunctionRunStatus::Done};
  qx::Result<Select> s = reference::metrics_flow_query(q);
  ASSERT_TRUE(s.has_value());
  SqlStatement st = s->statement();
  // Removes placeholders with an optional cast, such as "$12::int4", and quoted identifiers. Any
  // digit or single quote left over would be a literal written into the text.
  const std::string bare = std::regex_replace(st.text, std::regex(R"(\$[0-9]+(::[a-z0-9]+)?|"[^"]*")"), "");
  EXPECT_EQ(bare.find_first_of("0123456789'"), std::string::npos) << bare;
  EXPECT_NE(bare.find("IS NULL"), std::string::npos);
  // NULL is legitimate in IS NULL and IS NOT NULL, so those tests go before the search for
  // constant words.
  const std::string tests_removed = std::regex_replace(bare, std::regex("IS (NOT )?NULL"), "");
  for (const char* word : {"TRUE", "FALSE", "NULL", "true", "false"})
    EXPECT_EQ(tests_removed.find(word), std::string::npos) << word;
  // the ids travel in their 26-character text form
  const auto params = st.param_texts();
  EXPECT_NE(std::find(params.begin(), params.end(), std::optional(q.collections[0].to_text())), params.end());
}

TEST(MetricsFlowText, GranularityChoosesTheBucketColumn) {
  const std::pair<std::uint8_t, std::string> cases[] = {{0, "ended_on_hour_ms"},  {1, "ended_on_day_ms"},
                                                        {2, "ended_on_week_ms"},  {3, "ended_on_month_ms"},
                                                        {4, "ended_on_month_ms"}, {5, "ended_on_month_ms"}};
  // Every granularity from 3 upwards falls to the month column.
  for (const auto& [g, column] : cases)
    EXPECT_EQ(bucket_column(g).statement().text, "\"physical_function_runs\".\"" + column + "\"") << int(g);
  // SUM over no rows is NULL, hence the COALESCE; even its fallback is bound as $1.
  EXPECT_EQ(sum_of(Sql::ident("x")).statement().text, R"(COALESCE(CAST(SUM("x") AS BIGINT), $1::int4))");
}

} // namespace metrics_query_test
