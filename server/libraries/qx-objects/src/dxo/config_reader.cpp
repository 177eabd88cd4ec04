/*
 * Reads configuration nodes into plain values and describes what went wrong. The boolean, integer
 * and text readers convert between kinds, while the Exact reader takes integers only. A failure
 * starts as a ConfigIssue at the node concerned, and callers add the path from the inside outward
 * before text() renders it.
 */
#include "qx/objects/dxo/config_reader.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

namespace qx::objects::dxo {

namespace {
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The pointer leads into the node and is valid only as long as the node is.
const std::string* scalar_text(const Node& node) {
  return node.kind == Node::Kind::String || node.plain ? &node.text : nullptr;
}
} // namespace

ConfigIssue ConfigIssue::invalid_type(const Node& node, std::string_view expected) {
  return plain(fmt::format("invalid type: {}, expected {}", found_text(node), expected)).from(node);
}

ConfigIssue ConfigIssue::invalid_value(const Node& node, std::string_view expected) {
  return plain(fmt::format("invalid value: {}, expected {}", found_text(node), expected)).from(node);
}

ConfigIssue&& ConfigIssue::from(const Node& node) && {
  // An origin already set is kept, so the first node to supply one decides.
  if (origin.empty() && node.origin)
    origin = *node.origin;
  return std::move(*this);
}

// Puts the key in front of the path built so far. An issue at "c", wrapped in index 2 and then in
// key "a", becomes "[2].c" and then "a[2].c"; no dot goes before a bracket.
ConfigIssue&& ConfigIssue::within_key(std::string_view key) && {
  std::string joined(key);
  if (!path.empty() && path.front() != '[')
    joined += '.';
  path = joined + path;
  // Returns the same object and not a new one, so the result must be used or moved from while the
  // issue still exists.
  return std::move(*this);
}

ConfigIssue&& ConfigIssue::within_index(std::size_t index) && {
  std::string joined = fmt::format("[{}]", index);
  if (!path.empty() && path.front() != '[')
    joined += '.';
  path = joined + path;
  return std::move(*this);
}

std::string ConfigIssue::text() const {
  // A missing field is reported by its path alone; message and origin are left out.
  if (missing)
    return fmt::format("missing configuration field \"{}\"", path);
  std::string text = path.empty() ? message : fmt::format("{} for key `{}`", message, path);
  if (!origin.empty())
    text += fmt::format(" in {}", origin);
  return text;
}

ConfigResult<bool> config_bool(const Node& node) {
  using K = Node::Kind;
  switch (node.kind) {
  case K::Bool: return node.boolean;
  case K::Int: return node.int_value != 0;
  case K::UInt: return node.uint_value != 0;
  case K::Float: return node.float_value != 0;
  case K::String: {
    // Words are compared without regard to case. Numbers in text are limited to "0" and "1": the
    // text "2" is refused, though the number 2 reads as true.
    std::string word = lower(node.text);
    if (word == "1" || word == "true" || word == "on" || word == "yes")
      return true;
    if (word == "0" || word == "false" || word == "off" || word == "no")
      return false;
    break;
  }
  default: break;
  }
  return std::unexpected(ConfigIssue::invalid_type(node, "a boolean"));
}

ConfigResult<std::int64_t> config_int64(const Node& node) {
  using K = Node::Kind;
  switch (node.kind) {
  case K::Int: return node.int_value;
  // Refused whatever its size, as the value is not compared with the signed limit.
  case K::UInt: return std::unexpected(ConfigIssue::invalid_value(node, "an signed 64 bit or less integer"));
  case K::Bool: return node.boolean ? 1 : 0;
  case K::Float: {
    // Halves round away from zero, so 2.5 reads as 3 and -2.5 as -3.
    double rounded = std::round(node.float_value);
    if (std::isnan(rounded))
      return 0;
    // The limit is 2^63 as a double. Larger values are held at the ends of the range before the
    // cast, which is undefined for values that do not fit.
    if (rounded >= 9.2233720368547758e18)
      return std::numeric_limits<std::int64_t>::max();
    if (rounded <= -9.2233720368547758e18)
      return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(rounded);
  }
  case K::String: {
    std::string word = lower(node.text);
    if (word == "true" || word == "on" || word == "yes")
      return 1;
    if (word == "false" || word == "off" || word == "no")
      return 0;
    std::int64_t value = 0;
    const char* first = word.data();
    const char* last = word.data() + word.size();
    // std::from_chars does not accept a leading '+', so it is skipped here.
    if (first != last && *first == '+')
      ++first;
    auto [ptr, ec] = std::from_chars(first, last, value);
    // The whole text must be used, so "1.5" and "10s" are refused, as are an empty text and a
    // number beyond 64 bits.
    if (ec == std::errc{} && ptr == last && first != last)
      return value;
    return std::unexpected(ConfigIssue::invalid_type(node, "an integer"));
  }
  default: break;
  }
  return std::unexpected(ConfigIssue::invalid_type(node, "an integer"));
}

ConfigResult<std::string> config_text(const Node& node) {
  using K = Node::Kind;
  switch (node.kind) {
  case K::String: return node.text;
  case K::Bool: return std::string(node.boolean ? "true" : "false");
  case K::Int:
  case K::UInt:
  // Text carried by the node is preferred over its number, which is serialized only when there is
  // none.
  case K::Float: return node.text.empty() ? boost::json::serialize(to_boost_json(node)) : node.text;
  default: break;
  }
  return std::unexpected(ConfigIssue::invalid_type(node, "a string"));
}

ConfigResult<Exact<std::uint64_t>> config_read_value(const Node& node, std::type_identity<Exact<std::uint64_t>>) {
  if (node.kind == Node::Kind::UInt)
    return Exact<std::uint64_t>{node.uint_value};
  if (node.kind != Node::Kind::Int)
    return std::unexpected(ConfigIssue::invalid_type(node, "u64"));
  // A negative integer has the right type but not an allowed value, so it gets the other kind of
  // error.
  if (node.int_value < 0)
    return std::unexpected(ConfigIssue::invalid_value(node, "u64"));
  return Exact<std::uint64_t>{static_cast<std::uint64_t>(node.int_value)};
}

ConfigResult<std::string> config_enum_text(const Node& node, std::string_view enum_name) {
  // Null is excluded by name, since a plain node yields its text whatever its kind.
  if (const std::string* text = scalar_text(node); text && node.kind != Node::Kind::Null)
    return *text;
  // A table with a single key names the variant by that key; its value is not looked at here.
  if (node.kind == Node::Kind::Object && node.keys.size() == 1)
    return node.keys[0];
  return std::unexpected(ConfigIssue::plain(
      fmt::format("value of enum {} should be represented by either string or table with exactly one key", enum_name)));
}

} // namespace qx::objects::dxo
