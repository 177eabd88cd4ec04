// Reading JSON texts into the positioned tree: what every text outside the grammar is refused with
// (the parser's diagnosis, where it stopped), and the texts at the edges of the grammar that are
// taken: escapes, UTF-8, surrogate pairs, deep nesting and long numbers.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/dxo/tree.hpp"

namespace qx::objects::dxo::testing {

// A text and the full message expected for it, position included. Where the refusal is about a
// value inside a container, the message starts with the path to that value.
struct Refusal {
  std::string text;
  std::string detail;
};

TEST(DxoJsonTree, RefusesTextsOutsideTheGrammarWithTheParsersDiagnosis) {
  const Refusal cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "incomplete JSON at line 1 column 3"},
      {R"({"a":1,})", "syntax error at line 1 column 8"},
      {"[1,]", "syntax error at line 1 column 4"},
      {"[01]", "syntax error at line 1 column 3"},
      {"-", "incomplete JSON at line 1 column 1"},
      {"1.", "syntax error at line 1 column 2"},
      {"1e", "incomplete JSON at line 1 column 2"},
      {"+1", "syntax error at line 1 column 1"},
      {"tru", "incomplete JSON at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {R"({"a" 1})", "syntax error at line 1 column 6"},
      {"[1 2]", "syntax error at line 1 column 4"},
      {R"("\uD800")", "syntax error at line 1 column 8"},
      {R"("\uDC00")", "illegal trailing surrogate at line 1 column 8"},
      {R"("\uD800\u0041")", "illegal trailing surrogate at line 1 column 10"},
      {R"("\x")", "syntax error at line 1 column 3"},
      {R"("\u12G4")", "expected hex digit at line 1 column 6"},
      {"\"a\nb\"", "syntax error at line 2 column 0"},
      {"\"\x01\"", "syntax error at line 1 column 2"},
      {"{\"k\": \"\xed\xa0\x80\"}", "syntax error at line 1 column 8"}, // an encoded surrogate
      {"[\"\xc0\x80\"]", "syntax error at line 1 column 3"},            // an overlong form
      {"\"\xf4\x90\x80\x80\"", "syntax error at line 1 column 2"},      // past U+10FFFF
      {"\xef\xbb\xbf{}", "syntax error at line 1 column 1"},            // a byte order mark
      {std::string(33, '[') + std::string(33, ']'), "too deep at line 1 column 33"},
      {"1e99999999999", "exponent overflow at line 1 column 12"},
      {R"({"a":1}})", "trailing characters at line 1 column 8"},
      {"{\"a\":\n [1,\n  2,,3]}", "syntax error at line 3 column 5"},
  };
  for (const Refusal& c : cases) {
    auto tree = parse_json(c.text);
    ASSERT_FALSE(tree) << c.text;
    // The syntax flag is expected for every kind of refusal in the table, the depth and exponent
    // limits included.
    EXPECT_TRUE(tree.error().syntax) << c.text;
    EXPECT_EQ(tree.error().detail(), c.detail) << c.text;
  }
}

TEST(DxoJsonTree, DecodesEscapesAndKeepsUtf8AtAnyOffset) {
  // Holds sequences of two, three and four bytes, then 0x7f, which JSON allows unescaped because
  // only bytes below 0x20 must be escaped.
  const std::string raw = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f";
  // A raw literal, so the parser itself sees the backslashes. The last two escapes are a surrogate
  // pair: 0x10000 + (0x3d << 10) + 0x200 gives U+1F600, the four bytes at the end of decoded.
  const std::string escaped = R"(\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00)";
  const std::string decoded = "\"\\/\b\f\n\r\tA\xc3\xa9\xf0\x9f\x98\x80";
  // Every offset within a word, so that no special byte is missed on either side of a boundary.
  for (std::size_t pad = 0; pad < 9; ++pad) {
    const std::string lead(pad, 'x');
    // Puts the plain text in a key, the escapes alone in one value, and both together in another,
    // so that the change from copied bytes to decoded ones is covered as well.
    auto tree = parse_json("{\"" + lead + raw + "\": [\"" + lead + escaped + "\", \"" + lead + raw + escaped + "\"]}");
    ASSERT_TRUE(tree) << pad << ": " << tree.error().detail();
    ASSERT_EQ(tree->keys.size(), 1u);
    EXPECT_EQ(tree->keys[0], lead + raw);
    ASSERT_EQ(tree->items[0].items.size(), 2u);
    EXPECT_EQ(tree->items[0].items[0].text, lead + decoded);
    EXPECT_EQ(tree->items[0].items[1].text, lead + raw + decoded);
  }
}

