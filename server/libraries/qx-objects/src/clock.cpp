/*
 * Hands out clock readings, turns numbers and texts into UTC times, and cuts time into calendar
 * buckets. Unique readings come from one process-wide RecordClock, and the highest is kept in an
 * atomic that plain wall-clock reads consult. Hours, days and weeks are computed on epoch
 * milliseconds with integers; months, quarters and years pass through a civil date and its range
 * check. Bad input comes back as a TimestampError, and failed calendar arithmetic as an internal
 * error with its own site code.
 */
#include "qx/objects/clock.hpp"
#include "qx/objects/error_codes.hpp"
#include "qx/objects/record_clock.hpp"

#include <atomic>
#include <charconv>
#include <limits>

namespace qx::objects {

namespace chr = std::chrono;

std::string TimestampError::message() const {
  return kind == Kind::InvalidTimestampMillis ? fmt::format("Invalid timestamp: {}", millis)
                                              : fmt::format("Invalid timestamp: {}", text);
}

// Unlike the message, this names the kind and prints the text quoted and escaped.
std::string TimestampError::debug() const {
  return kind == Kind::InvalidTimestampMillis ? fmt::format("InvalidTimestampMillis({})", millis)
                                              : fmt::format("InvalidTimestamp({:?})", text);
}

std::int64_t now_millis() { return chr::floor<chr::milliseconds>(chr::system_clock::now()).time_since_epoch().count(); }

namespace {

std::int64_t now_micros() { return chr::floor<chr::microseconds>(chr::system_clock::now()).time_since_epoch().count(); }

// Readings in microseconds: RecordClock counts in the unit it is given. It starts at no time at all,
// so that a time read from the wall clock before the first reading can still be taken as it is.
RecordClock& record_clock() {
  static RecordClock clock(std::numeric_limits<std::int64_t>::min());
  return clock;
}

// The latest reading handed out, for the wall-clock reads that take none.
std::atomic<std::int64_t> last_reading{std::numeric_limits<std::int64_t>::min()};

// Draws a reading, then raises last_reading to it, so that a later utc_now in this thread does not
// fall behind it.
UtcDateTime take_reading(std::int64_t at_least) {
  const std::int64_t reading = record_clock().next(at_least);
  std::int64_t seen = last_reading.load(std::memory_order_relaxed);
  // Stores the maximum. A failed exchange reloads seen, so the loop ends either when this reading
  // is stored or when another thread has stored one at least as high.
  while (seen < reading && !last_reading.compare_exchange_weak(seen, reading, std::memory_order_relaxed))
    ;
  return UtcDateTime(chr::microseconds(reading));
}

} // namespace

UtcDateTime unique_utc_now() { return take_reading(now_micros()); }

UtcDateTime unique_utc_at_least(UtcDateTime t) { return take_reading(t.time_since_epoch().count()); }

// Takes no reading and leaves the shared state as it is, so two calls may return the same time. If
// unique readings have run ahead of the wall clock, the latest of them is returned.
UtcDateTime utc_now() {
  const std::int64_t now = now_micros();
  const std::int64_t last = last_reading.load(std::memory_order_relaxed);
  return UtcDateTime(chr::microseconds(now > last ? now : last));
}

// The limits are tested before the conversion to microseconds, which multiplies by 1000 and could
// overflow. Both limits are themselves accepted.
std::expected<UtcDateTime, TimestampError> utc_from_millis(std::int64_t millis) {
  if (millis < min_utc_millis || millis > max_utc_millis)
    return std::unexpected(TimestampError::invalid_timestamp_millis(millis));
  return UtcDateTime(chr::milliseconds(millis));
}

// Adds the lower limit for stored times; the general limits still apply through utc_from_millis.
std::expected<UtcDateTime, TimestampError> stored_utc_from_millis(std::int64_t millis) {
  if (millis < min_stored_millis)
    return std::unexpected(TimestampError::invalid_timestamp_millis(millis));
  return utc_from_millis(millis);
}

namespace {

// An empty text does not count as digits, which is what makes a lone sign fail in read_millis.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads exactly s.size() decimal digits.
bool read_digits(std::string_view s, int& out) {
  if (!all_digits(s))
    return false;
  out = 0;
  for (char c : s)
    out = out * 10 + (c - '0');
  return true;
}

// The whole text as a signed 64-bit number: one optional sign, then digits only.
std::optional<std::int64_t> read_millis(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
    digits.remove_prefix(1);
  if (!all_digits(digits))
    return std::nullopt;
  // std::from_chars accepts a leading '-' but not '+', so only the plus is taken off. The minus
  // must stay, or the lowest 64-bit value could not be read. The text has a first character here
  // because its digits are not empty.
  std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A number too large for 64 bits ends here as no value.
  if (ec != std::errc{} || end != number.data() + number.size())
    return std::nullopt;
  return value;
}

// "YYYY-MM-DD" "T"|"t"|" " "hh:mm:ss" ["." digits] ("Z"|"z"|"UTC"|("+"|"-") "hh:mm")
// Epoch microseconds.
std::optional<std::int64_t> read_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The date and time take 19 characters and the zone at least one more, hence 20. The length is
  // tested first because the fixed positions below are read without further checks.
  if (s.size() < 20 || !read_digits(s.substr(0, 4), year) || s[4] != '-' || !read_digits(s.substr(5, 2), month) ||
      s[7] != '-' || !read_digits(s.substr(8, 2), day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !read_digits(s.substr(11, 2), hour) || s[13] != ':' || !read_digits(s.substr(14, 2), minute) || s[16] != ':' ||
      !read_digits(s.substr(17, 2), second))
    return std::nullopt;
  s.remove_prefix(19);

  // Microseconds are kept, like a stored time; further digits are dropped.
  std::int64_t fraction_us = 0;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      // Digits after the sixth are still counted, so that they are removed with the rest:
      // ".1234567" gives 123456.
      if (n < 6)
        fraction_us = fraction_us * 10 + (s[n] - '0');
      ++n;
    }
    if (n == 0)
      return std::nullopt;
    // Scales a short fraction up to microseconds: ".5" reads as 5 and becomes 500000.
    for (std::size_t i = n; i < 6; ++i)
      fraction_us *= 10;
    s.remove_prefix(n);
  }

