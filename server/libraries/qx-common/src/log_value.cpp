/*
 * Shortens text for log lines: a value longer than log_value_limit bytes is cut and followed by
 * the number of bytes dropped. One function limits a whole string, the other limits each
 * double-quoted part of a diagnostic and copies the text between them unchanged. Both move the cut
 * back to the start of a UTF-8 character.
 */
#include "qx/common/log_value.hpp"

#include <fmt/format.h>

namespace qx::common {

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where a cut at `limit` bytes falls without splitting a UTF-8 character.
std::size_t cut_at(std::string_view value, std::size_t limit) {
  std::size_t cut = limit;
  // Reads the first byte that would be dropped, so the value must be longer than the limit. With a
  // limit of 4, "abcé" (5 bytes) is cut at 3.
  while (cut > 0 && continuation(value[cut]))
    --cut;
  return cut;
}

std::string left_out(std::size_t bytes) { return fmt::format("... ({} bytes left out)", bytes); }

} // namespace

std::string log_value(std::string_view value) {
  if (value.size() <= log_value_limit)
    return std::string(value);
  const std::size_t cut = cut_at(value, log_value_limit);
  return std::string(value.substr(0, cut)) + left_out(value.size() - cut);
}

std::string log_values(std::string_view diagnostic) {
  std::string out;
  out.reserve(diagnostic.size() < 4 * log_value_limit ? diagnostic.size() : 4 * log_value_limit);
  std::size_t i = 0;
  while (i < diagnostic.size()) {
    const std::size_t open = diagnostic.find('"', i);
    if (open == std::string_view::npos) {
      out.append(diagnostic.substr(i));
      break;
    }
    out.append(diagnostic.substr(i, open + 1 - i));
    // The text up to the closing quote; an escape is one unit, never cut in two.
    std::size_t j = open + 1;
    std::size_t cut = std::string_view::npos;
    while (j < diagnostic.size() && diagnostic[j] != '"') {
      const std::size_t unit = diagnostic[j] == '\\' && j + 1 < diagnostic.size() ? 2 : 1;
      if (cut == std::string_view::npos && j + unit - (open + 1) > log_value_limit)
        cut = j;
      // Goes on past the cut to the closing quote, so that the dropped bytes can be counted.
      j += unit;
    }
    const std::string_view text = diagnostic.substr(open + 1, j - open - 1);
    if (cut == std::string_view::npos) {
      out.append(text);
    } else {
      std::size_t kept = cut - (open + 1);
      while (kept > 0 && continuation(text[kept]))
        --kept;
      out.append(text.substr(0, kept));
      out.append(left_out(text.size() - kept));
    }
    if (j < diagnostic.size())
      out += '"';
    // Without a closing quote j is the size here, and the outer loop ends.
    i = j + 1;
  }
  return out;
}

} // namespace qx::common
