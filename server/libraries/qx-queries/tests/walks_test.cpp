// The shape of the walk statements: when nothing is sent, which common table expressions a walk
// builds, and how its limits and seeds are bound.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qx/queries/walks.hpp"

namespace walks_test {

using namespace qx::queries;
using namespace qx::objects;
using qx::queries::Sql;

// These conditions let every node and edge through, so the tests that use them see the shape of
// the walk alone.
const WalkConditions any{Sql("TRUE"), std::nullopt, Sql("TRUE")};
const WalkSeeds one_seed{"function_id", {SqlValue(std::string("f1"))}};

const AtTime t = AtTime::from_millis(0).value();

// Two outcomes are kept apart: value() unwraps a builder error, which no test here expects, while
// an empty optional means there is nothing to send.
std::optional<SqlStatement> walk(const WalkSeeds& seeds, const AtTime& at, RecursionOptionsV1 options,
                                 const WalkConditions& conditions = any) {
  return walk_statement(walks::functions_by_triggers.shape, seeds, at, options, conditions).value();
}

bool has(const SqlStatement& s, const std::string& part) { return s.text.find(part) != std::string::npos; }

TEST(Walks, NothingIsSentWithoutSeedsOrDirections) {
  // A depth of 0 switches a direction off, and an absent depth leaves it without limit. With both
  // off even a given seed sends nothing; the next check has both directions open but no seed.
  EXPECT_FALSE(walk(one_seed, t, {0u, 0u, std::nullopt}).has_value());
  EXPECT_FALSE(walk(WalkSeeds{"function_id", {}}, t, {std::nullopt, std::nullopt, std::nullopt}));
}

TEST(Walks, DirectionsAndFormsChooseTheirExpressions) {
  // The first option is the depth upstream and the second the depth downstream. Upstream edges are
  // those whose function_id is the function reached; downstream edges are those whose
  // trigger_by_function_id is. UNION drops functions already reached, so a cycle of triggers ends,
  // which UNION ALL would not ensure.
  struct Case {
    std::string name;
    RecursionOptionsV1 options;
    std::vector<std::string> present, absent;
  };
  // One pass over the functions reached (UNION), each one's edges read by the end it is at, no path
  // texts; depths are applied to the edges read.
  const std::vector<Case> cases = {
      {"both",
       {std::nullopt, std::nullopt, std::nullopt},
       {R"(WITH RECURSIVE "reachable" AS ()", R"( UNION SELECT "nx"."partition_id" AS "partition_id" FROM )",
        R"(CROSS JOIN LATERAL ()", R"(WHERE "rcv"."function_id" = "fx"."partition_id")",
        R"(WHERE "rcv"."trigger_by_function_id" = "fx"."partition_id")", R"(FROM "triggers__with_names" AS "rv")",
        R"(AS "walk_consumer_seed")", R"(ORDER BY "id" DESC)"},
       {R"(STRPOS)"}},
      {"down_only",
       {0u, std::nullopt, std::nullopt},
       {R"(FROM "functions" AS "rv")", R"(FROM "triggers__with_names" AS "rv")", R"("rcv"."defined_on" <=)",
        R"(WHERE "rcv"."trigger_by_function_id" = "fx"."partition_id")"},
       {R"(STRPOS)", R"(WHERE "rcv"."function_id" = "fx"."partition_id")"}},
      {"up_limited",
       {2u, 0u, std::nullopt},
       {R"(WHERE "rcv"."function_id" = "fx"."partition_id")"},
       {R"(STRPOS)", R"(UNION ALL)", R"(WHERE "rcv"."trigger_by_function_id" = "fx"."partition_id")"}},
  };
  for (const Case& c : cases) {
    auto statement = walk(one_seed, t, c.options);
    ASSERT_TRUE(statement.has_value()) << c.name;
    // The whole statement is printed on a failure, since a missing part says little without the
    // text around it.
    for (const auto& part : c.present)
      EXPECT_TRUE(has(*statement, part)) << c.name << ": " << part << "\n" << statement->text;
    for (const auto& part : c.absent)
      EXPECT_FALSE(has(*statement, part)) << c.name << ": " << part << "\n" << statement->text;
  }
}

TEST(Walks, SeedsPassOnTheExtraConditionOnly) {
  // The first condition is the general one and the second is what a seed may pass on instead.
  const WalkConditions loose{Sql("\"enabled\""), Sql("\"status\" = 'A'"), Sql("TRUE")};
  auto statement = walk(one_seed, t, {0u, 1u, std::nullopt}, loose);
  ASSERT_TRUE(statement.has_value());
  // AND binds tighter than OR: a disabled function passes if it is the seed f1 and has status A,
  // while any other disabled function fails even with status A. The placeholder $7 also fixes how
  // many parameters are bound before the seed, so a new one earlier in the statement changes this
  // text.
  EXPECT_TRUE(has(*statement, R"(AND ("enabled" OR "function_id" IN ($7) AND "status" = 'A'))")) << statement->text;
}

TEST(Walks, SeedTypeTheNodesLackIsTypeNotFound) {
  const std::vector<ExecutionId> seeds = {ExecutionId::parse("0000000000000000000e000010").value()};
  // The walk's nodes are functions, which have no column for an execution id, so the seeds are
  // refused before a statement is built.
  auto found = walk_seeds(walks::functions_by_triggers, std::span<const ExecutionId>(seeds));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().code(), 5001);
  EXPECT_EQ(found.error().message(),
            "Type with name 'qx_objects::types::basic::id::ExecutionId' was not found in 'functions'");
}

} // namespace walks_test
