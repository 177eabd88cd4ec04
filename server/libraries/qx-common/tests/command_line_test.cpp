/*
 * Checks how a command line is printed: the word after `--jwt-secret`, or the text after its `=`,
 * becomes `***`. A flag without a value and the longer name `--jwt-secrets` must stay untouched,
 * which rules out matching by prefix.
 */
#include "qx/common/command_line.hpp"

#include <gtest/gtest.h>

namespace command_line_test {

TEST(MaskedCommandLine, HidesTheJwtSecretInBothForms) {
  struct Case {
    std::vector<std::string> words;
    std::string shown;
  };
  const Case cases[] = {
      {{"qx-server", "--jwt-secret", "s3cret", "--address", "0.0.0.0:9090"},
       "qx-server --jwt-secret *** --address 0.0.0.0:9090"},
      {{"qx-server", "--jwt-secret=s3cret"}, "qx-server --jwt-secret=***"},
      {{"qx-server", "--jwt-secret"}, "qx-server --jwt-secret"},
      {{"qx-server", "--jwt-secrets", "x"}, "qx-server --jwt-secrets x"},
      {{"qx-server", "a  b"}, "qx-server a  b"}, // words are repeated as they are, without quoting
  };
  for (const auto& c : cases)
    EXPECT_EQ(qx::common::masked_command_line(c.words), c.shown);
}

} // namespace command_line_test
