#pragma once

#include <string>
#include <string_view>

namespace qx::objects {

// Full Unicode lower case of a UTF-8 text (a capital I with dot becomes two code points, a final
// sigma takes its final form); bytes that are not UTF-8 are kept as they are.
std::string unicode_lower(std::string_view text);

// Whether some part of the (already lower-cased) text is an e-mail address: words and blanks
// around the address do not matter.
bool contains_email(std::string_view lowered);

} // namespace qx::objects
