#pragma once
// The code of a function: the full source as registered (RawSnippet, up to 1 MiB) and the form
// stored and shown back (Snippet, up to 32 KiB), which keeps whole lines from the start and the end
// of a long source around one marker line.

#include <cstddef>
#include <string>
#include <string_view>

#include "qx/error.hpp"
#include "qx/objects/types/basic/string.hpp"

namespace qx::objects {

inline constexpr std::size_t raw_snippet_max_len = 1'048'576;
inline constexpr std::size_t snippet_max_len = 32'768;

// The source itself when it fits in snippet_max_len bytes; otherwise its first lines (at most
// 21,802 bytes), the line "# ... N bytes elided ...", and its last lines (together about 32 KB).
// Cuts fall on UTF-8 character boundaries.
std::string shorten_snippet(std::string_view raw);

// The full source of a function, as registered.
using RawSnippet = TypedString<"RawSnippet", StringRule{.max_len = raw_snippet_max_len}>;
// The code of a function as stored and shown back.
using Snippet = TypedString<"Snippet", StringRule{.max_len = snippet_max_len}>;

// The stored form of a source: shortened, then checked against the snippet's limit (which the
// shortening always meets).
Result<Snippet> snippet_from_raw(std::string_view raw);

} // namespace qx::objects
