/*
 * Converts YAML text to Boost.JSON values and writes such values back as one-line YAML. Both
 * readers count the documents before yaml-cpp parses the text, then convert walks the node tree
 * and hands untagged plain scalars to plain_scalar, which picks their type. A Budget travels
 * through the recursion and bounds the work. Parse errors from yaml-cpp and exceeded limits both
 * reach the caller as a YamlFailure.
 */
#include "qx/kubernetes/yaml_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "qx/objects/dxo/tree.hpp"
#include "qx/objects/yaml_documents.hpp"

namespace qx::kubernetes {

namespace json = boost::json;

namespace {

// Empty text is not a number, so a lone "+" or "-" ends up as text.
bool all_digits(std::string_view s) {
  if (s.empty())
    return false;
  for (char c : s)
    if (c < '0' || c > '9')
      return false;
  return true;
}

// An empty result means "not an integer here", and plain_scalar then tries floating. Leading zeros
// do not mean octal: "017" is 17, while "0o17" is 15.
std::optional<json::value> integer(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  // Equal sizes mean that no sign was removed: "0x1F" is 31, but "+0x1F" fails the digit test
  // below and stays text.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o') && text.size() == body.size()) {
    base = body[1] == 'x' ? 16 : 8;
    body.remove_prefix(2);
  } else if (!all_digits(body)) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude, base);
  // Digits after a prefix are checked only here, so "0x1G" is refused because parsing stops early.
  // A value past 64 bits is refused too: "18446744073709551616" has neither dot nor exponent, so
  // floating declines it as well and it stays text.
  if (ec != std::errc() || end != body.data() + body.size())
    return std::nullopt;
  if (negative) {
    // The lowest int64 has a magnitude one above the highest, hence the + 1. Anything lower
    // becomes a double and may lose digits.
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
      return json::value(-static_cast<double>(magnitude));
    // Negating as unsigned avoids signed overflow for the lowest int64: for "-5" the subtraction
    // wraps to 2^64 - 5, which the cast turns into -5.
    return json::value(static_cast<std::int64_t>(0 - magnitude));
  }
  // Signed is preferred, so a uint64 value appears only from 2^63 upwards.
  if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return json::value(static_cast<std::int64_t>(magnitude));
  return json::value(magnitude);
}

// Accepts ".5", "5." and "1e3"; "." and "1.2.3" are left as text.
std::optional<json::value> floating(std::string_view text) {
  if (text == ".inf" || text == ".Inf" || text == ".INF" || text == "+.inf" || text == "+.Inf" || text == "+.INF")
    return json::value(std::numeric_limits<double>::infinity());
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF")
    return json::value(-std::numeric_limits<double>::infinity());
  if (text == ".nan" || text == ".NaN" || text == ".NAN")
    return json::value(std::numeric_limits<double>::quiet_NaN());
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    ++i;
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9')
    ++i, ++digits;
  bool dot = false;
  if (i < text.size() && text[i] == '.') {
    dot = true;
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
      ++i, ++digits;
  }
  // Counts the digits on both sides of the dot, so either side may be empty but not both.
  if (digits == 0)
    return std::nullopt;
  bool exponent = false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
      ++i;
    std::size_t e = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
      ++i, ++e;
    if (e == 0)
      return std::nullopt;
  }
  // The whole text must be used up. Plain digits are refused because integer has already declined
  // them, for instance for being too large.
  if (i != text.size() || (!dot && !exponent))
    return std::nullopt;
  // strtod needs a terminating null, which a string_view does not promise. An exponent too large
  // for a double, as in "1e999", gives infinity.
  std::string copy(text[0] == '+' ? text.substr(1) : text);
  return json::value(std::strtod(copy.c_str(), nullptr));
}

// Aliases share nodes, so a small text can expand into a huge tree, or into one without end (an alias
// inside its own anchor): the conversion counts the values it builds and the depth it reaches.
struct Budget {
  std::size_t nodes = objects::dxo::default_yaml_limits.max_nodes;
  std::size_t depth = 0;
};

// An aliased node is converted and charged again at each place it is used. On failure depth stays
// raised, which does not matter because every caller gives up the whole conversion.
std::expected<json::value, YamlFailure> convert(const YAML::Node& node, bool refuse_duplicates, Budget& budget) {
  // Tested before the node is looked at, so a cyclic alias stops here. The root has depth 0; in
  // "[[1]]" the number is reached at depth 2.
  if (budget.nodes == 0 || budget.depth > objects::dxo::default_yaml_limits.max_depth)
    return std::unexpected(YamlFailure{objects::dxo::yaml_limits_exceeded(objects::dxo::default_yaml_limits)});
  --budget.nodes;
  switch (node.Type()) {
  case YAML::NodeType::Undefined:
  case YAML::NodeType::Null: return json::value(nullptr);
  case YAML::NodeType::Scalar:
    // A quoted scalar (tag "!") or one with an explicit string tag stays a text.
    if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str")
      return json::value(node.Scalar());
    // Other tags are not consulted: "!!float 5" still becomes the integer 5.
    return plain_scalar(node.Scalar());
  case YAML::NodeType::Sequence: {
    json::array out;
    ++budget.depth;
    for (const YAML::Node& item : node) {
      auto value = convert(item, refuse_duplicates, budget);
      if (!value)
        return value;
      out.push_back(std::move(*value));
    }
    --budget.depth;
    return json::value(std::move(out));
  }
  case YAML::NodeType::Map: {
    json::object out;
    ++budget.depth;
    for (const auto& entry : node) {
      std::string key;
      // Keys keep their spelling and get no type: 1 and "1" name the same member, while 0x1 stays
      // "0x1".
      if (entry.first.IsScalar()) {
        key = entry.first.Scalar();
      } else if (entry.first.IsNull()) {
        key = "Null";
      } else {
        // JSON has only text keys, so a list or map used as a key becomes its JSON text: [a, 1]
        // turns into ["a",1]. Its values count against the budget, but duplicates inside it are
        // not refused.
        auto complex = convert(entry.first, false, budget);
        if (!complex)
          return complex;
        key = json::serialize(*complex);
      }
      auto value = convert(entry.second, refuse_duplicates, budget);
      if (!value)
        return value;
      // Runs after the value is converted, so an error inside the value is reported ahead of the
      // duplicate. Without refusal the last value wins: {a: 1, a: 3} gives 3.
      if (out.contains(key) && refuse_duplicates)
        return std::unexpected(YamlFailure{fmt::format("duplicate field `{}`", key)});
      out[key] = std::move(*value);
    }
    --budget.depth;
    return json::value(std::move(out));
  }
  }
  return json::value(nullptr);
}

