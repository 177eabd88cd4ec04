/*
 * Tests the time functions in three groups: clocks whose readings must strictly increase, parsing
 * and range checks of timestamps, and calendar bucket arithmetic. The unique clock functions share
 * one process-wide state, so a reading taken in one test moves the lower bound for the next, and
 * the tests compare readings with each other and with the wall clock instead of with fixed times.
 * The parsing and bucket tests are tables of input and expected epoch milliseconds. Failures come
 * back as results holding an error, so each test asserts success or failure before it reads the
 * value.
 */
#include "qx/objects/clock.hpp"
#include "qx/objects/record_clock.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace clock_test {

using namespace std::chrono;
using qx::objects::BucketUnit;
using qx::objects::parse_millis_or_datetime;
using qx::objects::RecordClock;
using qx::objects::TimestampError;
using qx::objects::UtcDateTime;

// Builds the expected milliseconds from a calendar date, so the tables stay readable; without a
// time of day the result is midnight UTC.
std::int64_t ms(sys_days day, milliseconds time_of_day = {}) {
  return qx::objects::epoch_millis(UtcDateTime(day) + time_of_day);
}

// Each reading is the wall clock value or the last reading plus one, whichever is larger. The
// first call returns 1'000 itself, so the start value has not been used up by the constructor.
TEST(RecordClock, StandingOrSteppedBackWallClockCountsOnByOne) {
  RecordClock clock(1'000);
  EXPECT_EQ(clock.next(1'000), 1'000);
  EXPECT_EQ(clock.next(1'000), 1'001);
  EXPECT_EQ(clock.next(1'000), 1'002);
  // An hour back: the readings go on from the last one until the wall clock overtakes them.
  EXPECT_EQ(clock.next(1'000 - 3'600'000), 1'003);
  EXPECT_EQ(clock.next(1'004), 1'004);
  EXPECT_EQ(clock.next(5'000), 5'000);
}

TEST(UniqueUtcNow, ReadingsKeepMicrosecondsAndFollowTheWallClock) {
  // Ten thousand readings move the clock at most ten milliseconds past the wall clock, however the
  // loop is interrupted: after a pause the readings follow the wall clock again.
  const auto before = time_point_cast<microseconds>(system_clock::now());
  const UtcDateTime first = qx::objects::unique_utc_now();
  UtcDateTime last = first;
  for (int i = 1; i < 10'000; ++i)
    last = qx::objects::unique_utc_now();
  const auto after = time_point_cast<microseconds>(system_clock::now());
  EXPECT_GE(first, before);
  // The first reading takes no extra step, so 10'000 readings can run ahead by 9'999 microseconds
  // at most.
  EXPECT_LE(last, UtcDateTime(after) + microseconds(9'999));
  // A wall-clock reading takes none: the next record clock reading is later still.
  const UtcDateTime seen = qx::objects::utc_now();
  // The wall-clock reading may equal the last unique one but must not lie behind it, and the next
  // unique reading must pass it.
  EXPECT_GE(seen, last);
  EXPECT_GT(qx::objects::unique_utc_now(), seen);
}

TEST(UniqueUtcAtLeast, KeepsALaterTimeAndStepsPastAnEarlierOne) {
  // A time 100 ms ahead is later than the clock, so the first call returns it as it is and moves
  // the clock there. The second call with the same time must step past it, and plain readings then
  // follow from that point although the wall clock is still behind.
  const UtcDateTime later = qx::objects::unique_utc_now() + milliseconds(100);
  EXPECT_EQ(qx::objects::unique_utc_at_least(later), later);
  EXPECT_GT(qx::objects::unique_utc_at_least(later), later);
  EXPECT_GT(qx::objects::unique_utc_now(), later);
}

TEST(UniqueUtcNow, AThousandCallsGiveAThousandIncreasingTimes) {
  UtcDateTime previous = qx::objects::unique_utc_now();
  for (int i = 0; i < 1000; ++i) {
    UtcDateTime next = qx::objects::unique_utc_now();
    ASSERT_GT(next, previous);
    previous = next;
  }
}

TEST(UniqueUtcNow, StrictlyIncreasesAcrossThreads) {
  constexpr int threads = 8;
  constexpr int per_thread = 20000;
  // The outer vector gets its full size before the threads start, so each thread appends to its
  // own element and no lock is needed.
  std::vector<std::vector<std::int64_t>> seen(threads);
  {
    // Leaving this scope destroys the jthreads, which joins them; the readings below are therefore
    // complete and no longer written to.
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&seen, t] {
        seen[t].reserve(per_thread);
        for (int i = 0; i < per_thread; ++i)
          seen[t].push_back(qx::objects::unique_utc_now().time_since_epoch().count());
      });
  }
  std::vector<std::int64_t> all;
  for (const auto& s : seen) {
    // The search looks for a neighbouring pair whose left value is greater than or equal to the
    // right one. Finding none means this thread saw strictly increasing times.
    EXPECT_TRUE(std::adjacent_find(s.begin(), s.end(), std::greater_equal<>()) == s.end());
    all.insert(all.end(), s.begin(), s.end());
  }
  // Sorting puts equal values next to each other, so one pass over the 160'000 readings finds a
  // duplicate handed to two threads.
  std::sort(all.begin(), all.end());
  EXPECT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end());
}

TEST(ParseMillisOrDatetime, ReadsNumbersAndDateTimes) {
  struct Case {
    std::string_view text;
    std::int64_t millis;
  };
  const sys_days d2024_03_31 = 2024y / March / 31;
  // An offset is subtracted to reach UTC: 10:00 at +02:00 is 08:00, and 00:30 at -01:00 is 01:30.
  // Text without date parts is read as signed epoch milliseconds. A space or a small t may stand
  // between date and time, and UTC, Z or z may end it.
  for (auto [text, millis] : {
           Case{"0", 0},
           Case{"-1", -1},
           Case{"+5", 5},
           Case{"1711927800000", 1'711'927'800'000},
           Case{"2024-03-31T23:30:00Z", ms(d2024_03_31, 23h + 30min)},
           Case{"2024-03-31 23:30:00Z", ms(d2024_03_31, 23h + 30min)},
           Case{"2024-03-31t23:30:00z", ms(d2024_03_31, 23h + 30min)},
           Case{"2024-03-31T23:30:00UTC", ms(d2024_03_31, 23h + 30min)},
           Case{"2024-03-31T10:00:00+02:00", ms(d2024_03_31, 8h)},
           Case{"2024-03-31T00:30:00-01:00", ms(d2024_03_31, 1h + 30min)},
           Case{"2024-03-31T23:30:00.5Z", ms(d2024_03_31, 23h + 30min + 500ms)},
           Case{"2024-03-31T23:30:00.123456789Z", ms(d2024_03_31, 23h + 30min + 123ms)},
           Case{"1969-12-31T23:59:59.999Z", -1},
       }) {
    auto parsed = parse_millis_or_datetime(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message();
    // The value is compared in whole milliseconds here, so nine fraction digits .123456789 count
    // as 123 ms, and the last millisecond before the epoch is -1.
    EXPECT_EQ(qx::objects::epoch_millis(*parsed), millis) << text;
  }
}

TEST(ParseMillisOrDatetime, ADateTimeKeepsItsMicroseconds) {
  struct Case {
    std::string_view text;
    microseconds since_day;
  };
  const sys_days day = sys_days(2024y / March / 31);
  // Fraction digits after the sixth are dropped, not rounded: .123456789 gives 123456
  // microseconds, where rounding would give 123457.
  for (auto [text, since_day] : {
           Case{"2024-03-31T23:30:00.123456Z", 23h + 30min + 123456us},
           Case{"2024-03-31T23:30:00.123456789Z", 23h + 30min + 123456us},
           Case{"2024-03-31T23:30:00.000001Z", 23h + 30min + 1us}, Case{"2024-03-31T23:30:00.5Z", 23h + 30min + 500ms},
           Case{"1711927800000", 23h + 30min}, // a number is whole milliseconds
       }) {
    auto parsed = parse_millis_or_datetime(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, UtcDateTime(day) + since_day) << text;
  }
}

TEST(ParseMillisOrDatetime, RejectsWithTheVariantThatCarriesTheInput) {
  // The rows cover signs without digits, a number too large for 64 bits, a day and an hour that do
  // not exist, missing seconds, a missing offset, an offset without its colon, a point without
  // digits, a wrong separator and a trailing space.
  for (std::string_view text :
       {"", "+", "-", "12a", "+-5", "99999999999999999999", "2024-02-30T00:00:00Z", "2024-03-31T24:00:00Z",
        "2024-03-31T23:30Z", "2024-03-31T23:30:00", "2024-03-31T23:30:00+0200", "2024-03-31T23:30:00.Z",
        "2024-03-31X23:30:00Z", "2024-03-31T23:30:00Z "}) {
    auto parsed = parse_millis_or_datetime(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), TimestampError::invalid_timestamp(text));
    EXPECT_EQ(parsed.error().message(), "Invalid timestamp: " + std::string(text));
  }
  // This number fits in 64 bits but lies beyond the date range, so the error carries the number
  // and not the text. The two variants print alike, which is why the error value is compared too.
  auto beyond = parse_millis_or_datetime("9223372036854775807");
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), TimestampError::invalid_timestamp_millis(INT64_MAX));
  EXPECT_EQ(beyond.error().message(), "Invalid timestamp: 9223372036854775807");
}

TEST(UtcFromMillis, ChecksTheRangeOfTheDateTimeType) {
  EXPECT_TRUE(qx::objects::utc_from_millis(0));
  EXPECT_TRUE(qx::objects::utc_from_millis(-86'400'000'000));
  EXPECT_TRUE(qx::objects::utc_from_millis(qx::objects::max_utc_millis));
  EXPECT_TRUE(qx::objects::utc_from_millis(qx::objects::min_utc_millis));
  // One step past either limit must fail, and INT64_MIN checks that the range test itself copes
  // with the extreme value.
  for (std::int64_t bad : {qx::objects::max_utc_millis + 1, qx::objects::min_utc_millis - 1, INT64_MIN}) {
    auto r = qx::objects::utc_from_millis(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), TimestampError::invalid_timestamp_millis(bad));
  }
}

TEST(StoredUtcFromMillis, StartsAtTheDatabasesFirstTime) {
  using qx::objects::stored_utc_from_millis;
  EXPECT_TRUE(stored_utc_from_millis(qx::objects::min_stored_millis));
  EXPECT_TRUE(stored_utc_from_millis(qx::objects::max_utc_millis));
  // The stored range shares its upper end with the date-time type but starts later, so
  // min_utc_millis, valid for utc_from_millis, is refused here.
  for (std::int64_t bad :
       {qx::objects::min_stored_millis - 1, qx::objects::min_utc_millis, qx::objects::max_utc_millis + 1}) {
    auto r = stored_utc_from_millis(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "Invalid timestamp: " + std::to_string(bad));
  }
}

TEST(TimestampError, ConvertsToAnInputQxError) {
  qx::QxError millis = TimestampError::invalid_timestamp_millis(-3);
  EXPECT_EQ(millis.domain(), "TimestampError");
  EXPECT_EQ(millis.code(), "TimestampError::0000");
  EXPECT_EQ(millis.api_error(), qx::ApiError::InputError);
  // The debug form shows which variant it is: a number stands bare, a text stands in quotes.
  EXPECT_EQ(millis.qx_error().debug(), "InvalidTimestampMillis(-3)");
  qx::QxError text = TimestampError::invalid_timestamp("x");
  EXPECT_EQ(text.code(), "TimestampError::0001");
  EXPECT_EQ(text.api_error(), qx::ApiError::InputError);
  EXPECT_EQ(text.qx_error().debug(), "InvalidTimestamp(\"x\")");
  EXPECT_EQ(text.message(), "Invalid timestamp: x");
}

TEST(BucketFloor, FindsTheStartOfEachUnit) {
  struct Case {
    BucketUnit unit;
    std::int64_t t;
    std::int64_t floor;
  };
  const std::int64_t aug = ms(2024y / August / 17, 13h + 5min);
  // Rounding goes towards the past, so -1 belongs to the hour that starts at -3'600'000, not to 0.
  // Weeks start on Monday: the epoch was a Thursday, so its week began three days earlier at
  // -259'200'000, and the next one starts at 345'600'000.
  for (auto [unit, t, floor] : {
           Case{BucketUnit::Hour, -1, -3'600'000},
           Case{BucketUnit::Day, -1, -86'400'000},
           Case{BucketUnit::Week, 0, -259'200'000},
           Case{BucketUnit::Week, 345'600'000, 345'600'000},
           Case{BucketUnit::Week, 345'599'999, -259'200'000},
           Case{BucketUnit::Hour, aug, ms(2024y / August / 17, 13h)},
           Case{BucketUnit::Day, aug, ms(2024y / August / 17)},
           Case{BucketUnit::Week, aug, ms(2024y / August / 12)},
           Case{BucketUnit::Month, aug, ms(2024y / August / 1)},
           Case{BucketUnit::Quarter, aug, ms(2024y / July / 1)},
           Case{BucketUnit::Year, aug, ms(2024y / January / 1)},
           Case{BucketUnit::Month, -1, ms(1969y / December / 1)},
           Case{BucketUnit::Quarter, ms(2024y / March / 31), ms(2024y / January / 1)},
       }) {
    auto r = qx::objects::bucket_floor(unit, t);
    ASSERT_TRUE(r) << qx::objects::to_text(unit) << " " << t;
    EXPECT_EQ(*r, floor) << qx::objects::to_text(unit) << " " << t;
  }
}

TEST(BucketAdd, StepsByWholeBucketsClampingTheDay) {
  struct Case {
    BucketUnit unit;
    std::int64_t start;
    std::int64_t n;
    std::int64_t result;
  };
  // Month steps keep the time of day and cut the day to the length of the target month: 31 January
  // plus one gives 29 February in 2024 and 28 February in 2023. Steps cross years in both
  // directions: 25 months before January 2024 is December 2021.
  for (auto [unit, start, n, result] : {
           Case{BucketUnit::Week, 0, -2, -1'209'600'000},
           Case{BucketUnit::Hour, 0, 3, 10'800'000},
           Case{BucketUnit::Day, 0, 0, 0},
           Case{BucketUnit::Month, ms(2023y / January / 31), 1, ms(2023y / February / 28)},
           Case{BucketUnit::Month, ms(2024y / January / 31), 1, ms(2024y / February / 29)},
           Case{BucketUnit::Month, ms(2024y / March / 31, 7h), -1, ms(2024y / February / 29, 7h)},
           Case{BucketUnit::Month, ms(2024y / January / 1), -1, ms(2023y / December / 1)},
           Case{BucketUnit::Month, ms(2024y / January / 1), -25, ms(2021y / December / 1)},
           Case{BucketUnit::Quarter, ms(2024y / October / 1), 1, ms(2025y / January / 1)},
           Case{BucketUnit::Year, ms(2024y / February / 29), 1, ms(2025y / February / 28)},
           Case{BucketUnit::Year, ms(2024y / February / 29), 4, ms(2028y / February / 29)},
           Case{BucketUnit::Year, ms(2024y / May / 1), -100, ms(1924y / May / 1)},
       }) {
    auto r = qx::objects::bucket_add(unit, start, n);
    ASSERT_TRUE(r) << qx::objects::to_text(unit) << " " << start << " " << n;
    EXPECT_EQ(*r, result) << qx::objects::to_text(unit) << " " << start << " " << n;
  }
}

TEST(BucketArithmetic, OutOfRangeInputIsAnInternalErrorNotAStop) {
  struct Case {
    qx::Result<std::int64_t> result;
    std::string_view message;
  };
  // Hours and weeks fail when the 64-bit sum or the rounding down overflows. Months, quarters and
  // years go through a calendar date, so they have further ways to fail: a start that is no valid
  // date, a step that leaves the calendar, or a year that does not fit in 32 bits.
  Case cases[] = {
      {qx::objects::bucket_add(BucketUnit::Hour, 0, INT64_MAX), "bucket arithmetic overflow"},
      {qx::objects::bucket_add(BucketUnit::Week, INT64_MAX - 5, 1), "bucket arithmetic overflow"},
      {qx::objects::bucket_floor(BucketUnit::Hour, INT64_MIN), "bucket arithmetic overflow"},
      {qx::objects::bucket_floor(BucketUnit::Week, INT64_MIN + 5), "bucket arithmetic overflow"},
      {qx::objects::bucket_floor(BucketUnit::Month, INT64_MAX), "ms must be a valid UTC timestamp"},
      {qx::objects::bucket_add(BucketUnit::Month, INT64_MIN, 1), "ms must be a valid UTC timestamp"},
      {qx::objects::bucket_add(BucketUnit::Month, 0, INT64_MAX), "month arithmetic must yield a valid date"},
      {qx::objects::bucket_add(BucketUnit::Quarter, 0, INT64_MAX / 2), "month arithmetic must yield a valid date"},
      {qx::objects::bucket_add(BucketUnit::Year, 0, INT64_MAX), "year out of i32 range"},
      {qx::objects::bucket_add(BucketUnit::Year, 0, 1'000'000), "year arithmetic must yield a valid date"},
      {qx::objects::month_start_ms(2024, 13), "calendar month must exist"},
  };
  for (const auto& [result, message] : cases) {
    ASSERT_FALSE(result) << message;
    EXPECT_EQ(result.error().message(), message);
    EXPECT_EQ(result.error().api_error(), qx::ApiError::InternalError);
  }
  // This result holds another type than the table's, so it is checked on its own; month 0 is
  // refused, not wrapped to December.
  auto days = qx::objects::days_in_month(2024, 0);
  ASSERT_FALSE(days);
  EXPECT_EQ(days.error().message(), "calendar date must exist");
}

TEST(DaysInMonth, FollowsTheGregorianLeapYears) {
  struct Case {
    std::int32_t year;
    unsigned month;
    unsigned days;
  };
  // 1900 divides by 100 but not by 400 and is no leap year, while 2000 is one. 32767 is the
  // largest year std::chrono::year can hold, so the answer for its December cannot rest on a
  // following January.
  for (auto [year, month, days] : {Case{2024, 2, 29}, Case{2023, 2, 28}, Case{1900, 2, 28}, Case{2000, 2, 29},
                                   Case{2024, 4, 30}, Case{2024, 12, 31}, Case{32767, 12, 31}}) {
    auto r = qx::objects::days_in_month(year, month);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, days) << year << "-" << month;
  }
}

TEST(TimeBucketsOf, GivesHourDayWeekAndMonthStarts) {
  // 31 March 2024 is a Sunday, the last day of its week, so the week starts on Monday the 25th.
  auto buckets = qx::objects::time_buckets_of(UtcDateTime(sys_days(2024y / March / 31) + 23h + 30min));
  ASSERT_TRUE(buckets);
  EXPECT_EQ(*buckets, (qx::objects::TimeBuckets{
                          .hour_ms = ms(2024y / March / 31, 23h),
                          .day_ms = ms(2024y / March / 31),
                          .week_ms = ms(2024y / March / 25),
                          .month_ms = ms(2024y / March / 1),
                      }));
}

TEST(BucketUnit, TextsAreTheVariantNames) {
  EXPECT_EQ(fmt::format("{} {} {} {} {} {}", BucketUnit::Hour, BucketUnit::Day, BucketUnit::Week, BucketUnit::Month,
                        BucketUnit::Quarter, BucketUnit::Year),
            "Hour Day Week Month Quarter Year");
}

} // namespace clock_test
