#pragma once
// Helpers of the layers that read the Authorization header.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qx::apiserver::detail {

// Header values read as text only when every byte is visible ASCII or a horizontal tab. Eight bytes
// are checked at a time (a bearer token is long, and read with every request): with the high bits
// clear, each byte's tests below stay within the byte.
inline bool is_header_text(std::string_view value) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x80 * ones;
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, value.data() + i, 8);
    if ((x & highs) != 0)
      return false;
    const std::uint64_t at_least_space = x + 0x60 * ones;           // high bit: byte >= 0x20
    const std::uint64_t at_most_tilde = ~(x + ones);                // high bit: byte <= 0x7e
    const std::uint64_t tab = ~((x ^ ('\t' * ones)) + 0x7f * ones); // high bit: byte == 0x09
    if ((((at_least_space & at_most_tilde) | tab) & highs) != highs)
      return false;
  }
  for (; i < value.size(); ++i) {
    auto b = static_cast<unsigned char>(value[i]);
    if (b != '\t' && (b < 32 || b > 126))
      return false;
  }
  return true;
}

// What a refused conversion of a header value to text shows in the log.
inline std::string_view header_text_error_debug() { return "ToStrError {\n    _priv: (),\n}"; }

// The multi-line form of a one-line diagnostic "Name(fields)": the fields on their own indented line.
inline std::string pretty(std::string_view debug) {
  auto open = debug.find('(');
  if (open == std::string_view::npos || !debug.ends_with(')') || open + 2 > debug.size())
    return std::string(debug);
  std::string_view inner = debug.substr(open + 1, debug.size() - open - 2);
  if (inner.empty())
    return std::string(debug);
  return std::string(debug.substr(0, open + 1)) + "\n    " + std::string(inner) + ",\n)";
}

} // namespace qx::apiserver::detail