  std::int64_t offset_minutes = 0;
  // The zone must be the whole remainder, so trailing characters make the text invalid.
  if (s == "Z" || s == "z" || s == "UTC") {
    offset_minutes = 0;
  } else if (s.size() == 6 && (s[0] == '+' || s[0] == '-') && s[3] == ':') {
    int oh, om;
    if (!read_digits(s.substr(1, 2), oh) || !read_digits(s.substr(4, 2), om) || oh > 23 || om > 59)
      return std::nullopt;
    offset_minutes = (s[0] == '-' ? -1 : 1) * (oh * 60 + om);
  } else {
    return std::nullopt;
  }

  chr::year_month_day date{chr::year(year), chr::month(static_cast<unsigned>(month)),
                           chr::day(static_cast<unsigned>(day))};
  // date.ok() refuses days such as 30 February. A second of 60 is refused too, so leap seconds
  // cannot be written.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  std::int64_t days = chr::sys_days(date).time_since_epoch().count();
  // The offset is subtracted to reach UTC and may cross midnight: 00:30 at +01:00 gives 30 - 60 =
  // -30 minutes, which is 23:30 on the day before.
  return (days * day_ms + ((hour * 60 + minute - offset_minutes) * 60 + second) * 1000) * 1000 + fraction_us;
}

} // namespace

// Milliseconds are tried first, so "2024" means 2024 ms after the epoch and not a year. A number
// outside the limits fails at once, without being tried as a date.
std::expected<UtcDateTime, TimestampError> parse_millis_or_datetime(std::string_view text) {
  if (auto millis = read_millis(text))
    return utc_from_millis(*millis);
  if (auto micros = read_rfc3339(text))
    return UtcDateTime(chr::microseconds(*micros));
  return std::unexpected(TimestampError::invalid_timestamp(text));
}

std::string_view to_text(BucketUnit unit) {
  switch (unit) {
  case BucketUnit::Hour: return "Hour";
  case BucketUnit::Day: return "Day";
  case BucketUnit::Week: return "Week";
  case BucketUnit::Month: return "Month";
  case BucketUnit::Quarter: return "Quarter";
  case BucketUnit::Year: return "Year";
  }
  return "Hour";
}

