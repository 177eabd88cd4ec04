/*
 * Tests the value types that check or reshape text and lists on construction, and the helpers they
 * build on. Most follow one path: try_from normalises or validates its input and gives back either
 * the value or a QxError, from which the tests read domain, code, message and the typed error
 * inside. Snippets are shortened around a marker, e-mail addresses and cron masks change case, and
 * passwords stay unchanged but are masked wherever they are printed. Status counts and recursion
 * options are checked for complete output, with zeros or nulls for what was not given.
 */
#include "qx/objects/text_case.hpp"
#include "qx/objects/types/addresses.hpp"
#include "qx/objects/types/basic/cron_mask.hpp"
#include "qx/objects/types/basic/email.hpp"
#include "qx/objects/types/basic/password.hpp"
#include "qx/objects/types/basic/snippet.hpp"
#include "qx/objects/types/recursion.hpp"
#include "qx/objects/types/status_count.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace composite_test {

using namespace qx::objects;

// ---- snippets

std::string lines(std::size_t count, std::size_t len) {
  // The line break is one of the len bytes, so len must be at least 1; with 0 the subtraction
  // would wrap to a huge size. The whole text is exactly count times len bytes.
  std::string line(len - 1, 'a');
  line += '\n';
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    out += line;
  return out;
}

bool valid_utf8_boundaries(std::string_view s) {
  // Looks at the first byte alone: the bit pattern 10xxxxxx marks the inside of a character, so
  // such a start means the cut split one. Empty text passes.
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
  // The head keeps 218 whole lines, one line of 100 bytes is dropped, and the tail keeps 108 lines
  // and the last 69 bytes. Both cuts move to a line break, which is why more is dropped than the
  // one byte over the limit.
  std::string expected = raw.substr(0, 21'800) + "# ... 100 bytes elided ...\n" + raw.substr(21'900);
  std::string got = shorten_snippet(raw);
  EXPECT_EQ(got, expected);
  EXPECT_LE(got.size(), snippet_max_len);
}

