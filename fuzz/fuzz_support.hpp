#pragma once
// What the fuzz targets share: the input as text, a choice among cases by its first byte, and its
// lines.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qx::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The first byte picks one of `count` cases; the rest is that case's input.
struct Choice {
  std::size_t index = 0;
  std::string_view rest;
};
inline Choice choose(std::string_view input, std::size_t count) {
  if (input.empty() || count == 0)
    return {0, input};
  return {static_cast<unsigned char>(input.front()) % count, input.substr(1)};
}

// The lines of a text, without their "\n".
inline std::vector<std::string_view> lines(std::string_view input) {
  std::vector<std::string_view> out;
  while (true) {
    const auto end = input.find('\n');
    out.push_back(input.substr(0, end));
    if (end == std::string_view::npos)
      return out;
    input.remove_prefix(end + 1);
  }
}

} // namespace qx::fuzz
