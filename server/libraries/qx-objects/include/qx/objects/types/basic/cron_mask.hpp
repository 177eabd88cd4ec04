#pragma once
// The schedule of a cron trigger: a five-field cron expression, without "@" aliases.

#include <string>
#include <string_view>

#include "qx/error.hpp"

namespace qx::objects {

// The expression's printed form, or a located input error "Invalid cron expression: …".
Result<std::string> parse_cron_mask(std::string_view text);

} // namespace qx::objects
