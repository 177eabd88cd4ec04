// The JSON text written directly: byte for byte the serialisation of the value the codec builds, for
// every kind of member, escapes, Unicode, integer limits and doubles.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/enums.hpp"
#include "qx/records/bodies.hpp"
#include "qx/records/envelope.hpp"

namespace qx::records::testing {

// An absent value is written as null and its key stays: {"key":"k","value":null}.
struct Pair {
  std::string key;
  std::optional<std::string> value;
};
QX_RECORD(Pair, (key, value))

struct Other {
  std::int16_t n;
};
// The given name, not the C++ one, becomes the tag when the record is held in a variant:
// {"OtherName":{"n":-4}}.
QX_RECORD_NAMED(Other, "OtherName", (n))

struct Everything {
  std::string text;
  UserName name;
  // Two levels give three states. A set outer with an empty inner is written as null; the test
  // below also resets the outer one.
  std::optional<std::optional<BasePath>> base_path;
  Decorator decorator;
  // JSON object keys are strings, so the enum key has to be written as its text.
  std::map<WorkerTypeDto, double> workers;
  std::map<std::string, std::vector<Pair>> groups;
  std::set<std::int64_t> numbers;
  std::tuple<bool, std::uint64_t, std::string> triple;
  std::variant<Pair, Other> choice;
  AtTime at;
  UtcDateTime utc;
  std::optional<ConnectionDocument> connection;
  boost::json::value any;
  std::monostate nothing;
};
QX_RECORD(Everything, (text, name, base_path, decorator, workers, groups, numbers, triple, choice, at, utc, connection,
                       any, nothing))

struct Times {
  AtTime at;
  std::optional<TriggeredOn> triggered;
  UtcDateTime utc;
};
QX_RECORD(Times, (at, triggered, utc))

template <class T> void expect_same_text(const T& value, std::string_view expected) {
  // Holds both routes to the same literal: the value built by to_json and then serialised, and the
  // text written directly. Neither check is fatal, so a failure shows whether one route or both
  // moved away from the expectation.
  EXPECT_EQ(boost::json::serialize(to_json(value)), expected);
  EXPECT_EQ(to_json_text(value), expected);
}

TEST(DxoJsonText, EscapesControlCharactersQuotesAndBackslashes) {
  std::string all;
  for (int c = 0; c < 0x20; ++c)
    all += static_cast<char>(c);
  // The slash and 0x7f are the counterexamples: both must come out unescaped, unlike the quote and
  // the backslash.
  all += "\"\\/\x7f";
  // The last piece is an ordinary literal because it needs the real 0x7f byte; in a raw string
  // \x7f would be four characters.
  expect_same_text(all, R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
                        R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d)"
                        "\\u001e\\u001f\\\"\\\\/\x7f\"");
}