TEST(Snippet, SourceWithoutLineBreaksIsCutAtTheHeadLimit) {
  std::string raw(40'000, 'a');
  // With no line break to move to, the cuts stay at 21'802 and 10'902 bytes, which leaves 64 of
  // the 32'768 bytes for the marker. 40'000 minus both parts gives the 7296 shown, and the marker
  // brings its own leading line break.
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
  // The head limit of 21'802 falls inside a three-byte character, so the cut moves back to 21'801,
  // the end of the 7'267th. The tail of 10'902 bytes is 3'634 whole characters and needs no move.
  EXPECT_EQ(at, 21'801u);
  std::string_view tail = std::string_view(got).substr(at + marker.size());
  EXPECT_EQ(tail.size(), 10'902u);
  EXPECT_TRUE(valid_utf8_boundaries(tail));
  EXPECT_EQ(tail.size() % 3, 0u);
}

TEST(Snippet, LargestRawSourceFitsTheLimit) {
  // The largest accepted source also drops the most bytes, so the marker has its longest number
  // here and the result must still fit.
  std::string raw = lines(raw_snippet_max_len / 64, 64);
  ASSERT_EQ(raw.size(), raw_snippet_max_len);
  std::string got = shorten_snippet(raw);
  EXPECT_LE(got.size(), snippet_max_len);
  EXPECT_TRUE(got.starts_with(raw.substr(0, 64)));
  EXPECT_TRUE(got.ends_with(raw.substr(raw.size() - 64)));
}

TEST(Snippet, TextThatIsNotUtf8NeverCutsOutOfBounds) {
  std::string raw(40'000, '\x80'); // continuation bytes only: no character boundary inside
  // The search for a boundary runs to the ends of the text: the head shrinks to nothing, the tail
  // starts at the end, and all that is left is the marker.
  EXPECT_EQ(shorten_snippet(raw), "\n# ... 40000 bytes elided ...\n");
  // The line break at 30'000 lies within the tail's reach, so the tail starts just after it and
  // holds the remaining 9'999 bytes; the marker takes 30.
  raw.replace(30'000, 1, "\n");
  std::string got = shorten_snippet(raw);
  EXPECT_TRUE(got.starts_with("\n# ... 30001 bytes elided ...\n")) << got.substr(0, 40);
  EXPECT_EQ(got.size(), 30u + 9'999u);
}

TEST(Snippet, RawSnippetAllowsOneMebibyte) {
  EXPECT_TRUE(RawSnippet::try_from("").has_value());
  std::string raw(raw_snippet_max_len, 'a');
  // The limit itself is allowed; one byte more gives the error for too long a text.
  EXPECT_TRUE(RawSnippet::try_from(raw).has_value());
  raw += 'a';
  auto r = RawSnippet::try_from(raw);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().domain(), "RawSnippetError");
  EXPECT_EQ(r.error().code(), "RawSnippetError::0002");
  EXPECT_EQ(r.error().api_error(), qx::ApiError::InputError);
  EXPECT_TRUE(r.error().message().ends_with("aaa' longer than max_len 1048576"));
}

TEST(Snippet, StoredFormIsBuiltFromTheRawText) {
  std::string raw = lines(400, 100);
  // The raw text has 40'000 bytes, so this call has to shorten it, whereas Snippet::try_from
  // refuses the same text below.
  auto snippet = snippet_from_raw(raw);
  ASSERT_TRUE(snippet);
  EXPECT_EQ(snippet->str(), shorten_snippet(raw));
  EXPECT_EQ(snippet_from_raw("def f():\n  pass\n").value().str(), "def f():\n  pass\n");

  // Read back as it is, a stored text must already fit.
  auto whole = Snippet::try_from(raw);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().code(), "SnippetError::0002");
  EXPECT_TRUE(whole.error().message().ends_with("' longer than max_len 32768"));
}

// ---- e-mail addresses

TEST(Email, LowerCaseIsFullUnicode) {
  struct Case {
    std::string_view in, out;
  };
  // The length can change: İ grows from two bytes to three, and the Kelvin sign shrinks from three
  // to one. A capital sigma at the end of a word has its own small form, so letters cannot be
  // mapped one by one without their neighbours.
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

TEST(TextCase, UpperCaseAndTrimAreUnicode) {
  // One letter can become two, as ß turns into SS, so the result need not have the input's
  // character count.
  EXPECT_EQ(unicode_upper("stra\xC3\x9F"
                          "e mon"),
            "STRASSE MON");                      // ß
  EXPECT_EQ(unicode_upper("\xC5\xBFun"), "SUN"); // long s
  EXPECT_EQ(unicode_upper("a\xFF"
                          "b"),
            "A\xFF"
            "B");
  EXPECT_EQ(trim_unicode_space(" \t\xC2\xA0x y\xE3\x80\x80\n"), "x y"); // no-break and ideographic spaces
  EXPECT_EQ(trim_unicode_space("\xC2\xA0"), "");
  // A lone 0xA0 is the second byte of a no-break space. Trimming byte by byte would remove it, so
  // the trim has to decode whole characters.
  EXPECT_EQ(trim_unicode_space("\xA0x\xC2"), "\xA0x\xC2"); // broken sequences are not white space
  EXPECT_EQ(trim_unicode_space(""), "");
}

TEST(Email, PatternMatchesAnywhereInTheText) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // The part after the last point needs at least two letters, so .c and .c0m fail while .co
  // passes.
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

TEST(Email, KeepsTheAddressInLowerCase) {
  EXPECT_EQ(Email::try_from("John.Doe@Example.COM").value().str(), "john.doe@example.com");
  // The pattern is searched, so words around the address stay part of the value.
  EXPECT_EQ(Email::try_from("Write To JOHN@example.org Today").value().str(), "write to john@example.org today");
}

TEST(Email, RejectsTextsWithoutAnAddress) {
  for (std::string_view text : {"John@Example", "john@example.c", "JOHN.EXAMPLE.COM", ""}) {
    auto r = Email::try_from(text);
    ASSERT_FALSE(r) << text;
    // Lower-casing comes before the check, so the error quotes the lowered text and not the input.
    std::string lowered = unicode_lower(text);
    EXPECT_EQ(r.error().domain(), "EmailError");
    EXPECT_EQ(r.error().code(), "EmailError::0004");
    EXPECT_EQ(r.error().api_error(), qx::ApiError::InputError);
    EXPECT_EQ(r.error().message(), "Parse error: qx::error InputError[ParserError::0000] - Could not parse '" +
                                       lowered + "', expected: Invalid email address");
    const Email::Error* e = r.error().get_if<Email::Error>();
    ASSERT_NE(e, nullptr);
    // The parser's error is nested inside the e-mail error; each level is asserted before the next
    // is read, as the pointers would be null if the variant or type differed.
    ASSERT_NE(e->parse_error(), nullptr);
    const ParserError* inner = e->parse_error()->get_if<ParserError>();
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->text, lowered);
    EXPECT_EQ(inner->expected, "Invalid email address");
  }
}

// ---- passwords

template <class P> class PasswordTest : public testing::Test {};
using PasswordTypes = testing::Types<Password, NewPassword, OldPassword>;
// Each typed test below runs once for each of the three password types, so a rule that changes for
// one of them shows up under its name.
TYPED_TEST_SUITE(PasswordTest, PasswordTypes);

TYPED_TEST(PasswordTest, AcceptsEightToSixtyFourBytesUnchanged) {
  const std::string two_byte = "\xC3\xA9"; // é
  std::string eight_chars;
  for (int i = 0; i < 8; ++i)
    eight_chars += two_byte;
  // Length counts bytes, not characters: four é are eight bytes and pass. Outer spaces count as
  // well and are kept, since a trimmed password would no longer match what was typed.
  for (const std::string& ok : {std::string("s3cret!!"), std::string(64, 'p'), std::string("  pass  "), eight_chars,
                                two_byte + two_byte + two_byte + two_byte}) {
    auto p = TypeParam::try_from(ok);
    ASSERT_TRUE(p) << ok.size();
    EXPECT_EQ(p->str(), ok);
  }
}

TYPED_TEST(PasswordTest, ErrorsCarryTheBoundAndNeverTheText) {
  const std::string name(TypeParam::type_name);
  struct Case {
    std::string text;
    std::string code;
    std::string message;
  };
  // Three é and a z are seven bytes, one too few; six letters and 59 x are 65, one too many.
  for (const Case& c : {
           Case{"Secret7", "0001", "'***' shorter than min_len 8"},
           Case{"\xC3\xA9\xC3\xA9\xC3\xA9z", "0001", "'***' shorter than min_len 8"},
           Case{"", "0001", "'***' shorter than min_len 8"},
           Case{"S3cret" + std::string(59, 'x'), "0002", "'***' longer than max_len 64"},
       }) {
    auto r = TypeParam::try_from(c.text);
    ASSERT_FALSE(r) << c.text;
    const qx::QxError& e = r.error();
    EXPECT_EQ(e.domain(), name + "Error");
    EXPECT_EQ(e.code(), name + "Error::" + c.code);
    EXPECT_EQ(e.api_error(), qx::ApiError::InputError);
    EXPECT_EQ(e.message(), c.message);
    // An empty text is found at position 0 of every string, so the search below would fail for the
    // empty row without this condition.
    if (!c.text.empty()) {
      for (const std::string& shown : {e.display(), e.debug(), e.debug(true), e.qx_error().debug()})
        EXPECT_EQ(shown.find(c.text), std::string::npos) << shown;
    }
    const auto* typed = e.template get_if<typename TypeParam::Error>();
    ASSERT_NE(typed, nullptr);
    // The typed error keeps the length but not the text, so code that unwraps it cannot print the
    // password either.
    EXPECT_EQ(typed->length(), c.text.size());
    EXPECT_TRUE(typed->text().empty());
  }
}

TYPED_TEST(PasswordTest, PrintsTheMask) {
  auto p = TypeParam::try_from("correct horse");
  ASSERT_TRUE(p);
  EXPECT_EQ(fmt::format("{}", *p), "***");
}

// ---- cron masks

TEST(CronMaskValue, HoldsThePrintedExpression) {
  EXPECT_EQ(CronMask::try_from("0 0 * * *").value().str(), "0 0 * * *");
  EXPECT_EQ(CronMask::try_from(" 30 6 * * mon-fri ").value().str(), "30 6 * * MON-FRI");
  // Upper-cased and trimmed as Unicode text: a long s is an S, a no-break space is white space.
  EXPECT_EQ(CronMask::try_from("\xC2\xA0"
                               "0 0 * * \xC5\xBFun")
                .value()
                .str(),
            "0 0 * * SUN");
}

TEST(CronMaskValue, WrapsTheLocatedErrorAsCodeFour) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The alias check comes before the field count: the second row has six fields, yet the error
  // names the '@'.
  for (auto [text, message] : {
           Case{"@daily", "Invalid cron expression: '@' aliases not supported"},
           Case{"0 0 * * * @", "Invalid cron expression: '@' aliases not supported"},
           Case{"0 0 0 * * *", "Invalid cron expression: expected 5 fields (minute, hour, day of month, month, day "
                               "of week), found 6; a seconds field is not allowed"},
       }) {
    auto r = CronMask::try_from(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().domain(), "CronMaskError");
    EXPECT_EQ(r.error().code(), "CronMaskError::0004");
    EXPECT_EQ(r.error().api_error(), qx::ApiError::InputError);
    std::string shown = r.error().message();
    // The brackets hold more than this prefix, so the start and the end are compared and the
    // middle is left open.
    EXPECT_TRUE(shown.starts_with("Parse error: qx::error InputError[qx_objects::types::basic::cron_mask::")) << shown;
    EXPECT_TRUE(shown.ends_with(std::string("] - ") + std::string(message))) << shown;
    const CronMask::Error* e = r.error().get_if<CronMask::Error>();
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->parse_error(), nullptr);
    EXPECT_TRUE(e->parse_error()->get_if<qx::InlineError>());
    EXPECT_EQ(e->parse_error()->message(), message);
  }
}

// ---- address lists

TEST(AddressList, NeedsAtLeastOneAddress) {
  auto empty = AddressList::try_from(std::vector<SocketAddress>{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "At least one address is required");
  EXPECT_EQ(empty.error().api_error(), qx::ApiError::InputError);
  // The domain names the module and the source file, so moving or renaming that file changes it
  // and breaks this check.
  EXPECT_TRUE(empty.error().domain().starts_with(
      "qx_objects::types::addresses:server/libraries/qx-objects/src/types/addresses.cpp["));
  EXPECT_TRUE(empty.error().code().starts_with("qx_objects::types::addresses::"));

  SocketAddress a(boost::asio::ip::make_address("127.0.0.1"), 2185);
  SocketAddress b(boost::asio::ip::make_address("::1"), 2186);
  // The addresses go in as b, a and must come out in that order; the list does not sort them.
  auto list = AddressList::try_from(std::vector{b, a});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->addresses(), (std::vector{b, a}));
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
    // The bad entry stands behind a good one, so a check of just the first authority would not
    // pass.
    auto r = AuthorityList::try_from({"localhost", std::string(bad)});
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("'" + std::string(bad) + "' is not a valid authority: "))
        << r.error().message();
  }
  // Ports end at 65535, so 70000 is refused although it is all digits.
  EXPECT_EQ(AuthorityList::try_from({"h:70000"}).error().message(), "'h:70000' is not a valid authority: invalid port");
}

