// Which header values read as text: every byte visible ASCII or a tab, wherever in the value a byte
// that is neither stands.

#include <string>

#include <gtest/gtest.h>

#include "../src/layers/header_text.hpp"

namespace header_text_test {

using qx::apiserver::detail::is_header_text;

TEST(HeaderText, EveryByteMustBeVisibleAsciiOrATab) {
  EXPECT_TRUE(is_header_text(""));
  std::string visible;
  for (int b = 0x20; b <= 0x7e; ++b)
    visible += static_cast<char>(b);
  visible += '\t';
  EXPECT_TRUE(is_header_text(visible));
  // Each refused byte, and the bounds beside them, at each place of an eight-byte block and in the tail.
  struct Case {
    unsigned char byte;
    bool text;
  };
  const Case cases[] = {{0x00, false}, {0x08, false}, {0x09, true},  {0x0a, false}, {0x0d, false}, {0x1f, false},
                        {0x20, true},  {0x7e, true},  {0x7f, false}, {0x80, false}, {0xa0, false}, {0xff, false}};
  for (const auto& c : cases)
    for (std::size_t length : {1u, 7u, 8u, 9u, 16u, 23u})
      for (std::size_t at = 0; at < length; ++at) {
        std::string value(length, 'a');
        value[at] = static_cast<char>(c.byte);
        SCOPED_TRACE(testing::Message() << "byte " << int(c.byte) << " at " << at << " of " << length);
        EXPECT_EQ(is_header_text(value), c.text);
      }
}

} // namespace header_text_test
