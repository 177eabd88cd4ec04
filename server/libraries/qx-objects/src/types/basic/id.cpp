#include "qx/objects/types/basic/id.hpp"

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

namespace {

// A QxError as the source of another error.
class QxErrorCause final : public ErrorCause {
public:
  explicit QxErrorCause(QxError e) : ErrorCause(Backtrace{}), value_(std::move(e)) {}
  std::string message() const override { return value_.message(); }
  std::string debug() const override { return value_.debug(); }
  const ErrorCause* source() const override { return &value_.qx_error(); }
  const std::type_info& type() const override { return typeid(QxError); }

private:
  const void* value_ptr() const override { return &value_; }
  QxError value_;
};

} // namespace

LogicIdsError LogicIdsError::could_not_find_last_id(std::string_view key, QxError db_error) {
  return {Kind::CouldNotFindLastId, std::string(key), std::make_unique<QxErrorCause>(std::move(db_error))};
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

LogicText canonical_logic_text(std::string_view key, chr::year_month_day date, std::uint64_t counter) {
  // Written by hand: this runs for every new and every parsed logic id.
  std::array<char, LogicText::capacity> out;
  std::size_t n = std::min(key.size(), std::size_t{3});
  std::copy_n(key.data(), n, out.data());
  auto put = [&](unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10)
      out[n + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    n += static_cast<std::size_t>(width);
  };
  put(static_cast<unsigned>(static_cast<int>(date.year())) % 10000, 4);
  put(static_cast<unsigned>(date.month()), 2);
  put(static_cast<unsigned>(date.day()), 2);
  out[n++] = '-';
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
  if (!date.ok())
    return std::nullopt;
  return date;
}

} // namespace

std::expected<ParsedLogicId, IdLError> parse_logic_id(std::string_view key, std::string_view text) {
  const std::size_t k = key.size();
  if (text.size() == Id::text_length) {
    if (!parse_id_base32hex(text))
      return std::unexpected(IdLError::cannot_parse(key, text));
    return ParsedLogicId{true, LogicText(text)};
  }
  if (text.size() < k + 9 || text.size() > 22)
    return std::unexpected(IdLError::cannot_parse(key, text));
  // The separator at k + 8 is not examined.
  auto date = read_date(text.substr(k, 8));
  auto counter = read_u64(text.substr(k + 9));
  if (!date || text.substr(0, k) != key || !counter)
    return std::unexpected(IdLError::cannot_parse(key, text));
  return ParsedLogicId{false, canonical_logic_text(key, *date, *counter)};
}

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

std::string logic_string_form(std::string_view key, bool legacy, std::string_view text) {
  auto date = logic_date_text(key, legacy, text);
  auto counter = logic_counter(key, legacy, text);
  if (!date || !counter)
    return std::string(text);
  return fmt::format("{}{}-{}", key, *date, *counter);
}

chr::sys_days utc_today() { return chr::floor<chr::days>(chr::system_clock::now()); }

} // namespace detail

Result<> LogicIdGenerator::init(std::optional<chr::sys_days> date, std::uint64_t counter) {
  std::lock_guard lock(mutex_);
  if (initialized_.load(std::memory_order_relaxed))
    return fail(InlineError::at(ApiError::InputError, fmt::format("{} generator already initialized", type_name_)));
  date_ = date;
  counter_ = counter;
  initialized_.store(true, std::memory_order_release);
  return {};
}

std::pair<chr::sys_days, std::uint64_t> LogicIdGenerator::next(chr::sys_days today) {
  if (!initialized()) {
    // A start-up contract: no request can reach this before the server has started.
    std::string message = fmt::format(
        "{0} generator not initialised \u2014 call {0}::init() at startup before generating IDs", type_name_);
    std::fprintf(stderr, "panic: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
  }
  std::lock_guard lock(mutex_);
  if (date_ && today <= *date_) {
    ++counter_;
  } else {
    date_ = today;
    counter_ = 1;
  }
  return {*date_, counter_};
}

std::string logic_id_seed_pattern(std::string_view key) { return fmt::format("^{}[0-9]{{8}}-[0-9]+$", key); }

bool matches_logic_id_seed(std::string_view key, std::string_view text) {
  const std::size_t k = key.size();
  return text.size() > k + 9 && text.substr(0, k) == key && detail::all_digits(text.substr(k, 8)) &&
         text[k + 8] == '-' && detail::all_digits(text.substr(k + 9));
}

} // namespace qx::objects
