#include "qx/objects/types/addresses.hpp"
#include "qx/objects/types/basic/email.hpp"
#include "qx/objects/types/basic/snippet.hpp"
#include "qx/objects/types/recursion.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace {

using namespace qx::objects;

// ---- snippets

std::string lines(std::size_t count, std::size_t len) {
  std::string line(len - 1, 'a');
  line += '\n';
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    out += line;
  return out;
}

bool valid_utf8_boundaries(std::string_view s) {
  return s.empty() || ((static_cast<unsigned char>(s.front()) & 0xC0) != 0x80);
}

TEST(Snippet, SourceOfTheLimitStaysWhole) {
  std::string raw(snippet_max_len, 'x');
  EXPECT_EQ(shorten_snippet(raw), raw);
  EXPECT_EQ(shorten_snippet(""), "");
}

TEST(Snippet, LongSourceKeepsWholeLinesAroundOneMarker) {
  // 327 lines of 100 bytes and 69 bytes without a line break: 32,769 bytes.
  std::string raw = lines(327, 100) + std::string(69, 'z');
  ASSERT_EQ(raw.size(), 32'769u);
  std::string expected = raw.substr(0, 21'800) + "# ... 100 bytes elided ...\n" + raw.substr(21'900);
  std::string got = shorten_snippet(raw);
  EXPECT_EQ(got, expected);
  EXPECT_LE(got.size(), snippet_max_len);
}

TEST(Snippet, SourceWithoutLineBreaksIsCutAtTheHeadLimit) {
  std::string raw(40'000, 'a');
  std::string expected(21'802, 'a');
  expected.append("\n# ... 7296 bytes elided ...\n").append(10'902, 'a');
  EXPECT_EQ(shorten_snippet(raw), expected);
}

TEST(Snippet, CutsFallOnCharacterBoundaries) {
  std::string raw;
  for (int i = 0; i < 20'000; ++i)
    raw += "\xE2\x82\xAC"; // three bytes each
  std::string got = shorten_snippet(raw);
  std::string marker = "\n# ... 27297 bytes elided ...\n";
  auto at = got.find(marker);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(at, 21'801u);
  std::string_view tail = std::string_view(got).substr(at + marker.size());
  EXPECT_EQ(tail.size(), 10'902u);
  EXPECT_TRUE(valid_utf8_boundaries(tail));
  EXPECT_EQ(tail.size() % 3, 0u);
}

TEST(Snippet, LargestRawSourceFitsTheLimit) {
  std::string raw = lines(raw_snippet_max_len / 64, 64);
  ASSERT_EQ(raw.size(), raw_snippet_max_len);
  std::string got = shorten_snippet(raw);
  EXPECT_LE(got.size(), snippet_max_len);
  EXPECT_TRUE(got.starts_with(raw.substr(0, 64)));
  EXPECT_TRUE(got.ends_with(raw.substr(raw.size() - 64)));
}

// ---- e-mail addresses

TEST(Email, LowerCaseIsFullUnicode) {
  struct Case {
    std::string_view in, out;
  };
  for (auto [in, out] : {
           Case{"John.DOE@Example.COM", "john.doe@example.com"},
           Case{"\xC3\x9C"
                "BER",
                "\xC3\xBC"
                "ber"},                   // Ü
           Case{"\xC4\xB0", "i\xCC\x87"}, // İ: i and a combining dot above
           Case{"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"}, // final sigma
           Case{"\xE2\x84\xAA", "k"},                                                    // Kelvin sign
           Case{"A\xFF"
                "B",
                "a\xFF"
                "b"}, // not UTF-8: kept
           Case{"", ""},
       })
    EXPECT_EQ(unicode_lower(in), out) << in;
}

TEST(Email, PatternMatchesAnywhereInTheText) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  for (auto [text, ok] : {
           Case{"john@example.com", true},
           Case{"first.last+tag%x_y-z@sub.example.co", true},
           Case{"write to john@example.com today", true},
           Case{"john@example", false},
           Case{"john@example.c", false},
           Case{"john@example.c0m", false},
           Case{"@example.com", false},
           Case{"john.example.com", false},
           Case{"", false},
       })
    EXPECT_EQ(contains_email(text), ok) << text;
}

// ---- address lists

TEST(AddressList, NeedsAtLeastOneAddress) {
  auto empty = AddressList::try_from(std::vector<SocketAddress>{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "At least one address is required");
  EXPECT_EQ(empty.error().api_error(), qx::ApiError::InputError);
  EXPECT_TRUE(empty.error().domain().starts_with(
      "qx_objects::types::addresses:server/libraries/qx-objects/src/types/addresses.cpp["));
  EXPECT_TRUE(empty.error().code().starts_with("qx_objects::types::addresses::"));

  SocketAddress a(boost::asio::ip::make_address("127.0.0.1"), 2185);
  SocketAddress b(boost::asio::ip::make_address("::1"), 2186);
  auto list = AddressList::try_from(std::vector{b, a});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->addresses(), (std::vector{b, a}));
}

TEST(AddressList, OptionalListStaysAbsent) {
  auto absent = AddressList::try_from(std::optional<std::vector<SocketAddress>>{});
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  auto empty = AddressList::try_from(std::optional<std::vector<SocketAddress>>(std::vector<SocketAddress>{}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "At least one address is required");
}

TEST(AuthorityList, ChecksEveryAuthority) {
  auto ok = AuthorityList::try_from({"localhost:8080", "agent", "10.0.0.1:80", "[::1]:9000"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 4u);

  auto none = AuthorityList::try_from({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "At least one authority is required");
  EXPECT_EQ(none.error().api_error(), qx::ApiError::InputError);

  for (std::string_view bad : {"", "a b", "host:port", "host:99999", "[::1"}) {
    auto r = AuthorityList::try_from({"localhost", std::string(bad)});
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("'" + std::string(bad) + "' is not a valid authority: "))
        << r.error().message();
  }
  EXPECT_EQ(AuthorityList::try_from({"h:70000"}).error().message(), "'h:70000' is not a valid authority: invalid port");
}

// ---- recursion options

TEST(RecursionOptions, StoredInTheirVersionedForm) {
  RecursionOptions options = RecursionOptionsV1{
      .max_upstream_depth = 2, .max_downstream_depth = std::nullopt, .override_disabled_trigger = false};
  EXPECT_EQ(boost::json::serialize(recursion_options_to_db(options)),
            R"({"V1":{"max_upstream_depth":2,"max_downstream_depth":null,"override_disabled_trigger":false}})");
  RecursionOptions unset = RecursionOptionsV1{};
  EXPECT_EQ(boost::json::serialize(recursion_options_to_db(unset)),
            R"({"V1":{"max_upstream_depth":null,"max_downstream_depth":null,"override_disabled_trigger":null}})");
  EXPECT_FALSE(recursion_options_to_db(std::optional<RecursionOptions>{}).has_value());
  EXPECT_TRUE(recursion_options_to_db(std::optional<RecursionOptions>(options)).has_value());
}

} // namespace
