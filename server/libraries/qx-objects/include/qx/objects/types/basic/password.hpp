#pragma once
// Passwords as users type them: 8 to 64 bytes, taken as they are (nothing trimmed or normalised).
// Their errors hold the length and the bound only, and show a mask where other texts show the value.

#include <fmt/format.h>

#include "qx/objects/types/basic/string.hpp"

namespace qx::objects {

inline constexpr StringRule password_rule{.min_len = 8, .max_len = 64, .masked = true};

using Password = TypedString<"Password", password_rule>;
using NewPassword = TypedString<"NewPassword", password_rule>;
using OldPassword = TypedString<"OldPassword", password_rule>;

} // namespace qx::objects

// A password printed by mistake, in a log line or a message, shows the mask and never the text.
template <qx::objects::FixedString Name, qx::objects::StringRule Rule>
requires(Rule.masked) struct fmt::formatter<qx::objects::TypedString<Name, Rule>> : fmt::formatter<std::string_view> {
  auto format(const qx::objects::TypedString<Name, Rule>&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(qx::objects::StringErrorData::mask, ctx);
  }
};
