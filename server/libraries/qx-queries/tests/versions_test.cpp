// Version expressions as conditions over "ranked", and the shapes of the ranked statements.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qx/queries/versions.hpp"

namespace versions_test {

using namespace qx::queries;
using namespace qx::objects;
using qx::queries::Direction;
using qx::queries::Sql;
using qx::queries::SqlError;
using Texts = std::vector<std::optional<std::string>>;

// The text serves both as an expression and as the expected parameter, so it must parse as a
// version id and be written back unchanged.
const std::string id_text = "0000000000000000000N000010";

TableVersions parsed(std::string_view text) { return parse_versions_expression(text).value(); }

// The parameters are listed in placeholder order, as texts, whatever cast the statement puts on
// them.
struct Case {
  std::string expression;
  std::string text;
  Texts params;
};

// Rank 1 is the newest version, so HEAD~n binds n + 1: HEAD~2 and HEAD^^ both give 3. INITIAL
// counts back from the total: with five versions INITIAL is rank 5 and INITIAL^ is rank 4, the
// second oldest. In a range the older end has the larger rank, so the first end becomes <= and the
// last >=; HEAD~2..HEAD keeps ranks 3 to 1. An id on its own is compared directly, but as the end
// of a range its rank must be looked up first.
TEST(DataVersionConditions, FollowTheExpression) {
  const std::vector<Case> cases = {
      {"", R"("rn" = $1::int8)", {"1"}},
      {"HEAD", R"("rn" = $1::int8)", {"1"}},
      {"HEAD~0", R"("rn" = $1::int8)", {"1"}},
      {"HEAD^^", R"("rn" = $1::int8)", {"3"}},
      {"HEAD~2", R"("rn" = $1::int8)", {"3"}},
      {"INITIAL", R"("rn" = ("total_count" - $1::int8))", {"0"}},
      {"INITIAL^", R"("rn" = ("total_count" - $1::int8))", {"1"}},
      {id_text, R"("id" = $1)", {id_text}},
      {"HEAD,INITIAL", R"(("rn" = $1::int8 OR "rn" = ("total_count" - $2::int8)))", {"1", "0"}},
      {"HEAD~2..HEAD", R"("rn" <= $1::int8 AND "rn" >= $2::int8)", {"3", "1"}},
      {"INITIAL.." + id_text,
       R"("rn" <= ("total_count" - $1::int8) AND "rn" >= (SELECT "rn" FROM "ranked" WHERE "id" = $2))",
       {"0", id_text}},
  };
  for (const Case& c : cases) {
    auto condition = data_version_range_condition(parsed(c.expression));
    ASSERT_TRUE(condition.has_value()) << c.expression;
    const SqlStatement statement = condition->statement();
    EXPECT_EQ(statement.text, c.text) << c.expression;
    EXPECT_EQ(statement.param_texts(), c.params) << c.expression;
  }
}

TEST(DataVersionConditions, ExtraConditionComesLast) {
  // The extra condition takes the next free placeholder, $2, after those of the expression.
  auto condition = data_version_range_condition(parsed("HEAD"), eq(Sql::ident("private"), Sql::value(false)));
  ASSERT_TRUE(condition.has_value());
  EXPECT_EQ(condition->statement().text, R"("rn" = $1::int8 AND "private" = $2::boolean)");
}

// An OR over no versions would have no text at all, so an empty list becomes a condition that is
// false for every row and the statement stays valid.
TEST(DataVersionConditions, EmptyListMatchesNothing) {
  TableVersions empty{TableVersions::List{}};
  auto condition = data_version_range_condition(empty);
  ASSERT_TRUE(condition.has_value());
  EXPECT_EQ(condition->statement().text, "1 = 0");
}

// NEW parses without error; it is refused when the condition is built, and the statement builder
// passes that refusal on.
TEST(DataVersionConditions, NewCannotBeSelected) {
  auto condition = data_version_range_condition(parsed("NEW"));
  ASSERT_FALSE(condition.has_value());
  EXPECT_EQ(condition.error().code(), 5003);
  EXPECT_EQ(condition.error().message(), "Cannot SELECT Versions::New directly, relative versions must be found "
                                         "beforehand and converted to another form of Versions");
  const AtTime at;
  EXPECT_FALSE(select_table_data_versions_statement(TableId(), at, parsed("NEW"), std::nullopt).has_value());
}

TEST(DataVersionStatements, RankAtTheTimeAndOrderRangesOldestFirst) {
  const AtTime at = AtTime::from_millis(0).value();
  // The time limits the rows before they are ranked and counted, so HEAD and INITIAL are the
  // newest and oldest versions as of that time. Since rank 1 is the newest, ordering by descending
  // rank lists the oldest first.
  auto range = select_table_data_versions_statement(TableId(), at, parsed("INITIAL..HEAD"), std::nullopt);
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->text,
            R"(WITH "ranked" AS (SELECT "id", "project_id", "collection_id", "execution_id", "transaction_id", )"
            R"("table_id", "producer_logical_function_run_id", "function_param_pos", "private", "triggered_on", )"
            R"("triggered_by_id", "group_id", ROW_NUMBER() OVER (PARTITION BY "table_id" ORDER BY "triggered_on" )"
            R"(DESC, "id" DESC) AS "rn", COUNT(*) OVER (PARTITION BY "table_id") AS "total_count" FROM )"
            R"("logical_table_data_versions__active" WHERE "table_id" = $1 AND "triggered_on" <= $2::timestamptz) )"
            R"(SELECT "id", "project_id", "collection_id", "execution_id", "transaction_id", "table_id", )"
            R"("producer_logical_function_run_id", "function_param_pos", "private", "triggered_on", )"
            R"("triggered_by_id", "group_id" FROM "ranked" WHERE "rn" <= ("total_count" - $3::int8) AND "rn" )"
            R"(>= $4::int8 ORDER BY "rn" DESC)");
  auto single = select_table_data_versions_statement(TableId(), at, parsed("HEAD"), std::nullopt);
  ASSERT_TRUE(single.has_value());
  // The search is for the ordering by rank, because the ranking itself always contains an ORDER BY
  // on the trigger time.
  EXPECT_EQ(single->text.find(R"(ORDER BY "rn")"), std::string::npos);
}

TEST(VersionResolverErrors, NameTheVersions) {
  // The offsets carry a sign: back from the head is negative, forward from the first version is
  // positive. Both are printed after a tilde without it, so -4 gives HEAD~4 and 2 gives INITIAL~2.
  const auto error = VersionResolverError::not_found({Version::head(-4), Version::initial(2)});
  EXPECT_EQ(error.code(), 0);
  EXPECT_EQ(error.message(), "Could not find the following logical table data versions: [HEAD~4, INITIAL~2]");
}

} // namespace versions_test
