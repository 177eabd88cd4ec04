// The one percent-decoder and the one base64 codec, with the readings their callers rely on.
#include <gtest/gtest.h>

#include "qx/objects/base64.hpp"
#include "qx/objects/percent_encoding.hpp"

namespace {

using qx::objects::base64_decode;
using qx::objects::base64_encode;
using qx::objects::percent_decode;

TEST(PercentDecode, EscapesGiveTheirBytesAndABadEscapeStaysAsWritten) {
  struct Case {
    std::string_view text;
    bool plus_is_blank;
    std::string decoded;
    bool bad_escape;
  };
  // An escaped plus, %2B, gives a plus whether or not a bare one is read as a blank. After a bad
  // escape only its percent sign is passed over: in %%41 the first sign stays, and reading goes on
  // at the second, which gives A.
  const Case cases[] = {
      {"a%20b%2Fc%7e", false, "a b/c~", false},
      {"%e2%82%AC", false, "\xe2\x82\xac", false},
      {"a+b%2B", false, "a+b+", false},
      {"a+b%2B", true, "a b+", false},
      {"100%", false, "100%", true},
      {"a%2", false, "a%2", true},
      {"%zz%41", false, "%zzA", true},
      {"%%41", true, "%A", true},
      {"", false, "", false},
  };
  for (const Case& c : cases) {
    auto got = percent_decode(c.text, c.plus_is_blank);
    EXPECT_EQ(got.text, c.decoded) << c.text;
    // The flag is the only sign of a bad escape, since the text comes back either way.
    EXPECT_EQ(got.bad_escape, c.bad_escape) << c.text;
  }
}

TEST(Base64, StrictStandardAlphabetWithPadding) {
  // Lengths 0 to 4 pass through each amount of padding. The last text needs an explicit length
  // because it begins with a zero byte.
  for (std::string text : {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("foob"),
                           std::string("\0\xff\x10", 3)})
    EXPECT_EQ(base64_decode(base64_encode(text)), text);
  EXPECT_EQ(base64_encode("hello"), "aGVsbG8=");
  EXPECT_EQ(base64_decode("aGk=").value(), "hi");
  // Symbol 32 is the blank. The text's 11 characters are no multiple of four either, but the bad
  // symbol is reported first.
  EXPECT_EQ(base64_decode("not base64!").error(), "Invalid symbol 32, offset 3");
  EXPECT_EQ(base64_decode("aGk").error(), "Invalid input length");
  // Symbol 61 is the equals sign, refused where padding cannot stand yet.
  EXPECT_EQ(base64_decode("a===aGk=").error(), "Invalid symbol 61, offset 1");
  EXPECT_FALSE(base64_decode("aG-k")); // not the standard alphabet
  // Padding ends the data, so two encoded texts joined together are refused.
  EXPECT_FALSE(base64_decode("aGk=aGk="));
}

} // namespace
