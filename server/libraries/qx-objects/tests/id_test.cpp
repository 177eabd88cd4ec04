/*
 * Checks ids of 16 bytes in three respects: their 26-symbol text form, the errors for text that
 * does not parse, and the making of new ids that sort by creation order. Two builders give ids
 * with known bytes for the text tests. Two readers take the milliseconds and the counter back out
 * of an id's bytes, so the generator can be fed fixed times and checked exactly.
 */
#include "qx/objects/id.hpp"

#include <algorithm>
#include <set>
#include <thread>
#include <unordered_set>

#include <gtest/gtest.h>

#include "qx/error.hpp"

namespace id_test {

using qx::objects::Id;
using qx::objects::IdError;
using qx::objects::parse_id_base32hex;
using qx::objects::Uuid7Generator;

// Every byte differs from the others, so a swapped or skipped byte would change the expected text.
Id counting_bytes() {
  Id::Bytes b;
  for (std::uint8_t i = 0; i < 16; ++i)
    b[i] = i;
  return Id(b);
}

Id filled(std::uint8_t byte) {
  Id::Bytes b;
  b.fill(byte);
  return Id(b);
}

TEST(IdText, KnownBytesGiveKnownTexts) {
  struct Case {
    Id id;
    std::string_view text;
  };
  // 26 symbols of 5 bits hold 130 bits, two more than an id has, so the last symbol ends in two
  // zero bits. With all bytes 0xff it is 11100, or 28, which is 's', while the other 25 symbols
  // are 'v' (31).
  for (const auto& [id, text] :
       {Case{Id{}, "00000000000000000000000000"}, Case{filled(0xff), "vvvvvvvvvvvvvvvvvvvvvvvvvs"},
        Case{counting_bytes(), "000g40o40k30e209185go38e1s"}}) {
    EXPECT_EQ(id.to_text(), text);
    EXPECT_EQ(fmt::format("{}", id), text);
    auto parsed = parse_id_base32hex(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, id);
  }
}

TEST(IdText, AnyLetterCaseParsesToTheSameIdAndDisplaysLowerCase) {
  for (std::string_view text :
       {"000g40o40k30e209185go38e1s", "000G40O40K30E209185GO38E1S", "000g40O40k30E209185gO38e1S"}) {
    auto parsed = Id::parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, counting_bytes());
    EXPECT_EQ(parsed->to_text(), "000g40o40k30e209185go38e1s");
  }
}

TEST(IdText, DebugFormAndIgnoredWidth) {
  EXPECT_EQ(fmt::format("{:?}", Id{}), "Id(00000000000000000000000000)");
  EXPECT_EQ(fmt::format("{:?}", Id{}), "Id(00000000000000000000000000)");
  EXPECT_EQ(fmt::format("{:>30}", Id{}), "00000000000000000000000000");
}

TEST(IdParse, WrongLengthReportsTheLengthInBytes) {
  struct Case {
    std::string text;
    std::size_t length;
  };
  // Length is counted in bytes: 25 zeros and a two-byte letter make 27, though they show as 26
  // characters. The single "-" is reported by its length, so that check comes before the one on
  // symbols.
  for (const auto& [text, length] : {Case{"", 0}, Case{std::string(25, '0'), 25}, Case{std::string(27, '0'), 27},
                                     Case{"0000000000000000000000000\xc3\xa9", 27}, Case{"-", 1}}) {
    auto parsed = parse_id_base32hex(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), IdError::invalid_base32hex_value(length));
    EXPECT_EQ(parsed.error().message(),
              fmt::format("Invalid Base32Hex value, it should be 26 characters. It is: {}", length));
  }
}

TEST(IdParse, BadSymbolsReportTheTextAsReceived) {
  std::string with_nul(26, '0');
  with_nul[13] = '\0';
  // The first entries hold symbols outside 0-9 and a-v. The two made of v and V use valid symbols
  // but fail at the end: v is 11111 and T is 11101, and neither ends in two zero bits. The list
  // type is spelled out because its entries mix literals with a std::string.
  for (std::string_view text : std::initializer_list<std::string_view>{
           "w0000000000000000000000000", "0000000000x000000000000000", "000000000000Y0000000000000",
           "0000000000000000000000000z", "0000000-000000000000000000", "00000000000000 00000000000",
           "vvvvvvvvvvvvvvvvvvvvvvvvvv", "VVVVVVVVVVVVVVVVVVVVVVVVVT", with_nul}) {
    ASSERT_EQ(text.size(), 26u);
    auto parsed = parse_id_base32hex(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind, IdError::Kind::InvalidStringRepresentation);
    EXPECT_EQ(parsed.error().message(), "Invalid String representation, not BASE32HEX_NOPAD: " + std::string(text));
  }
}

TEST(IdParse, AllowedLastSymbolsHaveZeroTrailingBits) {
  std::string text(26, '0');
  // Steps from '9' straight to 'a', so just the 32 symbols of the alphabet are tried. Those
  // allowed at the end are the multiples of four: 'c' is 12 (01100) and passes, 'd' is 13 (01101)
  // and does not.
  for (char c = '0'; c <= 'v'; c = c == '9' ? 'a' : static_cast<char>(c + 1)) {
    text[25] = c;
    bool allowed = std::string_view("048cgkos").find(c) != std::string_view::npos;
    EXPECT_EQ(parse_id_base32hex(text).has_value(), allowed) << c;
  }
}

