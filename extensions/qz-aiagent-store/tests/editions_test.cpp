// The two edition names and the tests of a stored marker.

#include <gtest/gtest.h>

#include "qz/aiagent/editions.hpp"

namespace editions_test {

using namespace qz::aiagent;

// An edition name is matched whole and exactly: a change of case, a trailing space, a missing
// letter or an empty text makes it unknown, and an unknown name never counts as open source.
TEST(AgentStoreEditions, OnlyTheTwoExactNamesAreKnown) {
  struct Case {
    std::string_view text;
    bool known, opensource;
  };
  // The last text is eleven characters with a NUL at the end. A comparison that stopped at the NUL
  // would take it for "opensource", so the length must count too.
  const Case cases[] = {
      {"enterprise", true, false},  {"opensource", true, true},    {"Enterprise", false, false},
      {"OPENSOURCE", false, false}, {"enterprise ", false, false}, {"open-source", false, false},
      {"", false, false},           {"opensourc", false, false},   {std::string_view("opensource\0", 11), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_known_edition(c.text), c.known) << c.text;
    EXPECT_EQ(is_opensource_edition(c.text), c.opensource) << c.text;
  }
  EXPECT_EQ(server_edition, "enterprise");
  // Both names are ten characters long, so size alone cannot tell them apart.
  EXPECT_EQ(enterprise_edition.size(), 10u);
  EXPECT_EQ(opensource_edition.size(), 10u);
}

} // namespace editions_test
