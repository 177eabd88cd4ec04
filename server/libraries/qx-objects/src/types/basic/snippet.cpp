// g++ 12 has reported a false array-bounds or overflow error in the inlined length check of
// Snippet::try_from here, depending on the precompiled header.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"

#include "qx/objects/types/basic/snippet.hpp"

#include <fmt/format.h>

namespace qx::objects {

namespace {

constexpr std::size_t head_max_len = 21'802;
// Head and tail together stay within this many bytes, leaving room for the marker line.
constexpr std::size_t kept_len = 32'704;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

} // namespace

std::string shorten_snippet(std::string_view raw) {
  const std::size_t n = raw.size();
  if (n <= snippet_max_len)
    return std::string(raw);

  std::size_t b = head_max_len;
  while (b > 0 && is_continuation(raw[b]))
    --b;
  auto head_break = raw.substr(0, b).rfind('\n');
  const std::size_t h = head_break == std::string_view::npos ? b : head_break + 1;

  std::size_t t = n + h - kept_len; // n > kept_len, so this lies between h and n
  while (t < n && is_continuation(raw[t]))
    ++t;
  if (auto tail_break = raw.find('\n', t); tail_break != std::string_view::npos)
    t = tail_break + 1;

  std::string_view head = raw.substr(0, h);
  std::string out;
  out.reserve(h + 64 + (n - t));
  out += head;
  if (!head.ends_with('\n'))
    out += '\n';
  fmt::format_to(std::back_inserter(out), "# ... {} bytes elided ...\n", t - h);
  out += raw.substr(t);
  return out;
}

Result<Snippet> snippet_from_raw(std::string_view raw) { return Snippet::try_from(shorten_snippet(raw)); }

} // namespace qx::objects
