/*
 * Parses a five-field cron expression into one bit set per field, where bit v means that value v
 * matches. CronExpression::parse cuts the text at blanks, read_field cuts a field at commas, and
 * read_item turns one item into bits through read_value and read_number. Failures travel up as a
 * bare reason, and parse puts the field's name and text in front. The first failure ends the
 * parse.
 */
#include "qx/objects/types/cron.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <span>
#include <vector>

#include <fmt/format.h>

namespace qx::objects {

namespace {

// Both bounds are inclusive. An empty `names` means that the field takes digits only.
struct Field {
  std::string_view name;
  unsigned min;
  unsigned max;
  std::span<const std::string_view> names; // names[i] stands for min + i
};

constexpr std::array<std::string_view, 12> month_names = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 7> day_names = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// Weekdays run to 7 so that "5-7" reads as Friday to Sunday; 7 folds onto 0 afterwards.
const std::array<Field, 5> fields = {{
    {"minute", 0, 59, {}},
    {"hour", 0, 23, {}},
    {"day of month", 1, 31, {}},
    {"month", 1, 12, month_names},
    {"day of week", 0, 7, day_names},
}};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Only `text` is folded to upper case, so `name` must already be in upper case.
bool equals_upper(std::string_view text, std::string_view name) {
  if (text.size() != name.size())
    return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (upper(text[i]) != name[i])
      return false;
  return true;
}

// Empty parts are kept: "1,,2" gives "1", "" and "2", and an empty text gives one empty part. That
// lets read_item report a stray comma.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    // This test must come before the prefix is removed: npos + 1 wraps to 0, and the loop would
    // never end.
    if (at == std::string_view::npos)
      return parts;
    text.remove_prefix(at + 1);
  }
}

// A field's failure, before the field's name and text are put in front of it.
using Reason = std::string;

std::expected<unsigned, Reason> read_number(std::string_view text) {
  if (text.empty())
    return std::unexpected(Reason("missing value"));
  for (char c : text)
    if (c < '0' || c > '9')
      return std::unexpected(fmt::format("'{}' is not a number", text));
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With digits alone let through, what can still fail here is a number too large for unsigned.
  if (ec != std::errc{} || end != text.data() + text.size())
    return std::unexpected(fmt::format("value {} is out of range", text));
  return value;
}

std::expected<unsigned, Reason> read_value(std::string_view text, const Field& field) {
  if (text.empty())
    return std::unexpected(Reason("missing value"));
  // The first character decides between number and name. Names count from the field's minimum, so
  // JAN is 1 + 0 = 1 and MON is 0 + 1 = 1.
  if (!field.names.empty() && (text[0] < '0' || text[0] > '9')) {
    for (std::size_t i = 0; i < field.names.size(); ++i)
      if (equals_upper(text, field.names[i]))
        return field.min + static_cast<unsigned>(i);
    return std::unexpected(
        fmt::format("'{}' is neither a number nor a {} name", text, field.names.size() == 12 ? "month" : "day"));
  }
  auto value = read_number(text);
  // Passes on both an error from read_number and a value within the bounds.
  if (!value || (*value >= field.min && *value <= field.max))
    return value;
  return std::unexpected(fmt::format("value {} is out of range {}-{}", text, field.min, field.max));
}

