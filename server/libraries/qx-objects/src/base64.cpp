/*
 * Converts between bytes and padded base64 text in the standard alphabet. Both directions work on
 * groups of three bytes and four symbols; the decoder gathers symbols in an integer and settles a
 * short last group after its loop.
 */
#include "qx/objects/base64.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace qx::objects {

int base64_symbol_value(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // The sum i + 2 keeps the test right for inputs under three bytes, where an unsigned size - 2
  // would wrap.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  if (i + 1 == bytes.size()) {
    const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t n =
        (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  std::string out;
  std::size_t padding = 0;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // A '=' may stand only in the last two places of the text and in the third or fourth place
      // of its group.
      if (i + 2 < text.size() || (i % 4) < 2)
        return std::unexpected(fmt::format("Invalid symbol {}, offset {}", static_cast<int>(c), i));
      ++padding;
      continue;
    }
    const int v = base64_symbol_value(c);
    if (v < 0 || padding > 0)
      return std::unexpected(
          fmt::format("Invalid symbol {}, offset {}", static_cast<int>(static_cast<unsigned char>(c)), i));
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>((bits >> 16) & 0xFF);
      out += static_cast<char>((bits >> 8) & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      bits = 0;
      count = 0;
    }
  }
  // Tested after the loop, so a bad symbol is reported ahead of a bad length.
  if ((text.size() % 4) != 0)
    return std::unexpected(std::string("Invalid input length"));
  // Two symbols hold 12 bits, of which the top 8 are the byte: "TQ==" gives 19 * 64 + 16 = 1232,
  // and 1232 >> 4 is 77, 'M'.
  if (count == 2 && padding == 2)
    out += static_cast<char>((bits >> 4) & 0xFF);
  else if (count == 3 && padding == 1) {
    // Three symbols hold 18 bits: two bytes and two spare low bits.
    out += static_cast<char>((bits >> 10) & 0xFF);
    out += static_cast<char>((bits >> 2) & 0xFF);
  } else if (count != 0 || padding != 0)
    return std::unexpected(std::string("Invalid padding"));
  return out;
}

} // namespace qx::objects