// Starts a fresh budget, for callers that convert a single document.
std::expected<json::value, YamlFailure> convert(const YAML::Node& node, bool refuse_duplicates) {
  Budget budget;
  return convert(node, refuse_duplicates, budget);
}

} // namespace

// The order matters: integer goes before floating so that "7" stays an integer while "7.0" becomes
// a double. Only the listed spellings count, so "yes" and "tRUE" are text.
json::value plain_scalar(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL")
    return json::value(nullptr);
  if (text == "true" || text == "True" || text == "TRUE")
    return json::value(true);
  if (text == "false" || text == "False" || text == "FALSE")
    return json::value(false);
  if (auto i = integer(text))
    return *i;
  if (auto f = floating(text))
    return *f;
  return json::value(json::string(text));
}

// One bad document fails the whole call, and no partial list is returned. Repeated keys are
// accepted here.
std::expected<std::vector<json::value>, YamlFailure> yaml_documents_to_json(std::string_view text) {
  // yaml-cpp's LoadAll never ends on some malformed texts (a stray flow entry such as ","), yielding
  // empty documents without reading on until memory runs out: the documents are counted first, up to
  // a bound no kubeconfig comes near.
  constexpr std::size_t max_documents = 1000;
  try {
    // Counting to one past the limit is what tells exactly 1000 documents, which are accepted,
    // from more.
    if (qx::objects::yaml_document_count(text, max_documents + 1) > max_documents)
      return std::unexpected(YamlFailure{fmt::format("more than {} documents", max_documents)});
    std::vector<json::value> out;
    // Nodes used by one document are gone for the next, so many mid-sized documents cannot add up
    // past the limit; depth is back at 0 after each one.
    Budget budget; // one for the whole text
    for (const YAML::Node& document : YAML::LoadAll(std::string(text))) {
      auto value = convert(document, false, budget);
      if (!value)
        return std::unexpected(value.error());
      out.push_back(std::move(*value));
    }
    return out;
  } catch (const YAML::Exception& e) {
    return std::unexpected(YamlFailure{e.what()});
  }
}

std::expected<json::value, YamlFailure> yaml_to_json(std::string_view text, bool refuse_duplicates) {
  try {
    // Counting to 2 is enough to tell none, one and several apart. YAML::Load reads only the first
    // document and gives null for empty text, so without this both cases would pass unnoticed.
    const std::size_t documents = qx::objects::yaml_document_count(text, 2);
    if (documents == 0)
      return std::unexpected(YamlFailure{"EOF while parsing a value"});
    if (documents > 1)
      return std::unexpected(YamlFailure{"deserializing from YAML containing more than one document is not supported"});
    return convert(YAML::Load(std::string(text)), refuse_duplicates);
  } catch (const YAML::Exception& e) {
    return std::unexpected(YamlFailure{e.what()});
  }
}

// Builds flow style on one line: an object with a list under "a" becomes {"a": [1, "x"]}. Strings
// keep their JSON quotes, so the text "true" is read back as text and not as a boolean.
std::string json_to_yaml(const json::value& value) {
  // Compared with the serialized key in bytes, quotes and escapes included, which is never less
  // than its length in characters.
  constexpr std::size_t max_implicit_key = 1000;
  // Non-finite numbers have no JSON form; YAML writes them as .inf and .nan.
  if (value.is_double() && !std::isfinite(value.get_double()))
    return std::isnan(value.get_double()) ? ".nan" : (value.get_double() > 0 ? ".inf" : "-.inf");
  if (value.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const json::value& item : value.get_array()) {
      if (!first)
        out += ", ";
      first = false;
      out += json_to_yaml(item);
    }
    return out + "]";
  }
  if (value.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& entry : value.get_object()) {
      if (!first)
        out += ", ";
      first = false;
      // A reader takes a key for an implicit one only within 1,024 characters of its start; a longer
      // key is written as an explicit one ("? key: value"), which has no such bound.
      const std::string key = json::serialize(json::value(entry.key()));
      if (key.size() > max_implicit_key)
        out += "? ";
      out += key + ": " + json_to_yaml(entry.value());
    }
    return out + "}";
  }
  return json::serialize(value);
}

} // namespace qx::kubernetes
