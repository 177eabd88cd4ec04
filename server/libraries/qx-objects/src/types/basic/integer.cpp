/*
 * Reads signed decimal integers strictly and words the errors for bad or out-of-range values.
 * `parse_decimal` reports why a text failed, and the error data turns that reason, or a broken
 * limit, into a message or a debug form.
 */
#include "qx/objects/types/basic/integer.hpp"

#include <charconv>

namespace qx::objects {

std::string_view int_parse_failure_text(IntParseFailure failure) {
  switch (failure) {
  case IntParseFailure::Empty: return "cannot read an integer from an empty text";
  case IntParseFailure::InvalidDigit: return "invalid digit in an integer";
  case IntParseFailure::TooLarge: return "number too large for the integer type";
  case IntParseFailure::TooSmall: return "number too small for the integer type";
  }
  return "invalid digit in an integer";
}

std::string_view int_parse_failure_name(IntParseFailure failure) {
  switch (failure) {
  case IntParseFailure::Empty: return "Empty";
  case IntParseFailure::InvalidDigit: return "InvalidDigit";
  case IntParseFailure::TooLarge: return "TooLarge";
  case IntParseFailure::TooSmall: return "TooSmall";
  }
  return "InvalidDigit";
}

// The whole text must be one number with at most one sign: "+42" gives 42, while "+-5", "12a" and
// " 7" are invalid.
template <std::signed_integral Rep> std::expected<Rep, IntParseFailure> parse_decimal(std::string_view text) {
  if (text.empty())
    return std::unexpected(IntParseFailure::Empty);
  bool negative = text.front() == '-';
  std::string_view digits = text;
  // Only the plus is removed; a minus stays in `digits` for from_chars to read.
  if (text.front() == '+')
    digits.remove_prefix(1);
  // from_chars takes a "-" but no "+", and neither a sign alone nor a second sign must pass.
  if (digits.empty() || digits == "-" || digits.front() == '+' || (digits.front() == '-' && text.front() == '+'))
    return std::unexpected(IntParseFailure::InvalidDigit);
  Rep value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // For 32 bits, "99999999999x" is out of range but reported as InvalidDigit because of the x;
  // without it the result is TooLarge.
  if (ec == std::errc::result_out_of_range) {
    // The rest may still hold a bad digit, which is the truer reason.
    for (char c : digits.substr(negative ? 1 : 0))
      if (c < '0' || c > '9')
        return std::unexpected(IntParseFailure::InvalidDigit);
    return std::unexpected(negative ? IntParseFailure::TooSmall : IntParseFailure::TooLarge);
  }
  // from_chars stops quietly at the first foreign character, so the end must be compared too.
  if (ec != std::errc() || end != digits.data() + digits.size())
    return std::unexpected(IntParseFailure::InvalidDigit);
  return value;
}

// The template body lives here, so other sources can link only against these two widths.
template std::expected<std::int32_t, IntParseFailure> parse_decimal<std::int32_t>(std::string_view);
template std::expected<std::int64_t, IntParseFailure> parse_decimal<std::int64_t>(std::string_view);

std::string IntErrorData::message() const {
  switch (variant_) {
  case Variant::Min: return fmt::format("'{}' < min '{}'", value_, limit_);
  case Variant::Max: return fmt::format("'{}' > max '{}'", value_, limit_);
  case Variant::Parse: return fmt::format("Parse error: {}", int_parse_failure_text(failure_));
  }
  return {};
}

std::string IntErrorData::debug() const {
  switch (variant_) {
  case Variant::Min: return fmt::format("Min({}, {})", value_, limit_);
  case Variant::Max: return fmt::format("Max({}, {})", value_, limit_);
  case Variant::Parse: return fmt::format("Parse({})", int_parse_failure_name(failure_));
  }
  return {};
}

} // namespace qx::objects
