#pragma once
// UTF-8 checks for texts that arrive as bytes (decoded URLs, headers) and leave in answers: JSON
// must never carry bytes that are not UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace qx::objects {

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool is_valid_utf8(std::string_view text);
// The length of the text's longest well-formed prefix: the whole length when the text is valid.
std::size_t valid_utf8_length(std::string_view text);

// The text with each ill-formed sequence replaced by U+FFFD; valid text comes back unchanged.
std::string to_valid_utf8(std::string_view text);

} // namespace qx::objects
