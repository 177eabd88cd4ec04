#pragma once
// Helpers of the layers that read the Authorization header.

#include <string>
#include <string_view>

namespace qx::apiserver::detail {

// Header values read as text only when every byte is visible ASCII or a horizontal tab.
inline bool is_header_text(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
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