// ---- status counts

TEST(StatusCount, CompletionAddsZerosForMissingStatuses) {
  using S = LogicalFunctionRunStatus;
  StatusCountMap counts = complete_status_counts({{S::Running, StatusCount(3)}});
  ASSERT_EQ(counts.size(), 11u);
  std::string codes;
  for (const auto& [status, count] : counts) {
    codes += code(status);
    codes += ' ';
    EXPECT_EQ(count.value(), status == S::Running ? 3 : 0) << code(status);
  }
  // The map iterates in the order of its status keys, so this text pins that order as well as the
  // full set of eleven codes.
  EXPECT_EQ(codes, "S RR RS R D E F H C X Y ");

  // Given counts pass through as they are, even a negative one; zeros are added for the absent
  // statuses, and an empty input gives eleven entries.
  StatusCountMap negative = complete_status_counts({{S::Done, StatusCount(-2)}, {S::Yanked, StatusCount(0)}});
  EXPECT_EQ(negative.at(S::Done).value(), -2);
  EXPECT_EQ(complete_status_counts({}).size(), 11u);
}

// ---- recursion options

TEST(RecursionOptions, StoredInTheirVersionedForm) {
  RecursionOptions options = RecursionOptionsV1{
      .max_upstream_depth = 2, .max_downstream_depth = std::nullopt, .override_disabled_trigger = false};
  // The version is the outer key, and the options lie below it. An unset option is written as null
  // and not left out, which keeps it apart from an explicit false.
  EXPECT_EQ(boost::json::serialize(recursion_options_to_db(options)),
            R"({"V1":{"max_upstream_depth":2,"max_downstream_depth":null,"override_disabled_trigger":false}})");
  RecursionOptions unset = RecursionOptionsV1{};
  EXPECT_EQ(boost::json::serialize(recursion_options_to_db(unset)),
            R"({"V1":{"max_upstream_depth":null,"max_downstream_depth":null,"override_disabled_trigger":null}})");
}

} // namespace composite_test

namespace composite_test {
TEST(PasswordText, DebugAndFormatShowTheMask) {
  auto p = qx::objects::Password::try_from("s3cret-value").value();
  // view() returns the clear text, while debug() and formatting give the mask, so a password must
  // not be logged through view(). The user name shows that other text types do print their value.
  EXPECT_EQ(p.view(), "s3cret-value");
  EXPECT_EQ(p.debug(), "\"***\"");
  EXPECT_EQ(fmt::format("{}", p), "***");
  auto name = qx::objects::UserName::try_from("alice").value();
  EXPECT_EQ(name.debug(), "\"alice\"");
}
} // namespace composite_test