namespace {

// A broken invariant of the calendar arithmetic.
std::unexpected<QxError> broken(std::string message, InlineCode site) {
  return std::unexpected<QxError>(
      QxError::from_located_error(InlineError::at(ApiError::InternalError, std::move(message), site)));
}

struct Civil {
  chr::year_month_day date;
  chr::microseconds time_of_day;
};

// Splits a time into its UTC date and the time since midnight. Flooring to days keeps the time of
// day from being negative before 1970 as well. No value means the time is out of range.
std::optional<Civil> civil_of(UtcDateTime dt) {
  const std::int64_t t = epoch_millis(dt);
  if (t < min_utc_millis || t > max_utc_millis)
    return std::nullopt;
  auto day = chr::floor<chr::days>(dt);
  return Civil{chr::year_month_day(day), dt - day};
}

std::optional<Civil> civil_of(std::int64_t t) {
  if (t < min_utc_millis || t > max_utc_millis)
    return std::nullopt; // before the conversion, which could overflow
  return civil_of(UtcDateTime(chr::milliseconds(t)));
}

std::int64_t millis_of(const chr::year_month_day& date, chr::microseconds time_of_day) {
  return epoch_millis(UtcDateTime(chr::sys_days(date) + time_of_day));
}

// Meant for Hour, Day and Week; any other unit would get the width of a week.
std::int64_t fixed_width(BucketUnit unit) {
  return unit == BucketUnit::Hour ? hour_ms : unit == BucketUnit::Day ? day_ms : week_ms;
}

} // namespace

qx::Result<std::int64_t> month_start_ms(std::int32_t year, unsigned month) {
  chr::year_month_day date{chr::year(year), chr::month(month), chr::day(1)};
  // chr::year holds -32767 to 32767, so the plain number is tested as well: a year outside that
  // range may be stored as another one that passes ok(). ok() refuses months outside 1 to 12.
  if (year < -32767 || year > 32767 || !date.ok())
    return broken("calendar month must exist", codes::month_start_month_missing);
  return millis_of(date, chr::milliseconds(0));
}

qx::Result<std::int64_t> month_start_of(UtcDateTime t) {
  auto civil = civil_of(t);
  if (!civil)
    return broken("ms must be a valid UTC timestamp", codes::month_start_of_invalid_time);
  return month_start_ms(static_cast<int>(civil->date.year()), static_cast<unsigned>(civil->date.month()));
}

qx::Result<unsigned> days_in_month(std::int32_t year, unsigned month) {
  // The month is tested before last.day() is asked, since that has no defined answer for a month
  // outside 1 to 12.
  if (year < -32767 || year > 32767 || month < 1 || month > 12)
    return broken("calendar date must exist", codes::days_in_month_date_missing);
  chr::year_month_day_last last{chr::year(year), chr::month_day_last(chr::month(month))};
  return static_cast<unsigned>(last.day());
}

qx::Result<UtcDateTime> add_months(UtcDateTime t, std::int64_t n) {
  auto civil = civil_of(t);
  if (!civil)
    return broken("ms must be a valid UTC timestamp", codes::add_months_invalid_time);
  // Months counted from January of year 0, starting at zero: January 2024 is 2024 * 12 = 24288.
  std::int64_t total = static_cast<int>(civil->date.year()) * 12LL + static_cast<unsigned>(civil->date.month()) - 1;
  if (__builtin_add_overflow(total, n, &total))
    return broken("month arithmetic must yield a valid date", codes::add_months_count_overflow);
  // Division in C++ rounds toward zero, so a negative remainder takes one more year off. A total
  // of -1 gives year -1 and month -1 + 12 + 1 = 12, December.
  std::int64_t year = total / 12 - (total % 12 < 0 ? 1 : 0);
  std::int64_t month = total - year * 12 + 1;
  if (year < -32767 || year > 32767)
    return broken("month arithmetic must yield a valid date", codes::add_months_year_out_of_range);
  unsigned last_day = QX_TRY(days_in_month(static_cast<std::int32_t>(year), static_cast<unsigned>(month)));
  // A day the target month lacks becomes its last day: 31 January 2024 plus one month is 29
  // February. Moving back again gives 29 January, so such a step does not undo itself.
  unsigned day = std::min(static_cast<unsigned>(civil->date.day()), last_day);
  chr::year_month_day date{chr::year(static_cast<int>(year)), chr::month(static_cast<unsigned>(month)), chr::day(day)};
  return UtcDateTime(chr::sys_days(date) + civil->time_of_day);
}

