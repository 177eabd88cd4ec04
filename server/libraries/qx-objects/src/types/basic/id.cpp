/*
 * Parses, formats and generates logic ids: a short key, an eight-digit date, a dash and a counter.
 * Parsing also accepts legacy ids, and rewrites logic ids through the same canonical form that
 * `canonical_logic_text` builds. The generator must be initialised once before it gives out
 * numbers. It normally keeps day and counter together in one atomic word, and moves for good to
 * fields under a mutex when the word cannot hold them.
 */
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/error_codes.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace qx::objects {

namespace chr = std::chrono;

std::string IdLError::message() const {
  switch (kind) {
  case Kind::InvalidKey: return fmt::format("Invalid KeyId key, it must be 1 to 3 lowercase characters: {}", key);
  case Kind::CannotParse: return fmt::format("Invalid ID, not Legacy, not '{}' logical: {}", key, text);
  }
  return {};
}

std::string IdLError::debug() const {
  switch (kind) {
  case Kind::InvalidKey: return fmt::format("InvalidKey({:?})", key);
  case Kind::CannotParse: return fmt::format("CannotParse({:?}, {:?})", key, text);
  }
  return {};
}

std::string LogicIdsError::message() const {
  switch (kind) {
  case Kind::UnknownIdColumn: return fmt::format("Could not find id column for '{}'", key);
  case Kind::CouldNotFindLastId:
    return fmt::format("Could not find last id for '{}': {}", key, db_error ? db_error->message() : std::string());
  }
  return {};
}

std::string LogicIdsError::debug() const {
  switch (kind) {
  case Kind::UnknownIdColumn: return fmt::format("UnknownIdColumn({:?})", key);
  case Kind::CouldNotFindLastId:
    return fmt::format("CouldNotFindLastId({:?}, {})", key, db_error ? db_error->debug() : std::string());
  }
  return {};
}

bool is_valid_logic_key(std::string_view key) {
  return !key.empty() && key.size() <= 3 &&
         std::all_of(key.begin(), key.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

namespace detail {

LogicText::LogicText(std::string_view text) {
  // Callers build or check the text first; the cut only guards the buffer.
  size_ = static_cast<std::uint8_t>(std::min(text.size(), capacity));
  std::copy_n(text.data(), size_, chars_.data());
}

// Key "abc", 2024-03-05 and counter 42 give "abc20240305-0000000042". Zero padding to ten digits
// makes texts of one key sort by date and number; larger counters are written in full.
LogicText canonical_logic_text(std::string_view key, chr::year_month_day date, std::uint64_t counter) {
  // Written by hand: this runs for every new and every parsed logic id.
  std::array<char, LogicText::capacity> out;
  std::size_t n = std::min(key.size(), std::size_t{3});
  std::copy_n(key.data(), n, out.data());
  // Fills a fixed width from the right, so 5 in width 2 becomes "05", then moves `n` past it.
  auto put = [&](unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10)
      out[n + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    n += static_cast<std::size_t>(width);
  };
  put(static_cast<unsigned>(static_cast<int>(date.year())) % 10000, 4);
  put(static_cast<unsigned>(date.month()), 2);
  put(static_cast<unsigned>(date.day()), 2);
  out[n++] = '-';
  // Twenty digits hold the largest 64-bit value, so to_chars cannot run out of room.
  std::array<char, 20> digits;
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), counter);
  std::size_t len = static_cast<std::size_t>(end - digits.data());
  for (std::size_t i = len; i < 10; ++i)
    out[n++] = '0';
  std::copy_n(digits.data(), len, out.data() + n);
  n += len;
  return LogicText(std::string_view(out.data(), n));
}

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Gives nothing for an empty text, any non-digit or a value beyond 64 bits.
std::optional<std::uint64_t> read_u64(std::string_view s) {
  if (!all_digits(s))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size())
    return std::nullopt;
  return value;
}

// Eight digits "%Y%m%d" naming a calendar date.
std::optional<chr::year_month_day> read_date(std::string_view s) {
  if (s.size() != 8 || !all_digits(s))
    return std::nullopt;
  auto number = [&](std::size_t from, std::size_t n) {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i)
      v = v * 10 + (s[i] - '0');
    return v;
  };
  chr::year_month_day date{chr::year(number(0, 4)), chr::month(static_cast<unsigned>(number(4, 2))),
                           chr::day(static_cast<unsigned>(number(6, 2)))};
  // Refuses days the calendar lacks, such as 20230229.
  if (!date.ok())
    return std::nullopt;
  return date;
}

} // namespace

