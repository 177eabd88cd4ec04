/*
 * Splits URL-encoded text into decoded key and value pairs, recognizes the content type of such
 * text, and reads single values as booleans or integers. The value readers return an error text
 * for input they refuse, and take the whole text or nothing: no blanks are trimmed.
 */
#include "qx/objects/dxo/query.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "qx/objects/percent_encoding.hpp"

namespace qx::objects::dxo {

QueryPairs parse_query_string(std::string_view query) {
  QueryPairs pairs;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Splitting comes before decoding, so an escaped & or = inside a key or value does not split
    // it. Empty pieces are dropped: a=1&&b gives (a, 1) and (b, empty).
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty())
      continue;
    // The first = separates, so a=b=c gives key a and value b=c.
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    pairs.emplace_back(percent_decode(key, true).text, percent_decode(value, true).text);
  }
  return pairs;
}

bool is_form_content_type(std::string_view content_type) {
  // Parameters after the first semicolon are cut off and case is ignored, so a value ending in ";
  // charset=utf-8" still matches.
  std::string media(content_type.substr(0, content_type.find(';')));
  std::transform(media.begin(), media.end(), media.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view trimmed = media;
  while (!trimmed.empty() && trimmed.back() == ' ')
    trimmed.remove_suffix(1);
  while (!trimmed.empty() && trimmed.front() == ' ')
    trimmed.remove_prefix(1);
  return trimmed == "application/x-www-form-urlencoded";
}

std::expected<bool, std::string> query_bool(std::string_view text) {
  if (text == "true")
    return true;
  if (text == "false")
    return false;
  return std::unexpected(std::string("provided string was not `true` or `false`"));
}

template <Integer T> std::expected<T, std::string> query_integer(std::string_view text) {
  if (text.empty())
    return std::unexpected(std::string("cannot parse integer from empty string"));
  bool negative = false;
  std::string_view digits = text;
  // For an unsigned type a leading minus stays among the digits, so -5 fails the digit check
  // below.
  if (digits.front() == '+' || (std::is_signed_v<T> && digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty())
    return std::unexpected(std::string("invalid digit found in string"));
  for (char c : digits)
    if (c < '0' || c > '9')
      return std::unexpected(std::string("invalid digit found in string"));
  T value{};
  // The sign stays with the digits so that the most negative value reads.
  const char* first = negative ? digits.data() - 1 : digits.data();
  auto [ptr, ec] = std::from_chars(first, digits.data() + digits.size(), value);
  // Only digits are left by now, so range is the one way to fail: as int16_t, 40000 is too large
  // and -40000 too small.
  if (ec == std::errc::result_out_of_range)
    return std::unexpected(
        std::string(negative ? "number too small to fit in target type" : "number too large to fit in target type"));
  return value;
}

template std::expected<std::int16_t, std::string> query_integer<std::int16_t>(std::string_view);
template std::expected<std::int64_t, std::string> query_integer<std::int64_t>(std::string_view);
template std::expected<std::uint32_t, std::string> query_integer<std::uint32_t>(std::string_view);
template std::expected<std::uint64_t, std::string> query_integer<std::uint64_t>(std::string_view);

} // namespace qx::objects::dxo