TEST(IdError, ConvertsToAnInputQxError) {
  qx::QxError e = IdError::invalid_string_representation("Bad");
  EXPECT_EQ(e.domain(), "IdError");
  EXPECT_EQ(e.code(), "IdError::0000");
  EXPECT_EQ(e.api_error(), qx::ApiError::InputError);
  EXPECT_EQ(e.qx_error().debug(), "InvalidStringRepresentation(\"Bad\")");
  ASSERT_TRUE(e.get_if<IdError>());

  qx::QxError len = IdError::invalid_base32hex_value(3);
  EXPECT_EQ(len.code(), "IdError::0001");
  EXPECT_EQ(len.api_error(), qx::ApiError::InputError);
  EXPECT_EQ(len.qx_error().debug(), "InvalidBase32HexValue(3)");
}

TEST(IdRoundTrip, DisplayThenParseKeepsTheBytes) {
  for (int i = 0; i < 1000; ++i) {
    Id id = Id::new_id();
    auto back = parse_id_base32hex(id.to_text());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, id);
  }
}

TEST(IdNew, IsAVersion7UuidWithTheCurrentTime) {
  // Rounded down to whole milliseconds, the precision the id stores; otherwise an id made within
  // the same millisecond could seem older than before.
  auto before = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  Id id = Id::new_id();
  auto after = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const auto& b = id.bytes();
  std::int64_t ms = 0;
  for (int i = 0; i < 6; ++i)
    ms = (ms << 8) | b[i];
  EXPECT_GE(ms, before.time_since_epoch().count());
  // Allows one millisecond ahead of the clock, the distance by which Uuid7Generator moves on when
  // its counter is used up.
  EXPECT_LE(ms, after.time_since_epoch().count() + 1);
  // The high half of byte 6 holds the version, and the top two bits of byte 8 hold the variant,
  // binary 10.
  EXPECT_EQ(b[6] >> 4, 7);
  EXPECT_EQ(b[8] >> 6, 2);
}

TEST(IdNew, IdsMadeInTurnIncreaseByBytesAndByText) {
  Id previous = Id::new_id();
  for (int i = 0; i < 10000; ++i) {
    Id next = Id::new_id();
    ASSERT_LT(previous, next);
    // Text order matches byte order because the length is fixed and the alphabet rises in ASCII,
    // digits before lower-case letters.
    ASSERT_LT(previous.to_text(), next.to_text());
    previous = next;
  }
}

TEST(IdNew, ConcurrentCallersNeverGetTheSameId) {
  constexpr int threads = 8;
  constexpr int per_thread = 20000;
  // Sized before the threads start, so the outer vector never reallocates and each thread writes
  // to its own slot without a lock.
  std::vector<std::vector<Id>> made(threads);
  {
    // The jthreads join when this block ends, so made is read only after the last writer has
    // finished.
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&made, t] {
        made[t].reserve(per_thread);
        for (int i = 0; i < per_thread; ++i)
          made[t].push_back(Id::new_id());
      });
  }
  std::unordered_set<Id> all;
  for (const auto& ids : made) {
    // Order is promised within one thread; ids from different threads may interleave, so across
    // threads only uniqueness is checked.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), std::size_t{threads * per_thread});
}

// Joins the 42 counter bits around the fixed fields: 4 from byte 6, 8 from byte 7, 6 from byte 8
// and 24 from bytes 9 to 11. The masks remove the version and variant bits, which would otherwise
// be counted in.
std::uint64_t counter_of(const Id& id) {
  const auto& b = id.bytes();
  return (std::uint64_t{b[6] & 0x0fu} << 38) | (std::uint64_t{b[7]} << 30) | (std::uint64_t{b[8] & 0x3fu} << 24) |
         (std::uint64_t{b[9]} << 16) | (std::uint64_t{b[10]} << 8) | b[11];
}

// The first six bytes hold the time with the highest byte first: 1'000'000 is stored as 00 00 00
// 0f 42 40.
std::int64_t millis_of(const Id& id) {
  std::int64_t ms = 0;
  for (int i = 0; i < 6; ++i)
    ms = (ms << 8) | id.bytes()[i];
  return ms;
}

TEST(Uuid7Generator, SameOrEarlierMillisecondKeepsTheTimeAndCountsUp) {
  Uuid7Generator gen;
  Id first = gen.next(1'000'000);
  EXPECT_EQ(millis_of(first), 1'000'000);
  EXPECT_LT(counter_of(first), std::uint64_t{1} << 41); // seeded with its top bit clear
  Id same = gen.next(1'000'000);
  // A clock that steps back must not produce a smaller id, so 999'000 is ignored: the time stays
  // at 1'000'000 and the counter goes up again.
  Id back = gen.next(999'000);
  EXPECT_EQ(millis_of(same), 1'000'000);
  EXPECT_EQ(counter_of(same), counter_of(first) + 1);
  EXPECT_EQ(millis_of(back), 1'000'000);
  EXPECT_EQ(counter_of(back), counter_of(first) + 2);
  EXPECT_LT(first, same);
  EXPECT_LT(same, back);
  Id later = gen.next(1'000'001);
  EXPECT_EQ(millis_of(later), 1'000'001);
  EXPECT_LT(back, later);
}

TEST(Uuid7Generator, ExhaustedCounterMovesToTheNextMillisecond) {
  // Starts one below the limit, so the first call uses the last counter value of millisecond
  // 5'000.
  Uuid7Generator gen(5'000, Uuid7Generator::counter_max - 1);
  Id last_of_ms = gen.next(5'000);
  EXPECT_EQ(counter_of(last_of_ms), Uuid7Generator::counter_max);
  // The clock still says 5'000 but no counter value is left, so the id takes 5'001 with a newly
  // seeded counter and still sorts after the previous one.
  Id borrowed = gen.next(5'000);
  EXPECT_EQ(millis_of(borrowed), 5'001);
  EXPECT_LT(counter_of(borrowed), std::uint64_t{1} << 41);
  EXPECT_LT(last_of_ms, borrowed);
}

} // namespace id_test
