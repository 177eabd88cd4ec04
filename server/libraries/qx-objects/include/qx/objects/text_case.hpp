#pragma once
// Unicode case mapping and trimming of UTF-8 texts, for values whose rules fold case.

#include <string>
#include <string_view>

namespace qx::objects {

// Full Unicode lower and upper case (a capital I with dot lowers to two code points, a final sigma
// takes its final form, a sharp s uppers to "SS"); bytes that are not UTF-8 are kept as they are.
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

} // namespace qx::objects
