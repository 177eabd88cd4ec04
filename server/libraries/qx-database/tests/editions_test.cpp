// The two edition names and the tests the database checks apply to a stored marker.

#include <gtest/gtest.h>

#include "qx/database/component.hpp"

namespace editions_test {

using namespace qx::database;

TEST(Editions, OnlyTheTwoExactNamesAreKnown) {
  struct Case {
    std::string_view text;
    bool known, opensource;
  };
  const Case cases[] = {
      {"enterprise", true, false},  {"opensource", true, true},    {"Enterprise", false, false},
      {"OPENSOURCE", false, false}, {"enterprise ", false, false}, {"open-source", false, false},
      {"", false, false},           {"opensourc", false, false},   {std::string_view("opensource\0", 11), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_known_edition(c.text), c.known) << c.text;
    EXPECT_EQ(is_opensource_edition(c.text), c.opensource) << c.text;
  }
  EXPECT_EQ(program_edition, "enterprise");
}

} // namespace editions_test
