#pragma once
// Passwords as users type them: 8 to 64 bytes, taken as they are (nothing trimmed or normalised).
// Their errors hold the length and the bound only, and show a mask where other texts show the value.

#include "qx/objects/types/basic/string.hpp"

namespace qx::objects {

inline constexpr StringRule password_rule{.min_len = 8, .max_len = 64, .masked = true};

using Password = TypedString<"Password", password_rule>;
using NewPassword = TypedString<"NewPassword", password_rule>;
using OldPassword = TypedString<"OldPassword", password_rule>;

} // namespace qx::objects
