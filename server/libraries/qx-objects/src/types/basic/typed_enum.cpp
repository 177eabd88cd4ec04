/*
 * Small helpers for reading and writing enums as text and JSON, mostly the wording of their error
 * messages.
 */
#include "qx/objects/types/basic/typed_enum.hpp"

#include <boost/json/value.hpp>
#include <fmt/format.h>

namespace qx::objects {

std::string unknown_variant_message(std::string_view text) { return fmt::format("Unknown variant: '{}'", text); }

namespace detail {

std::string parse_debug(std::string_view text) { return fmt::format("Parse({:?})", text); }

// The view points into `value`, so it holds only while that value lives unchanged.
std::optional<std::string_view> json_string(const boost::json::value& value) {
  if (const boost::json::string* s = value.if_string())
    return std::string_view(*s);
  return std::nullopt;
}

std::string unknown_json_form_message(std::string_view text, std::string_view accepted) {
  return fmt::format("unknown variant '{}', accepted forms: {}", text, accepted);
}

// The old content of `target` is destroyed before the copy, so `text` must not point into it.
void assign_json_string(boost::json::value& target, std::string_view text) { target.emplace_string().assign(text); }

// The items a and b give 'a', 'b'; an empty span gives an empty string.
std::string quoted_list(std::span<const std::string_view> items) {
  std::string out;
  for (std::string_view item : items) {
    if (!out.empty())
      out += ", ";
    out += '\'';
    out += item;
    out += '\'';
  }
  return out;
}

} // namespace detail

} // namespace qx::objects