// Sets the bits of one list item ("*", "a", "a-b", each with an optional "/n") in `bits`, indexed
// by value.
std::expected<void, Reason> read_item(std::string_view item, const Field& field, std::bitset<64>& bits) {
  if (item.empty())
    return std::unexpected(Reason("empty list element"));
  std::string_view range = item;
  unsigned step = 1;
  bool stepped = false;
  if (auto slash = item.find('/'); slash != std::string_view::npos) {
    range = item.substr(0, slash);
    std::string_view step_text = item.substr(slash + 1);
    auto n = read_number(step_text);
    // The reason is recognised by its wording, so the text "missing value" here and in read_number
    // must stay the same.
    if (!n)
      return std::unexpected(n.error() == "missing value" ? Reason("missing step") : "step " + n.error());
    // The largest step is the number of values in the field: 60 for minutes, 8 for weekdays
    // because they run from 0 to 7.
    unsigned span = field.max - field.min + 1;
    if (*n < 1 || *n > span)
      return std::unexpected(fmt::format("step {} is out of range 1-{}", step_text, span));
    step = *n;
    stepped = true;
  }

  unsigned first = field.min;
  unsigned last = field.max;
  if (range != "*") {
    auto dash = range.find('-');
    // Without a dash, substr(0, npos) is the whole range, so "a" and "a-b" share this line. An
    // empty part, as in "/5" or "-3", fails in read_value.
    auto start = read_value(range.substr(0, dash), field);
    if (!start)
      return std::unexpected(start.error());
    first = *start;
    if (dash != std::string_view::npos) {
      auto end = read_value(range.substr(dash + 1), field);
      if (!end)
        return std::unexpected(end.error());
      // Ranges do not wrap round: "FRI-SUN" is 5 to 0 and is refused, while "5-7" is accepted.
      if (*end < first)
        return std::unexpected(
            fmt::format("range start {} is greater than range end {}", range.substr(0, dash), range.substr(dash + 1)));
      last = *end;
    } else if (!stepped) {
      last = first; // a single value
    }
    // A value with a step ("a/n") runs to the end of the field.
  }
  // In the minute field "5/20" sets 5, 25 and 45, and "10-20/5" sets 10, 15 and 20. Values stay at
  // or below 59, within the 64 bits.
  for (unsigned v = first; v <= last; v += step)
    bits.set(v);
  return {};
}

// All items write into the same set, so duplicates and overlapping ranges simply merge.
std::expected<std::bitset<64>, Reason> read_field(std::string_view text, const Field& field) {
  std::bitset<64> bits;
  for (std::string_view item : split(text, ',')) {
    auto ok = read_item(item, field, bits);
    if (!ok)
      return std::unexpected(ok.error());
  }
  return bits;
}

// Bits at N and above are dropped. N must not exceed 64, the size of the source.
template <std::size_t N> std::bitset<N> narrow(const std::bitset<64>& bits) {
  std::bitset<N> out;
  for (std::size_t i = 0; i < N; ++i)
    out[i] = bits[i];
  return out;
}

} // namespace

std::expected<CronExpression, CronParseError> CronExpression::parse(std::string_view text) {
  std::vector<std::string_view> parts;
  // Runs of blanks are skipped as a whole, so leading, trailing and repeated blanks never produce
  // an empty field.
  for (std::size_t i = 0; i < text.size();) {
    if (is_blank(text[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && !is_blank(text[i]))
      ++i;
    parts.push_back(text.substr(start, i - start));
  }
  // Past this check, parts[i] belongs to fields[i], which the indexing below relies on.
  if (parts.size() != fields.size()) {
    std::string message =
        fmt::format("expected 5 fields (minute, hour, day of month, month, day of week), found {}", parts.size());
    if (parts.size() == 6)
      message += "; a seconds field is not allowed";
    return std::unexpected(CronParseError{std::move(message)});
  }

  std::array<std::bitset<64>, 5> bits;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto field = read_field(parts[i], fields[i]);
    if (!field)
      return std::unexpected(
          CronParseError{fmt::format("invalid {} field '{}': {}", fields[i].name, parts[i], field.error())});
    bits[i] = *field;
  }
  // Has to happen before the narrowing to 7 bits, which discards bit 7. "5-7" sets 5, 6 and 7 here
  // and ends as 0, 5 and 6.
  if (bits[4][7])
    bits[4].set(0); // 7 is Sunday too

  CronExpression cron;
  cron.minutes_ = narrow<60>(bits[0]);
  cron.hours_ = narrow<24>(bits[1]);
  // Days and months are indexed by their own value from 1, so the sets are one bit wider than the
  // count and bit 0 stays clear.
  cron.days_of_month_ = narrow<32>(bits[2]);
  cron.months_ = narrow<13>(bits[3]);
  cron.days_of_week_ = narrow<7>(bits[4]);
  cron.day_of_month_restricted_ = !parts[2].starts_with('*');
  cron.day_of_week_restricted_ = !parts[4].starts_with('*');
  // The stored text is normalised to single spaces and upper case: "0  9 * * mon" becomes "0 9 * *
  // MON".
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0)
      cron.text_ += ' ';
    for (char c : parts[i])
      cron.text_ += upper(c);
  }
  return cron;
}

} // namespace qx::objects
