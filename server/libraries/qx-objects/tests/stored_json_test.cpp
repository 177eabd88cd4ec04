// The JSON columns of executions read back: recursion options in their versioned forms and the run
// counts per status.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/objects/types/json.hpp"
#include "qx/objects/types/recursion.hpp"
#include "qx/objects/types/status_count.hpp"

namespace stored_json_test {

using namespace qx::objects;

struct OptionsCase {
  std::string stored;
  std::optional<RecursionOptionsV1> read; // nothing: the reading fails
  std::string failure = {};               // a part of the failure text
};

// The stored value is an object with the single key V1, holding either an object or an array in
// field order. In the object form, missing and null fields read as nothing and unknown keys are
// skipped. The array form may leave out its last entry, so it needs two or three.
TEST(StoredRecursionOptions, ReadInEveryAcceptedForm) {
  using O = RecursionOptionsV1;
  // A depth is first read as a 32-bit integer and then checked against zero. So 2147483647 passes,
  // 2147483648 fails as not an i32, and -1 gets past the integer step but fails with the minimum's
  // message.
  const std::vector<OptionsCase> cases = {
      {R"({"V1":{"max_upstream_depth":1,"max_downstream_depth":2,"override_disabled_trigger":true}})", O{1, 2, true}},
      {R"({"V1":{"max_upstream_depth":null,"max_downstream_depth":null,"override_disabled_trigger":null}})", O{}},
      {R"({"V1":{"max_downstream_depth":3}})", O{std::nullopt, 3, std::nullopt}},
      {R"({"V1":{"override_disabled_trigger":false,"max_upstream_depth":0}})", O{0, std::nullopt, false}},
      {R"({"V1":{"other":[1,2],"max_upstream_depth":4}})", O{4, std::nullopt, std::nullopt}},
      {R"({"V1":[5,null]})", O{5, std::nullopt, std::nullopt}},
      {R"({"V1":[5,6,true]})", O{5, 6, true}},
      {R"({"V1":{"max_upstream_depth":2147483647}})", O{2147483647, std::nullopt, std::nullopt}},
      {R"({"V1":[5]})", std::nullopt, "invalid length 1, expected struct RecursionOptionsV1"},
      {R"({"V1":[]})", std::nullopt, "invalid length 0, expected struct RecursionOptionsV1"},
      {R"({"V1":[1,2,true,4]})", std::nullopt, "invalid length 4"},
      {R"({"V1":{"max_upstream_depth":-1}})", std::nullopt, "'-1' < min '0'"},
      {R"({"V1":[-3,null]})", std::nullopt, "'-3' < min '0'"},
      {R"({"V1":{"max_upstream_depth":2147483648}})", std::nullopt, "expected i32"},
      {R"({"V1":{"max_upstream_depth":1.5}})", std::nullopt, "expected i32"},
      {R"({"V1":{"max_upstream_depth":"3"}})", std::nullopt, "expected i32"},
      {R"({"V1":{"override_disabled_trigger":1}})", std::nullopt, "expected a boolean"},
      {R"({"V1":"x"})", std::nullopt, "expected struct RecursionOptionsV1"},
      {R"({"V2":{}})", std::nullopt, "unknown variant `V2`, expected `V1`"},
      {R"({"V1":{},"V2":{}})", std::nullopt, "single key"},
      {R"({})", std::nullopt, "invalid length 0"},
      {R"("V1")", std::nullopt, "invalid type"},
      {R"(null)", std::nullopt, "invalid type"},
      {R"([1,2])", std::nullopt, "invalid type"},
      {R"({"V1":)", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto read = Json<RecursionOptions>::from_text(c.stored);
    if (c.read) {
      ASSERT_TRUE(read.has_value()) << c.stored << ": " << read.error();
      // The options are a variant over versions, and std::get throws if another version than V1
      // was read.
      EXPECT_EQ(std::get<RecursionOptionsV1>(read->value), *c.read) << c.stored;
    } else {
      ASSERT_FALSE(read.has_value()) << c.stored;
      // An empty expected part is found at position 0 of whatever message there is, so the cut-off
      // JSON text merely has to fail, with no wording fixed.
      EXPECT_NE(read.error().find(c.failure), std::string::npos) << c.stored << ": " << read.error();
    }
  }
}

TEST(StoredRecursionOptions, WrittenFormReadsBack) {
  // Zero and false are values of their own and must not come back as absent; the second case
  // checks the opposite, that absent fields stay absent.
  for (const RecursionOptions& options : {RecursionOptions(RecursionOptionsV1{7, 0, false}),
                                          RecursionOptions(RecursionOptionsV1{std::nullopt, 9, std::nullopt})}) {
    auto read = from_json<RecursionOptions>(recursion_options_to_db(options));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, options);
  }
}

TEST(StoredRecursionOptions, NegativeDepthIsTheDepthError) {
  auto depth = Depth::try_from(-1);
  ASSERT_FALSE(depth.has_value());
  // The general error still gives access to the depth's own error type, and its message is the one
  // that reading the JSON reports for -1.
  EXPECT_TRUE(depth.error().get_if<Depth::Error>());
  EXPECT_EQ(depth.error().message(), "'-1' < min '0'");
  EXPECT_EQ(Depth::try_from(0)->value(), 0);
}

struct CountsCase {
  std::string stored;
  // Empty means that reading must fail; an empty map is a successful result and is written as
  // such.
  std::optional<StatusCountMap> read;
  std::string failure = {};
};

TEST(StoredStatusCounts, ReadByEveryFormOfTheStatus) {
  using S = LogicalFunctionRunStatus;
  // Keys are matched by exact letter case, so running is accepted and Running is not. RR and rr
  // name the same status, and the later count of 4 replaces the 1 instead of being added to it.
  // Counts are signed 32-bit integers with no lower limit of zero, hence the accepted -1; null is
  // not a count.
  const std::vector<CountsCase> cases = {
      {"{}", StatusCountMap{}},
      {R"({"D":2,"running":1,"x":3})",
       StatusCountMap{{S::Done, StatusCount(2)}, {S::Running, StatusCount(1)}, {S::Canceled, StatusCount(3)}}},
      {R"({"RR":1,"rr":4})", StatusCountMap{{S::Requested, StatusCount(4)}}}, // the last one read counts
      {R"({"onhold":-1,"yanked":0})", StatusCountMap{{S::OnHold, StatusCount(-1)}, {S::Yanked, StatusCount(0)}}},
      {R"({"C":2147483647})", StatusCountMap{{S::Committed, StatusCount(2147483647)}}},
      {R"({"Running":1})", std::nullopt, "unknown variant 'Running'"},
      {R"({"DP":1})", std::nullopt, "unknown variant 'DP'"},
      {R"({"D":2147483648})", std::nullopt, "expected i32"},
      {R"({"D":1.5})", std::nullopt, "expected i32"},
      {R"({"D":"1"})", std::nullopt, "expected i32"},
      {R"({"D":null})", std::nullopt, "expected i32"},
      {R"([])", std::nullopt, "expected a map"},
      {R"(null)", std::nullopt, "expected a map"},
  };
  for (const auto& c : cases) {
    auto read = Json<StatusCountMap>::from_text(c.stored);
    if (c.read) {
      ASSERT_TRUE(read.has_value()) << c.stored << ": " << read.error();
      EXPECT_EQ(read->value, *c.read) << c.stored;
    } else {
      ASSERT_FALSE(read.has_value()) << c.stored;
      // The message is searched for a part, so text around it may change without breaking the
      // case.
      EXPECT_NE(read.error().find(c.failure), std::string::npos) << c.stored << ": " << read.error();
    }
  }
}

TEST(StoredStatusCounts, UnknownStatusListsEveryAcceptedText) {
  auto read = Json<StatusCountMap>::from_text(R"({"Running":1})");
  ASSERT_FALSE(read.has_value());
  // The accepted texts are compared as one run, so adding, removing or reordering a status text
  // changes this expectation.
  EXPECT_NE(read.error().find("'S', 's', 'scheduled', 'RR', 'requested', 'rr', 'RS', 'rescheduled', 'rs', 'R', 'r', "
                              "'running', 'D', 'd', 'done', 'E', 'e', 'error', 'F', 'f', 'failed', 'H', 'h', "
                              "'onhold', 'C', 'c', 'committed', 'X', 'canceled', 'x', 'Y', 'y', 'yanked'"),
            std::string::npos)
      << read.error();
}

} // namespace stored_json_test
