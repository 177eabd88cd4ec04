/*
 * Lowers a text and accepts it if an address occurs anywhere in it, as the pattern has no anchors;
 * the result is the whole lowered text.
 */
#include "qx/objects/types/basic/email.hpp"

#include <re2/re2.h>

#include "qx/objects/text_case.hpp"

namespace qx::objects {

bool contains_email(std::string_view lowered) {
  static const RE2 pattern(R"([a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,})");
  return RE2::PartialMatch(lowered, pattern);
}

Result<std::string> check_email(std::string text) {
  std::string lowered = unicode_lower(text);
  if (contains_email(lowered))
    return lowered;
  return fail(ParserError::could_not_parse(std::move(lowered), "Invalid email address"));
}

} // namespace qx::objects