// Returns the start of the bucket holding t, in epoch milliseconds. A t that is already a start
// comes back unchanged.
qx::Result<std::int64_t> bucket_floor(BucketUnit unit, std::int64_t t) {
  switch (unit) {
  case BucketUnit::Hour:
  case BucketUnit::Day:
  case BucketUnit::Week: {
    // Weeks are counted from an offset and not from the epoch itself, which fell on a Thursday.
    std::int64_t offset = unit == BucketUnit::Week ? week_offset_ms : 0;
    std::int64_t shifted;
    if (__builtin_sub_overflow(t, offset, &shifted))
      return broken("bucket arithmetic overflow", codes::bucket_floor_shift_overflow);
    std::int64_t width = fixed_width(unit);
    std::int64_t r = shifted % width;
    // The remainder has the sign of the dividend. For t = -1 and a width of 3600000 it is -1,
    // corrected to 3599999, so the floor is -3600000 and not 0.
    if (r < 0)
      r += width;
    std::int64_t floor;
    // The remainder is taken off t and not off the shifted value, so the week offset needs no
    // adding back.
    if (__builtin_sub_overflow(t, r, &floor))
      return broken("bucket arithmetic overflow", codes::bucket_floor_overflow);
    return floor;
  }
  case BucketUnit::Month:
  case BucketUnit::Quarter:
  case BucketUnit::Year: {
    auto civil = civil_of(t);
    if (!civil)
      return broken("ms must be a valid UTC timestamp", codes::bucket_floor_invalid_time);
    unsigned month = static_cast<unsigned>(civil->date.month());
    // Goes back to the first month of the quarter: for August, (8 - 1) % 3 = 1, which gives July.
    if (unit == BucketUnit::Quarter)
      month -= (month - 1) % 3;
    else if (unit == BucketUnit::Year)
      month = 1;
    return month_start_ms(static_cast<int>(civil->date.year()), month);
  }
  }
  return broken("unknown bucket unit", codes::bucket_floor_unknown_unit);
}

// Moves start by n buckets, backward if n is negative. It does not round start to a bucket first,
// so a start inside a bucket stays inside one.
qx::Result<std::int64_t> bucket_add(BucketUnit unit, std::int64_t start, std::int64_t n) {
  switch (unit) {
  case BucketUnit::Hour:
  case BucketUnit::Day:
  case BucketUnit::Week: {
    std::int64_t step;
    std::int64_t result;
    if (__builtin_mul_overflow(n, fixed_width(unit), &step) || __builtin_add_overflow(start, step, &result))
      return broken("bucket arithmetic overflow", codes::bucket_add_overflow);
    return result;
  }
  case BucketUnit::Month:
  case BucketUnit::Quarter: {
    std::int64_t months = n;
    if (unit == BucketUnit::Quarter && __builtin_mul_overflow(n, 3, &months))
      return broken("month arithmetic must yield a valid date", codes::bucket_add_quarters_overflow);
    // The date is not used here; the check keeps an out-of-range start from overflowing in the
    // conversion to microseconds below.
    auto civil = civil_of(start);
    if (!civil)
      return broken("ms must be a valid UTC timestamp", codes::bucket_add_months_invalid_time);
    UtcDateTime moved = QX_TRY(add_months(UtcDateTime(chr::milliseconds(start)), months));
    return epoch_millis(moved);
  }
  case BucketUnit::Year: {
    auto civil = civil_of(start);
    if (!civil)
      return broken("ms must be a valid UTC timestamp", codes::bucket_add_years_invalid_time);
    std::int64_t year;
    // The sum is made in 64 bits, and the two range tests that follow report different codes: one
    // for leaving 32 bits, the other for leaving the calendar's years.
    if (__builtin_add_overflow(static_cast<std::int64_t>(static_cast<int>(civil->date.year())), n, &year) ||
        year < INT32_MIN || year > INT32_MAX)
      return broken("year out of i32 range", codes::bucket_add_year_out_of_i32);
    if (year < -32767 || year > 32767)
      return broken("year arithmetic must yield a valid date", codes::bucket_add_year_out_of_range);
    unsigned month = static_cast<unsigned>(civil->date.month());
    unsigned last_day = QX_TRY(days_in_month(static_cast<std::int32_t>(year), month));
    // 29 February 2024 plus one year becomes 28 February 2025.
    unsigned day = std::min(static_cast<unsigned>(civil->date.day()), last_day);
    return millis_of(chr::year_month_day{chr::year(static_cast<int>(year)), chr::month(month), chr::day(day)},
                     civil->time_of_day);
  }
  }
  return broken("unknown bucket unit", codes::bucket_add_unknown_unit);
}

qx::Result<TimeBuckets> time_buckets_of(UtcDateTime t) {
  std::int64_t ms = epoch_millis(t);
  return TimeBuckets{
      .hour_ms = QX_TRY(bucket_floor(BucketUnit::Hour, ms)),
      .day_ms = QX_TRY(bucket_floor(BucketUnit::Day, ms)),
      .week_ms = QX_TRY(bucket_floor(BucketUnit::Week, ms)),
      .month_ms = QX_TRY(month_start_of(t)),
  };
}

} // namespace qx::objects
