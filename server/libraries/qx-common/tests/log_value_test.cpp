// Values from outside as log records carry them: cut at a fixed length, never inside a character or
// an escape, with the count of what was left out.

#include <string>

#include <gtest/gtest.h>

#include "qx/common/log_value.hpp"

namespace log_value_test {

using qx::common::log_value;
using qx::common::log_value_limit;
using qx::common::log_values;

TEST(LogValue, CutsLongValuesAndSaysHowMuchWasLeftOut) {
  struct Case {
    std::string value;
    std::string logged;
  };
  const std::string limit(log_value_limit, 'a');
  // A two-byte character that would straddle the limit goes whole into what is left out.
  const std::string straddling = std::string(log_value_limit - 1, 'a') + "\xc3\xa9" + "b";
  const Case cases[] = {
      {"", ""},
      {"short", "short"},
      {limit, limit},
      {limit + "b", limit + "... (1 bytes left out)"},
      {std::string(3 * 1024 * 1024, 'x'), std::string(log_value_limit, 'x') + "... (3145216 bytes left out)"},
      {straddling, std::string(log_value_limit - 1, 'a') + "... (3 bytes left out)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(log_value(c.value), c.logged) << c.value.size();
}

TEST(LogValues, CutsEachQuotedTextOfADiagnosticForm) {
  const std::string big(2000, 'x');
  EXPECT_EQ(log_values(R"(QxError { domain: "JsonError", n: 5 })"), R"(QxError { domain: "JsonError", n: 5 })");
  EXPECT_EQ(log_values("E(\"" + big + "\", \"" + big + "\")"),
            "E(\"" + std::string(log_value_limit, 'x') + "... (1488 bytes left out)\", \"" +
                std::string(log_value_limit, 'x') + "... (1488 bytes left out)\")");
  // An escape counts as one unit and is never cut in two; an escaped quote does not end the text.
  const std::string escaped = "\"" + std::string(log_value_limit - 1, 'a') + "\\\"" + big + "\"";
  EXPECT_EQ(log_values(escaped), "\"" + std::string(log_value_limit - 1, 'a') + "... (2002 bytes left out)\"");
  // An unclosed text is cut all the same.
  EXPECT_EQ(log_values("\"" + big), "\"" + std::string(log_value_limit, 'x') + "... (1488 bytes left out)");
}

} // namespace log_value_test