std::expected<ParsedLogicId, IdLError> parse_logic_id(std::string_view key, std::string_view text) {
  const std::size_t k = key.size();
  // The length alone selects the legacy form: a text this long is not tried as a logic id when it
  // fails here.
  if (text.size() == Id::text_length) {
    if (!parse_id_base32hex(text))
      return std::unexpected(IdLError::cannot_parse(key, text));
    return ParsedLogicId{true, LogicText(text)};
  }
  // The lower bound keeps both substr calls below in range; at exactly k + 9 the counter is empty
  // and is refused. 22 is a three-letter key, eight date digits, the separator and ten counter
  // digits.
  if (text.size() < k + 9 || text.size() > 22)
    return std::unexpected(IdLError::cannot_parse(key, text));
  // The separator at k + 8 is not examined.
  auto date = read_date(text.substr(k, 8));
  auto counter = read_u64(text.substr(k + 9));
  if (!date || text.substr(0, k) != key || !counter)
    return std::unexpected(IdLError::cannot_parse(key, text));
  // Counters written as 7 and as 0000000007 end up as the same text.
  return ParsedLogicId{false, canonical_logic_text(key, *date, *counter)};
}

// The result is a view into `text`, not a copy.
std::optional<std::string_view> logic_date_text(std::string_view key, bool legacy, std::string_view text) {
  if (legacy || text.size() < key.size() + 8)
    return std::nullopt;
  return text.substr(key.size(), 8);
}

std::optional<std::uint64_t> logic_counter(std::string_view key, bool legacy, std::string_view text) {
  if (legacy || text.size() < key.size() + 9)
    return std::nullopt;
  return read_u64(text.substr(key.size() + 9));
}

// Drops the counter's padding: "abc20240305-0000000042" becomes "abc20240305-42". Legacy ids come
// back unchanged.
std::string logic_string_form(std::string_view key, bool legacy, std::string_view text) {
  auto date = logic_date_text(key, legacy, text);
  auto counter = logic_counter(key, legacy, text);
  if (!date || !counter)
    return std::string(text);
  return fmt::format("{}{}-{}", key, *date, *counter);
}

chr::sys_days utc_today() { return chr::floor<chr::days>(chr::system_clock::now()); }

} // namespace detail

