#pragma once
// The edition names a server and its database carry, and the two tests the database checks use.
// Names compare byte for byte: no case folding, no trimming.

#include <string_view>

namespace qz::aiagent {

inline constexpr std::string_view enterprise_edition = "enterprise";
inline constexpr std::string_view opensource_edition = "opensource";
// The running server's own edition.
inline constexpr std::string_view server_edition = enterprise_edition;

constexpr bool is_known_edition(std::string_view text) {
  return text == enterprise_edition || text == opensource_edition;
}
constexpr bool is_opensource_edition(std::string_view text) { return text == opensource_edition; }

} // namespace qz::aiagent
