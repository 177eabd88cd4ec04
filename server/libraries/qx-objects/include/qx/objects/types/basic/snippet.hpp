#pragma once
// The code of a function: the full source as registered (RawSnippet, up to 1 MiB) and the form
// stored and shown back (Snippet, up to 32 KiB), which keeps whole lines from the start and the end
// of a long source around one marker line.

#include <cstddef>
#include <string>
#include <string_view>

namespace qx::objects {

inline constexpr std::size_t raw_snippet_max_len = 1'048'576;
inline constexpr std::size_t snippet_max_len = 32'768;

// The source itself when it fits in snippet_max_len bytes; otherwise its first lines (at most
// 21,802 bytes), the line "# ... N bytes elided ...", and its last lines (together about 32 KB).
// Cuts fall on UTF-8 character boundaries.
std::string shorten_snippet(std::string_view raw);

} // namespace qx::objects
