/*
 * Decodes percent escapes in one pass; a malformed escape does not stop it but sets `bad_escape`
 * and stays in the output as it was written.
 */
#include "qx/objects/percent_encoding.hpp"

namespace qx::objects {

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}
} // namespace

PercentDecoded percent_decode(std::string_view text, bool plus_is_blank) {
  PercentDecoded out;
  out.text.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_blank) {
      out.text += ' ';
      continue;
    }
    if (c != '%') {
      out.text += c;
      continue;
    }
    // Both digits must lie inside the text, so "%4" at the end is malformed. "%41" gives 4 * 16 +
    // 1 = 65, an 'A'.
    const int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_value(text[i + 2]) : -1;
    if (lo < 0) {
      out.bad_escape = true;
      out.text += c;
      continue;
    }
    out.text += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

} // namespace qx::objects
