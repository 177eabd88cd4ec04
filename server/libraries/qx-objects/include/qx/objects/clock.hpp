#pragma once
// The record clock (strictly increasing UTC microseconds), reading times from outside numbers and
// texts, and calendar buckets (hour, day, week from Monday, month, quarter, year). All times are
// UTC. A stored time keeps the microseconds of its column; every number a time is exchanged as
// (JSON, texts, buckets) is signed 64-bit milliseconds since the epoch, rounded down.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qx/error.hpp"

namespace qx::objects {

// Microseconds: the precision of a TIMESTAMPTZ column, so that a time read from a row compares equal
// to the row and is written back unchanged.
using UtcDateTime = std::chrono::sys_time<std::chrono::microseconds>;

// The epoch milliseconds of a time, rounded down (also before 1970): the form times take outside.
constexpr std::int64_t epoch_millis(UtcDateTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

// The times a UtcDateTime may take: the years -32767 to 32767 of the Gregorian calendar.
inline constexpr std::int64_t min_utc_millis =
    std::chrono::sys_days(std::chrono::year(-32767) / 1 / 1).time_since_epoch().count() * 86'400'000LL;
inline constexpr std::int64_t max_utc_millis =
    (std::chrono::sys_days(std::chrono::year(32767) / 12 / 31).time_since_epoch().count() + 1) * 86'400'000LL - 1;

// The first time the database holds, 24 November 4714 BC 00:00 UTC: a time read from outside is stored
// or compared with stored ones, so it starts there.
inline constexpr std::int64_t min_stored_millis =
    std::chrono::sys_days(std::chrono::year(-4713) / 11 / 24).time_since_epoch().count() * 86'400'000LL;
static_assert(min_stored_millis == -210'866'803'200'000);

struct TimestampError {
  static constexpr std::string_view type_name = "TimestampError";

  enum class Kind : std::uint8_t {
    InvalidTimestampMillis = 0, // carries the number
    InvalidTimestamp = 1,       // carries the text
  };

  Kind kind;
  std::int64_t millis = 0;
  std::string text;

  static TimestampError invalid_timestamp_millis(std::int64_t millis) {
    return {Kind::InvalidTimestampMillis, millis, {}};
  }
  static TimestampError invalid_timestamp(std::string_view text) {
    return {Kind::InvalidTimestamp, 0, std::string(text)};
  }

  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const;
  std::string debug() const;

  friend bool operator==(const TimestampError&, const TimestampError&) = default;
};

// The wall clock in UTC milliseconds, the sub-millisecond part dropped (rounded down).
std::int64_t now_millis();

// A clock whose readings are strictly increasing, even when the wall clock stands still or steps back;
// it counts in the unit it is given (the process's record clock in microseconds).
class RecordClock {
public:
  explicit RecordClock(std::int64_t first) : next_(first) {}

  // The larger of now_ms and one past the previous reading.
  std::int64_t next(std::int64_t now_ms) {
    std::int64_t current = next_.load(std::memory_order_relaxed);
    std::int64_t result;
    do {
      result = now_ms > current ? now_ms : current;
    } while (!next_.compare_exchange_weak(current, result + 1, std::memory_order_relaxed));
    return result;
  }

private:
  std::atomic<std::int64_t> next_;
};

// The process's record clock, for times that are stored: every result is at least one microsecond
// later than any earlier one, on any thread. Readings that store no time: record_clock.hpp.
UtcDateTime unique_utc_now();

// A number of epoch milliseconds, checked against the range of UtcDateTime.
std::expected<UtcDateTime, TimestampError> utc_from_millis(std::int64_t millis);

// A number of epoch milliseconds read from outside (a body), checked against the range of stored times.
std::expected<UtcDateTime, TimestampError> stored_utc_from_millis(std::int64_t millis);

// A decimal number of epoch milliseconds (optional sign), or an RFC 3339 date-time with "T", "t" or
// a space between date and time and "Z", "UTC" or a numeric offset at the end.
std::expected<UtcDateTime, TimestampError> parse_millis_or_datetime(std::string_view text);

enum class BucketUnit : std::uint8_t { Hour = 0, Day = 1, Week = 2, Month = 3, Quarter = 4, Year = 5 };

std::string_view to_text(BucketUnit unit);

inline constexpr std::int64_t hour_ms = 3'600'000;
inline constexpr std::int64_t day_ms = 86'400'000;
inline constexpr std::int64_t week_ms = 604'800'000;
// 1970-01-01 was a Thursday: the first Monday 00:00 UTC lies four days later.
inline constexpr std::int64_t week_offset_ms = 345'600'000;

// The bucket starts stored beside a record's end time.
struct TimeBuckets {
  std::int64_t hour_ms;
  std::int64_t day_ms;
  std::int64_t week_ms;
  std::int64_t month_ms;

  friend bool operator==(const TimeBuckets&, const TimeBuckets&) = default;
};

// The calendar functions fail (an internal error) only on times outside UtcDateTime or results
// that leave it; callers check outside numbers with utc_from_millis first.

// The start of the bucket that holds t.
qx::Result<std::int64_t> bucket_floor(BucketUnit unit, std::int64_t t);
// The start of the bucket n units after the one starting at start (n may be zero or negative).
qx::Result<std::int64_t> bucket_add(BucketUnit unit, std::int64_t start, std::int64_t n);
qx::Result<TimeBuckets> time_buckets_of(UtcDateTime t);
// 00:00 UTC of the first day of the month.
qx::Result<std::int64_t> month_start_ms(std::int32_t year, unsigned month);
qx::Result<std::int64_t> month_start_of(UtcDateTime t);
qx::Result<unsigned> days_in_month(std::int32_t year, unsigned month);
// n calendar months later, keeping the time of day and clamping the day of the month.
qx::Result<UtcDateTime> add_months(UtcDateTime t, std::int64_t n);

} // namespace qx::objects

template <> struct fmt::formatter<qx::objects::BucketUnit> : fmt::formatter<std::string_view> {
  auto format(qx::objects::BucketUnit unit, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(qx::objects::to_text(unit), ctx);
  }
};
