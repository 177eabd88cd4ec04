/*
 * Turns text into booleans and signed integers and moves both to and from JSON values. parse_int
 * reports what went wrong as an IntFailure, which int_failure_text puts into words, while the JSON
 * readers pass on the codec's own errors.
 */
#include "qz/aiagent/types.hpp"

#include <boost/json/value.hpp>

#include "qx/objects/dxo/codec.hpp"

namespace qz::aiagent {

// Only the two exact lower-case words count; "True", "1" or " true" give no value.
std::optional<bool> parse_bool_word(std::string_view text) {
  if (text == "true")
    return true;
  if (text == "false")
    return false;
  return std::nullopt;
}

std::string_view int_failure_text(IntFailure failure) {
  switch (failure) {
  case IntFailure::Empty: return "cannot parse integer from empty string";
  // Leaves the switch for the return below, which also gives a text for a value outside the
  // enumerators.
  case IntFailure::InvalidDigit: break;
  case IntFailure::PosOverflow: return "number too large to fit in target type";
  case IntFailure::NegOverflow: return "number too small to fit in target type";
  }
  return "invalid digit found in string";
}

// Digit by digit, as the standard integer reader does: a bad digit is reported where it is met, an
// overflow as soon as the value leaves the type's range.
template <std::signed_integral Rep> std::expected<Rep, IntFailure> parse_int(std::string_view text) {
  if (text.empty())
    return std::unexpected(IntFailure::Empty);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    // A sign alone is a bad digit, not an empty text.
    if (text.empty())
      return std::unexpected(IntFailure::InvalidDigit);
  }
  Rep value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::unexpected(IntFailure::InvalidDigit);
    const Rep digit = static_cast<Rep>(c - '0');
    if (negative) {
      // Tested before multiplying, since signed overflow is undefined. Negative numbers are built
      // downwards because the minimum has no positive counterpart. For 32 bits and value
      // -214748364, digit 8 gives the limit -214748364 and passes to -2147483648; digit 9 gives
      // -214748363 and is refused.
      if (value < (std::numeric_limits<Rep>::min() + digit) / 10)
        return std::unexpected(IntFailure::NegOverflow);
      value = static_cast<Rep>(value * 10 - digit);
    } else {
      if (value > (std::numeric_limits<Rep>::max() - digit) / 10)
        return std::unexpected(IntFailure::PosOverflow);
      value = static_cast<Rep>(value * 10 + digit);
    }
  }
  return value;
}

template std::expected<std::int32_t, IntFailure> parse_int<std::int32_t>(std::string_view);
template std::expected<std::int64_t, IntFailure> parse_int<std::int64_t>(std::string_view);

void write_bool(boost::json::value& out, bool value) { out = value; }
void write_int(boost::json::value& out, std::int64_t value) { out = value; }

std::expected<bool, objects::dxo::ReadError> read_bool(const objects::dxo::Node& node) {
  return objects::dxo::read<bool>(node);
}

std::expected<std::int64_t, objects::dxo::ReadError> read_int(const objects::dxo::Node& node, bool narrow) {
  // The narrow read goes through the 32-bit reader, so a value that comes back fits 32 bits before
  // it is widened.
  if (narrow) {
    auto value = objects::dxo::read<std::int32_t>(node);
    if (!value)
      return std::unexpected(std::move(value).error());
    return *value;
  }
  return objects::dxo::read<std::int64_t>(node);
}

} // namespace qz::aiagent