namespace {
// Free to mean "no date", because real days start at 1: 1970-01-01 is stored as 1.
constexpr std::uint64_t no_logic_day = 0;

// The day's place in the generator's word: days since 1970-01-01 plus one; nothing when outside.
std::optional<std::uint64_t> logic_day_index(chr::sys_days day, std::uint64_t mask) {
  const auto since_epoch = day.time_since_epoch().count();
  if (since_epoch < 0 || static_cast<std::uint64_t>(since_epoch) + 1 > mask)
    return std::nullopt;
  return static_cast<std::uint64_t>(since_epoch) + 1;
}

chr::sys_days logic_day_of(std::uint64_t index) { return chr::sys_days(chr::days(static_cast<long>(index) - 1)); }

[[noreturn]] void logic_generator_not_initialised(std::string_view type_name) {
  // A start-up contract: no request can reach this before the server has started.
  std::string message =
      fmt::format("{0} generator not initialised \u2014 call {0}::init() at startup before generating IDs", type_name);
  std::fprintf(stderr, "panic: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}
} // namespace

// The counter is the last number used, so after 5 the next id of that day takes 6. Without a date,
// the first call to `next` starts its day at 1. A second call fails and leaves the state alone.
Result<> LogicIdGenerator::init(std::optional<chr::sys_days> date, std::uint64_t counter) {
  std::lock_guard lock(mutex_);
  if ((state_.load(std::memory_order_relaxed) & initialized_bit) != 0)
    return fail(InlineError::at(ApiError::InputError, fmt::format("{} generator already initialized", type_name_),
                                codes::id_generator_already_initialized));
  std::optional<std::uint64_t> day =
      date ? logic_day_index(*date, day_mask) : std::optional<std::uint64_t>(no_logic_day);
  if (day && counter < counter_limit) {
    state_.store(initialized_bit | (*day << day_shift) | counter, std::memory_order_release);
  } else {
    // A date or counter too large for the word starts out under the lock at once.
    date_ = date;
    counter_ = counter;
    state_.store(initialized_bit | locked_bit, std::memory_order_release);
  }
  return {};
}

std::pair<chr::sys_days, std::uint64_t> LogicIdGenerator::next(chr::sys_days today) {
  // Most ids are taken on the day of the one before: one add takes the next number.
  const std::uint64_t seen = state_.fetch_add(1, std::memory_order_relaxed);
  if ((seen & (initialized_bit | locked_bit)) == initialized_bit) {
    const std::uint64_t day = (seen >> day_shift) & day_mask;
    const std::uint64_t counter = (seen & counter_mask) + 1;
    if (day != no_logic_day && counter < counter_limit) {
      const auto stored = logic_day_of(day);
      // If `today` lies before the stored day, the stored day stays in use, so a clock set back
      // cannot repeat or reorder ids.
      if (today <= stored)
        return {stored, counter};
    }
  }
  // A later day, no date yet, or a state under the lock. The number taken above, if any, stays
  // unused: ids need not be consecutive, only unique and ordered.
  return next_slow(today);
}

// Retries until its exchange succeeds; a failed exchange reloads `seen`, so each pass decides
// afresh on the current word.
std::pair<chr::sys_days, std::uint64_t> LogicIdGenerator::next_slow(chr::sys_days today) {
  std::uint64_t seen = state_.load(std::memory_order_relaxed);
  for (;;) {
    if ((seen & initialized_bit) == 0)
      logic_generator_not_initialised(type_name_);
    if ((seen & locked_bit) != 0)
      return next_locked(today);
    const std::uint64_t day = (seen >> day_shift) & day_mask;
    const std::uint64_t counter = seen & counter_mask;
    const std::optional<std::uint64_t> today_index = logic_day_index(today, day_mask);
    // A day outside the word's range matters only if it would have to be stored; while the stored
    // day is not behind `today`, the word still serves.
    if (counter + 1 >= counter_limit || (!today_index && (day == no_logic_day || today > logic_day_of(day)))) {
      // Beyond what the word holds: the state moves under the lock, for good.
      std::lock_guard lock(mutex_);
      // Every add before the bit is set is in the word it returns; none after it hands out a number.
      const std::uint64_t last = state_.fetch_or(locked_bit, std::memory_order_relaxed);
      // Only the thread that sets the bit copies the state; a later one would overwrite numbers
      // already counted under the lock. Threads that see the bit early wait on the mutex until the
      // copy is done.
      if ((last & locked_bit) == 0) {
        const std::uint64_t last_day = (last >> day_shift) & day_mask;
        date_ = last_day == no_logic_day ? std::nullopt : std::optional<chr::sys_days>(logic_day_of(last_day));
        counter_ = std::min(last & counter_mask, counter_limit);
      }
      // Sends the next pass to `next_locked`. The guard is released first, which matters because
      // that method takes the same mutex.
      seen = last | locked_bit;
      continue;
    }
    std::uint64_t next_state;
    std::pair<chr::sys_days, std::uint64_t> taken;
    // Checked again because another thread may have moved the word to `today` already; this call
    // then takes the next number instead of restarting at 1.
    if (day != no_logic_day && today <= logic_day_of(day)) {
      next_state = seen + 1;
      taken = {logic_day_of(day), counter + 1};
    } else {
      // Replaces the whole word, dropping the old day's count. `today_index` has a value here, as
      // the branch above took the case without one.
      next_state = initialized_bit | (*today_index << day_shift) | 1;
      taken = {today, 1};
    }
    if (state_.compare_exchange_weak(seen, next_state, std::memory_order_relaxed))
      return taken;
  }
}

std::pair<chr::sys_days, std::uint64_t> LogicIdGenerator::next_locked(chr::sys_days today) {
  std::lock_guard lock(mutex_);
  // Same rule as in the word: the date never moves back, and a later day restarts at 1.
  if (date_ && today <= *date_) {
    ++counter_;
  } else {
    date_ = today;
    counter_ = 1;
  }
  return {*date_, counter_};
}

// Doubled braces are literal in fmt, so "abc" gives "^abc[0-9]{8}-[0-9]+$". The key goes in
// unescaped and must hold no pattern characters.
std::string logic_id_seed_pattern(std::string_view key) { return fmt::format("^{}[0-9]{{8}}-[0-9]+$", key); }

// Tests by hand what the seed pattern expresses. The size check demands at least one counter digit
// and keeps k + 8 in range; the date digits need not name a real day.
bool matches_logic_id_seed(std::string_view key, std::string_view text) {
  const std::size_t k = key.size();
  return text.size() > k + 9 && text.substr(0, k) == key && detail::all_digits(text.substr(k, 8)) &&
         text[k + 8] == '-' && detail::all_digits(text.substr(k + 9));
}

} // namespace qx::objects
