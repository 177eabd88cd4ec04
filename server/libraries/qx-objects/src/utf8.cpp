/*
 * Checks text for well-formed UTF-8 and repairs it. The public functions walk the text sequence by
 * sequence and rely on utf8_sequence_length, whose 0 marks a bad byte.
 */
#include "qx/objects/utf8.hpp"

#include <cstddef>

namespace qx::objects {

namespace {

// The length of the well-formed sequence at `at`, or 0 when the bytes there are ill-formed.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  // char may be signed, in which case bytes from 0x80 up would compare as negative.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80)
    return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0)
      low = 0xA0; // overlong
    else if (lead == 0xED)
      high = 0x9F; // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0)
      low = 0x90; // overlong
    else if (lead == 0xF4)
      high = 0x8F; // above U+10FFFF
  } else {
    return 0;
  }
  // Has to come before the continuation bytes are read, since a sequence may be cut off by the end
  // of the text.
  if (at + length > text.size())
    return 0;
  // Only the second byte has bounds that depend on the lead: E0 80 80 fails because 80 is below
  // A0.
  if (byte(at + 1) < low || byte(at + 1) > high)
    return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
      return 0;
  return length;
}

} // namespace

// Returns the length of the longest well-formed prefix, which is the full size for valid text and
// 0 for empty text.
std::size_t valid_utf8_length(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0)
      break;
    i += n;
  }
  return i;
}

bool is_valid_utf8(std::string_view text) { return valid_utf8_length(text) == text.size(); }

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_sequence_length(text, i);
    // Each bad byte is replaced by its own U+FFFD and reading resumes at the next byte, so a
    // cut-off E2 82 gives two. The output can thus outgrow the reserved size.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

} // namespace qx::objects
