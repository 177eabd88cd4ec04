#include "qx/objects/types/basic/typed_enum.hpp"

#include <boost/json/value.hpp>
#include <fmt/format.h>

namespace qx::objects {

namespace detail {

std::string unknown_variant_message(std::string_view text) { return fmt::format("Unknown variant: '{}'", text); }

std::string parse_debug(std::string_view text) { return fmt::format("Parse({:?})", text); }

std::optional<std::string_view> json_string(const boost::json::value& value) {
  if (const boost::json::string* s = value.if_string())
    return std::string_view(*s);
  return std::nullopt;
}

std::string json_kind_name(const boost::json::value& value) {
  switch (value.kind()) {
  case boost::json::kind::null: return "null";
  case boost::json::kind::bool_: return "a boolean";
  case boost::json::kind::int64:
  case boost::json::kind::uint64:
  case boost::json::kind::double_: return "a number";
  case boost::json::kind::string: return "a string";
  case boost::json::kind::array: return "an array";
  case boost::json::kind::object: return "an object";
  }
  return "a value";
}

void assign_json_string(boost::json::value& target, std::string_view text) { target.emplace_string().assign(text); }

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

std::string EnumJsonError::message() const {
  if (variant == Variant::InvalidType)
    return fmt::format("Invalid type: expected a string, found {}", text);
  return fmt::format("Unknown variant: '{}', accepted forms: {}", text, accepted);
}

std::string EnumJsonError::debug() const {
  return variant == Variant::InvalidType ? fmt::format("InvalidType({:?})", text)
                                         : fmt::format("UnknownVariant({:?})", text);
}

} // namespace qx::objects