TEST(DxoJsonText, KeepsUnicodeAndRepairsBytesThatAreNotUtf8) {
  // The two routes are compared only on valid text; the broken strings below go through
  // to_json_text alone. The bytes ed a0 80 would encode a surrogate, so they give three
  // replacement characters, not one. In the last string the first six bytes give six, while f4 8f
  // bf bf is U+10FFFF, the highest code point, and is kept.
  expect_same_text(std::string("caf\xc3\xa9 \xf0\x9f\x98\x80"), "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"");
  // JSON is text: each byte that is not part of a UTF-8 sequence becomes U+FFFD.
  EXPECT_EQ(to_json_text(std::string("a \xff b \xed\xa0\x80 \xc3")),
            "\"a \xef\xbf\xbd b \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\"");
  // Overlong forms and code points above U+10FFFF are not UTF-8 either.
  EXPECT_EQ(to_json_text(std::string("\xc0\xaf\xf4\x90\x80\x80\xf4\x8f\xbf\xbf")),
            "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xf4\x8f\xbf\xbf\"");
  // The length 3 is needed: without it the view would end at the NUL and hold just "a".
  expect_same_text(std::string_view("a\0b", 3), R"("a\u0000b")");
  expect_same_text(std::string(), R"("")");
}

TEST(DxoJsonText, WritesIntegersAtTheirLimits) {
  // The magnitude of this minimum does not fit in int64_t, so a writer that negates first would
  // overflow.
  expect_same_text(std::numeric_limits<std::int64_t>::min(), "-9223372036854775808");
  // Above the int64_t maximum, so a detour through a signed type would change it.
  expect_same_text(std::numeric_limits<std::uint64_t>::max(), "18446744073709551615");
  // int8_t is commonly a character type; it must be written as a number and not as one byte.
  expect_same_text(std::int8_t{-128}, "-128");
  expect_same_text(std::uint16_t{0}, "0");
}

TEST(DxoJsonText, WritesDoublesAsTheValueSerialises) {
  const double cases[] = {0.0,
                          -0.0,
                          1.0,
                          0.1,
                          -1.5,
                          1e300,
                          123456789.125,
                          5e-324,
                          std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(),
                          std::nan("")};
  for (double d : cases) {
    // Comparing texts and not numbers lets NaN be checked, which is unequal to itself, and tells
    // -0.0 from 0.0.
    EXPECT_EQ(to_json_text(d), boost::json::serialize(boost::json::value(d))) << d;
    EXPECT_EQ(to_json_text(static_cast<float>(d)), boost::json::serialize(to_json(static_cast<float>(d)))) << d;
  }
  // Pins the notation itself, since the loop above would still pass if both routes changed
  // together.
  EXPECT_EQ(to_json_text(0.1), "1E-1");
}

TEST(DxoJsonText, WritesEveryKindOfMemberInDeclaredOrder) {
  // The initialisers are positional, so they must follow the member order of the struct. The map
  // and set entries are given unsorted on purpose of the check: "z\n" comes before "a" here, but
  // "a" is written first.
  Everything e{"t\"1",
               UserName::try_from(std::string("alice")).value(),
               std::optional<std::optional<BasePath>>(std::in_place, std::nullopt),
               Decorator::Publisher,
               {{WorkerTypeDto::CronTrigger, 2.5}, {WorkerTypeDto::StageTrigger, -3.0}},
               {{"z\n", {{"k", std::nullopt}}}, {"a", {}}},
               {3, -1, 2},
               {true, 7, "x"},
               Other{-4},
               AtTime::from_millis(1'750'000'000'123).value(),
               UtcDateTime(std::chrono::milliseconds(-5)),
               ConnectionDocument{boost::json::value{{"host", "db"}, {"port", 5432}}},
               boost::json::value{1, "two", nullptr, {{"k", 0.5}}},
               {}};
  const std::string text = to_json_text(e);
  // Equality with the other route covers the whole text; the searches after it pin chosen parts
  // literally, so an error shared by both routes is still seen.
  EXPECT_EQ(text, boost::json::serialize(to_json(e)));
  EXPECT_TRUE(text.starts_with(R"({"text":"t\"1","name":"alice","base_path":null,"decorator":)")) << text;
  EXPECT_NE(text.find(R"("choice":{"OtherName":{"n":-4}})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("groups":{"a":[],"z\n":[{"key":"k","value":null}]})"), std::string::npos) << text;

  // Second round with the other states: absent optionals, the other variant alternative and an
  // empty object.
  e.base_path.reset();
  e.connection.reset();
  e.choice = Pair{"p", "q"};
  e.any = boost::json::object{};
  expect_same_text(e, boost::json::serialize(to_json(e)));
  expect_same_text(std::vector<Everything>{e, e}, boost::json::serialize(to_json(std::vector<Everything>{e, e})));
}

TEST(DxoJsonText, WritesListAnswersWithAndWithoutCursors) {
  ListResponse<Pair> list;
  // Item 1 gets "v", items 0 and 2 get no value, so both forms stand in one list.
  for (int i = 0; i < 3; ++i)
    list.data.push_back({"k" + std::to_string(i), i % 2 ? std::optional<std::string>("v") : std::nullopt});
  list.len = 99; // the written len is the count of the items
  list.list_params.filter = {"a = 1"};
  list.list_params.order_by = "key";
  // Ends right after "data": so that each expectation can append its own body and closing braces.
  const std::string envelope = R"({"version":"1","context":{"errors":[],"warnings":[],"notifications":[]},"data":)";
  const std::string params =
      R"("list_params":{"len":50,"filter":["a = 1"],"order_by":"key","previous":null,"next":null,"pagination_id":null})";
  const std::string items = R"("len":3,"data":[{"key":"k0","value":null},{"key":"k1","value":"v"},)"
                            R"({"key":"k2","value":null}])";
  // Cursors that are not set are written as null and not left out.
  EXPECT_EQ(to_json_text(ctx_response(list)),
            envelope + "{" + params + "," + items +
                R"(,"previous":null,"previous_pagination_id":null,"next":null,"next_pagination_id":null}})");
  list.previous = "p";
  list.previous_pagination_id = "pi";
  list.next = "n\t";
  list.next_pagination_id = "ni";
  const std::string cursors = R"("previous":"p","previous_pagination_id":"pi","next":"n\t","next_pagination_id":"ni")";
  EXPECT_EQ(to_json_text(ctx_response(list)), envelope + "{" + params + "," + items + "," + cursors + "}}");
  // With the items gone the written len is 0, although the member still holds 99. This text has no
  // envelope, so it closes with one brace.
  list.data.clear();
  EXPECT_EQ(to_json_text(list), "{" + params + R"(,"len":0,"data":[],)" + cursors + "}");
}

// Times keep microseconds inside; JSON carries epoch milliseconds rounded down, before 1970 too,
// and reads them back as whole milliseconds.
TEST(DxoJsonText, TimesAreWrittenAsFlooredEpochMilliseconds) {
  using std::chrono::microseconds;
  struct Case {
    std::int64_t micros;
    std::string_view millis;
  };
  // Negative values tell rounding down from truncation: -1 microsecond gives -1 and -1'001 gives
  // -2, where plain integer division would give 0 and -1.
  const Case cases[] = {
      {0, "0"},
      {999, "0"},
      {1'709'288'430'123'456, "1709288430123"},
      {1'709'288'430'123'000, "1709288430123"},
      {-1, "-1"},
      {-1'000, "-1"},
      {-1'001, "-2"},
      {-2'194'689'599'999'999, "-2194689600000"},
  };
  for (const Case& c : cases) {
    const UtcDateTime t{microseconds(c.micros)};
    const Times times{AtTime(t), TriggeredOn(t), t};
    // Doubled braces stand for literal ones in the format string, and {0} puts the same number in
    // all three places.
    const std::string expected = fmt::format(R"({{"at":{0},"triggered":{0},"utc":{0}}})", c.millis);
    expect_same_text(times, expected);
    EXPECT_EQ(AtTime(t).to_text(), c.millis);
    EXPECT_EQ(fmt::format("{}", AtTime(t)), c.millis);

    auto read = from_json_text<Times>(expected);
    ASSERT_TRUE(read.has_value()) << expected;
    // The value read back is compared with the milliseconds and not with t, because the rest is
    // lost: 999 microseconds come back as 0.
    const std::int64_t ms = std::stoll(std::string(c.millis));
    EXPECT_EQ(read->at.value(), UtcDateTime(std::chrono::milliseconds(ms)));
    EXPECT_EQ(read->utc, UtcDateTime(std::chrono::milliseconds(ms)));
    EXPECT_EQ(read->at.millis(), ms);
  }
}

} // namespace qx::records::testing
