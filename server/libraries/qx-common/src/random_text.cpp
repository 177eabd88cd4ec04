#include "qx/common/random_text.hpp"

#include <cstdint>

#include <openssl/rand.h>

#include "qx/common/panic.hpp"

namespace qx::common {

std::string random_alphanumeric_32() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr std::uint32_t limit = 62u << 26; // draws at or above it would favour the first letters
  std::string out;
  out.reserve(32);
  while (out.size() < 32) {
    std::uint32_t draw = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&draw), sizeof draw) != 1)
      panic("random_alphanumeric_32: the random generator failed");
    if (draw >= limit)
      continue;
    out += alphabet[draw >> 26];
  }
  return out;
}

} // namespace qx::common