TEST(DxoJsonTree, KeepsPositionsOfKeysAndValuesAcrossLines) {
  // The tab counts as one column and the carriage return does not start a line; only the line
  // feeds do.
  auto tree = parse_json("{\n  \"a\": [1, {\"b\": null}],\n\t\"c\" :\r\n \"x\"\n}\n");
  ASSERT_TRUE(tree) << tree.error().detail();
  // A container has two positions, its opening bracket in pos and its closing one in end.
  EXPECT_EQ(tree->pos, (Position{1, 1}));
  EXPECT_EQ(tree->end, (Position{5, 1}));
  ASSERT_EQ(tree->keys, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(tree->key_positions[0], (Position{2, 5}));
  EXPECT_EQ(tree->key_positions[1], (Position{3, 4}));
  const Node& list = tree->items[0];
  EXPECT_EQ(list.pos, (Position{2, 8}));
  EXPECT_EQ(list.end, (Position{2, 23}));
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_EQ(list.items[0].pos, (Position{2, 9}));
  EXPECT_EQ(list.items[1].items[0].pos, (Position{2, 21}));
  EXPECT_EQ(tree->items[1].pos, (Position{4, 4}));
}

TEST(DxoJsonTree, TakesDeepNestingAndLongNumbersThatTheParserAccepts) {
  // 32 is the deepest nesting taken when no limit is passed; the table of refusals holds the 33
  // that fails.
  for (std::size_t depth : {30u, 31u, 32u}) {
    auto tree = parse_json(std::string(depth, '[') + "7" + std::string(depth, ']'));
    ASSERT_TRUE(tree) << depth << ": " << tree.error().detail();
    // Steps down one array at a time to prove that no level was lost or merged before the 7 is
    // reached.
    const Node* node = &*tree;
    for (std::size_t i = 0; i < depth; ++i) {
      ASSERT_EQ(node->kind, Node::Kind::Array);
      ASSERT_EQ(node->items.size(), 1u);
      node = &node->items[0];
    }
    EXPECT_EQ(node->int_value, 7);
  }
  // Seventy digits fit no 64-bit integer.
  const std::string digits(70, '1');
  // The second number has a long exponent, but its leading zeros add nothing, so it reads as 1e2
  // and does not overflow. The last two stand at the lower end of the signed range and the upper
  // end of the unsigned one.
  auto long_number = parse_json("[" + digits + ", 1e0000000000002, -9223372036854775808, 18446744073709551615]");
  ASSERT_TRUE(long_number) << long_number.error().detail();
  const auto& items = long_number->items;
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].kind, Node::Kind::Float);
  // The digits are kept as written, since a double cannot hold seventy of them exactly.
  EXPECT_EQ(items[0].text, digits);
  EXPECT_EQ(items[1].kind, Node::Kind::Float);
  EXPECT_EQ(items[1].float_value, 100.0);
  EXPECT_EQ(items[2].kind, Node::Kind::Int);
  EXPECT_EQ(items[2].int_value, std::numeric_limits<std::int64_t>::min());
  // This value is past the signed maximum, so it gets the unsigned kind and its own field.
  EXPECT_EQ(items[3].kind, Node::Kind::UInt);
  EXPECT_EQ(items[3].uint_value, std::numeric_limits<std::uint64_t>::max());
}

TEST(DxoJsonTree, ANestingLimitOfTheCallersOwnIsKeptWithItsRefusal) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 33 levels fail under the default limit but pass here, so the argument replaces the default and
  // does not merely tighten it.
  for (std::size_t depth : {1u, 30u, 33u, 127u}) {
    auto tree = parse_json(nested(depth), 127);
    ASSERT_TRUE(tree) << depth << ": " << tree.error().detail();
  }
  auto deeper = parse_json(nested(128), 127);
  ASSERT_FALSE(deeper);
  EXPECT_TRUE(deeper.error().syntax);
  // A limit passed by the caller is refused in other words than the default one ("too deep"). The
  // column is that of the first bracket over the limit, here the 128th.
  EXPECT_EQ(deeper.error().detail(), "recursion limit exceeded at line 1 column 128");
  // Below the depth the one-pass reader takes, the limit still holds.
  EXPECT_TRUE(parse_json(nested(3), 3));
  EXPECT_EQ(parse_json(nested(4), 3).error().detail(), "recursion limit exceeded at line 1 column 4");
}

