/*
 * Turns a cron expression into the text of its parsed form, or an input error with the parser's
 * message.
 */
#include "qx/objects/types/basic/cron_mask.hpp"

#include "qx/objects/error_codes.hpp"
#include "qx/objects/text_case.hpp"
#include "qx/objects/types/cron.hpp"

namespace qx::objects {

Result<std::string> parse_cron_mask(std::string text) {
  // Aliases such as "@daily" are refused before parsing.
  if (text.find('@') != std::string::npos)
    return fail(InlineError::at(ApiError::InputError, "Invalid cron expression: '@' aliases not supported",
                                codes::cron_alias_not_supported));
  // Upper case lets names such as "mon" reach the parser as "MON". `upper` must outlive the
  // trimmed view of it.
  std::string upper = unicode_upper(text);
  auto cron = CronExpression::parse(trim_unicode_space(upper));
  if (!cron)
    return fail(InlineError::at(ApiError::InputError, "Invalid cron expression: " + cron.error().message,
                                codes::invalid_cron_expression));
  return cron->text();
}

} // namespace qx::objects
