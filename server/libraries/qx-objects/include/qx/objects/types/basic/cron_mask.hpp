#pragma once
// The schedule of a cron trigger: a five-field cron expression, without "@" aliases.

#include <string>
#include <string_view>

#include "qx/error.hpp"
#include "qx/objects/types/basic/string.hpp"

namespace qx::objects {

// The expression's printed form, or a located input error "Invalid cron expression: …".
Result<std::string> parse_cron_mask(std::string text);
inline constexpr StringParser cron_mask_rule = &parse_cron_mask;

// Holds the printed form of the expression (upper case, fields separated by one blank).
using CronMask = TypedString<"CronMask", StringRule{.parser = &cron_mask_rule}>;

} // namespace qx::objects
