/*
 * Writes an optional text as one string, with "~" for none and a leading tilde doubled: "~a"
 * becomes "~~a" and reads back as "~a".
 */
#include "qx/objects/types/basic/optional_text.hpp"

namespace qx::objects {

std::string optional_to_text(std::optional<std::string_view> text) {
  if (!text)
    return "~";
  if (text->starts_with('~'))
    return "~" + std::string(*text);
  return std::string(*text);
}

std::optional<std::string_view> optional_from_text(std::string_view text) {
  // An empty text also reads as none.
  if (text.empty() || text == "~")
    return std::nullopt;
  if (text.starts_with("~~"))
    text.remove_prefix(1);
  return text;
}

} // namespace qx::objects
