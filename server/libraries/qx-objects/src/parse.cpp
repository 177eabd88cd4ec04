/*
 * Checks names and list entries against anchored patterns, each compiled once on first use. The
 * name checks hand the text back unchanged or fail with a ParserError that carries it, while the
 * entry matchers cut their input into parts and give nothing when it does not fit.
 */
#include "qx/objects/parse.hpp"

#include <re2/re2.h>

#include "qx/objects/regex.hpp"

namespace qx::objects {

std::string ParserError::message() const { return fmt::format("Could not parse '{}', expected: {}", text, expected); }

std::string ParserError::debug() const { return fmt::format("CouldNotParse({:?}, {:?})", text, expected); }

Result<std::string> parse_name(std::string text, std::string_view description) {
  // One letter plus up to 99 more characters gives the limit of 100; an empty text fails.
  static const Regex pattern("^[a-zA-Z][a-zA-Z0-9_]{0,99}$");
  if (pattern.search(text))
    return text;
  std::string expected = fmt::format("{}, a [A-Za-z0-9] word of up to 100 characters", description);
  return fail(ParserError::could_not_parse(std::move(text), std::move(expected)));
}

Result<std::string> parse_table_name(std::string text) {
  static const Regex pattern("^[a-zA-Z_][a-zA-Z0-9_]{0,99}$");
  if (pattern.search(text))
    return text;
  return fail(ParserError::could_not_parse(std::move(text), "Table name, a [_A-Za-z0-9] word of up to 100 characters"));
}

// The parts are views into `entry`, which must outlive them. "name-" gives "name" and "-"; without
// a sign the direction is empty.
std::optional<OrderByEntry> match_order_by_entry(std::string_view entry) {
  static const Regex pattern(R"(^(?P<field>[a-zA-Z][a-zA-Z0-9_]{0,99})(?P<direction>(\+|\-))?$)");
  re2::StringPiece field, direction;
  if (!RE2::PartialMatch(entry, pattern.re2(), &field, &direction))
    return std::nullopt;
  return OrderByEntry{std::string_view(field.data(), field.size()),
                      std::string_view(direction.data(), direction.size())};
}

std::optional<FilterEntry> match_filter_entry(std::string_view entry) {
  static const Regex pattern(R"(^(?P<field>[a-zA-Z][a-zA-Z0-9_]{0,99}))"
                             R"((?P<operator>(:eq:|:ne:|:gt:|:ge:|:lt:|:le:|:lk:|:btw:|:is:))(?P<value>(.*))$)");
  re2::StringPiece field, op, value;
  // The nullptr skips the group nested in the operator, so the fourth group lands in `value`:
  // "age:ge:5" gives "age", ":ge:" and "5".
  if (!RE2::PartialMatch(entry, pattern.re2(), &field, &op, nullptr, &value))
    return std::nullopt;
  return FilterEntry{std::string_view(field.data(), field.size()), std::string_view(op.data(), op.size()),
                     std::string_view(value.data(), value.size())};
}

} // namespace qx::objects
