#pragma once

#include <string>
#include <string_view>

#include "qx/objects/types/basic/string.hpp"

namespace qx::objects {

// Whether some part of the (already lower-cased) text is an e-mail address: words and blanks
// around the address do not matter.
bool contains_email(std::string_view lowered);

// The lower-cased text when it contains an e-mail address; otherwise ParserError::CouldNotParse with
// the lower-cased text and "Invalid email address".
Result<std::string> check_email(std::string text);
inline constexpr StringParser email_rule = &check_email;

// An e-mail address, kept in lower case.
using Email = TypedString<"Email", StringRule{.parser = &email_rule}>;

} // namespace qx::objects