TEST(DxoJsonTree, RefusesNumbersAboveTheRangeOfADoubleWhereTheyStand) {
  // Makes numbers of a million digits, to reach the path taken for texts too long for the quick
  // scan.
  const std::string million(1'000'000, '0');
  // The position is the last byte of the number: 1e999999 has eight characters, so column 8. Paths
  // join keys with dots and put indexes, counted from 0, in brackets. In the fifth case the stray
  // x after the number is also wrong, but the earlier fault is the one reported. In the last,
  // seventy nines and e300 are each in range alone and too large only together, near 1e370.
  const Refusal cases[] = {
      {"1e999999", "number out of range at line 1 column 8"},
      {"-1.5E+400", "number out of range at line 1 column 9"},
      {"1.8e308", "number out of range at line 1 column 7"},
      {"[1, 2e400]", "[1]: number out of range at line 1 column 9"},
      {"{\"a\": {\"b\": [0,\n 1e309]}, \"c\": x}", "a.b[1]: number out of range at line 2 column 6"},
      // Too long for the quick scan: read after the parser's check.
      {"{\"name\": 1" + million + "}", "name: number out of range at line 1 column 1000010"},
      {"[\"x\", " + std::string(70, '9') + "e300]", "[1]: number out of range at line 1 column 80"},
  };
  for (const Refusal& c : cases) {
    auto tree = parse_json(c.text);
    // Only the first 40 characters are printed on failure, because some of these texts are a
    // million characters long.
    ASSERT_FALSE(tree) << c.text.substr(0, 40);
    EXPECT_TRUE(tree.error().syntax) << c.text.substr(0, 40);
    EXPECT_EQ(tree.error().detail(), c.detail) << c.text.substr(0, 40);
  }
  // Below the range they read as zero; at its edge they are read as they are.
  auto small = parse_json("[1e-999999, -1e-400, 0.0" + million + "1, 1.7e308, 0e999999]");
  ASSERT_TRUE(small) << small.error().detail();
  const auto& items = small->items;
  ASSERT_EQ(items.size(), 5u);
  for (const Node& item : items)
    EXPECT_EQ(item.kind, Node::Kind::Float);
  EXPECT_EQ(items[0].float_value, 0.0);
  EXPECT_EQ(items[1].float_value, 0.0);
  // Negative zero equals 0.0 in a comparison, so the kept sign has to be checked on its own.
  EXPECT_TRUE(std::signbit(items[1].float_value));
  EXPECT_EQ(items[2].float_value, 0.0);
  EXPECT_EQ(items[3].float_value, 1.7e308);
  // Zero stays zero whatever its exponent, so a huge exponent alone must not count as out of
  // range.
  EXPECT_EQ(items[4].float_value, 0.0);
}

TEST(DxoJsonTree, KeepsDuplicateKeysAndEmptyContainersInOrder) {
  auto tree = parse_json(R"({"a": {}, "a": [], "": [[], {}, [{}]]})");
  ASSERT_TRUE(tree) << tree.error().detail();
  // keys and items run in parallel, so a repeated key keeps both entries and the empty key is a
  // key like others. A reader that wants unique keys has to check for itself.
  ASSERT_EQ(tree->keys, (std::vector<std::string>{"a", "a", ""}));
  EXPECT_EQ(tree->items[0].kind, Node::Kind::Object);
  EXPECT_TRUE(tree->items[0].items.empty());
  EXPECT_EQ(tree->items[1].kind, Node::Kind::Array);
  ASSERT_EQ(tree->items[2].items.size(), 3u);
  EXPECT_EQ(tree->items[2].items[2].items.size(), 1u);
}

TEST(DxoJsonTree, TakesJsonContentTypesInAnyCase) {
  // Surrounding blanks and parameters after the semicolon are ignored, and a +json suffix counts
  // as JSON.
  for (std::string_view ok : {"Application/JSON", " APPLICATION/VND.API+JSON ; charset=UTF-8", "application/x+Json"})
    EXPECT_TRUE(is_json_content_type(ok)) << ok;
  // The near misses: nothing before the suffix, a type one letter short, a longer subtype, a
  // missing half, and a blank, control or non-ASCII byte in the name.
  for (std::string_view bad : {"application/+json", "applicatio/json", "application/jsonp", "APPLICATION", "/json",
                               "application/x y+json", "application/json\x01", "application/json\xc3\xa9"})
    EXPECT_FALSE(is_json_content_type(bad)) << bad;
}

} // namespace qx::objects::dxo::testing
