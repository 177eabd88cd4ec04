/*
 * Reads exactly "true" or "false" as a boolean; other case, surrounding blanks or "1" give
 * nothing, and the error data quotes the text.
 */
#include "qx/objects/types/basic/boolean.hpp"

namespace qx::objects {

std::string BoolErrorData::message() const {
  return fmt::format("Parse error: '{}' is neither 'true' nor 'false'", text_);
}

std::string BoolErrorData::debug() const { return fmt::format("Parse({:?})", text_); }

std::optional<bool> parse_bool_text(std::string_view text) {
  if (text == "true")
    return true;
  if (text == "false")
    return false;
  return std::nullopt;
}

} // namespace qx::objects
