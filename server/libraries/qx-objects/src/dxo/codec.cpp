/*
 * Holds the shared parts of reading and writing JSON: the wording of read errors, the conversion
 * of a parsed Node tree to Boost.JSON, the JSON text writer and the content type test. The error
 * builders pair a message with a position, and those that list names share expected_words.
 * JsonText appends to one buffer; it escapes strings itself and leaves other values to
 * Boost.JSON's serializer.
 */
#include "qx/objects/dxo/codec.hpp"

#include <algorithm>
#include <array>

#include <boost/json/serializer.hpp>
#include <fmt/format.h>

#include "qx/objects/utf8.hpp"

namespace qx::objects::dxo {

// These defaults go through the same try_from as other input, and value() throws if a type's rules
// ever refuse its default.
Description DefaultValue<Description>::make() { return Description::try_from(std::string()).value(); }
GroupName DefaultValue<GroupName>::make() { return GroupName::try_from(std::string("default")).value(); }
BasePath DefaultValue<BasePath>::make() { return BasePath::try_from(std::string("/")).value(); }

ReadError invalid_type(const Node& node, std::string_view expected) {
  return {false, {}, fmt::format("invalid type: {}, expected {}", found_text(node), expected), node.pos};
}

ReadError invalid_value(const Node& node, std::string_view expected) {
  return {false, {}, fmt::format("invalid value: {}, expected {}", found_text(node), expected), node.pos};
}

ReadError custom_error(const Node& node, std::string message) { return {false, {}, std::move(message), node.pos}; }

ReadError missing_field(std::string_view key, Position pos) {
  return {false, {}, fmt::format("missing field `{}`", key), pos};
}

ReadError duplicate_field(std::string_view key, Position pos) {
  return {false, {}, fmt::format("duplicate field `{}`", key), pos};
}

ReadError unknown_field(std::string_view key, std::span<const std::string_view> known, Position pos) {
  return {false, {}, fmt::format("unknown field `{}`, expected {}", key, expected_words(known)), pos};
}

ReadError unknown_variant(std::string_view text, std::span<const std::string_view> accepted, Position pos) {
  return {false, {}, fmt::format("unknown variant `{}`, expected {}", text, expected_words(accepted)), pos};
}

ReadError invalid_length(std::size_t found, std::string_view expected, Position pos) {
  return {false, {}, fmt::format("invalid length {}, expected {}", found, expected), pos};
}

ReadError too_many_elements(std::size_t found, Position pos) {
  ReadError error = invalid_length(found, fewer_elements, pos);
  // Worded like another wrong length, but marked as a syntax error.
  error.syntax = true;
  return error;
}

// One name gives `a`, two give `a` or `b`, and three give: one of `a`, `b`, `c`.
std::string expected_words(std::span<const std::string_view> words) {
  switch (words.size()) {
  case 0: return "there are no variants";
  case 1: return fmt::format("`{}`", words[0]);
  case 2: return fmt::format("`{}` or `{}`", words[0], words[1]);
  default: break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0)
      out += ", ";
    out += fmt::format("`{}`", words[i]);
  }
  return out;
}

boost::json::value to_boost_json(const Node& node) {
  using K = Node::Kind;
  switch (node.kind) {
  case K::Null: return nullptr;
  case K::Bool: return node.boolean;
  case K::Int: return node.int_value;
  case K::UInt: return node.uint_value;
  case K::Float: return node.float_value;
  case K::String: return boost::json::string(node.text);
  case K::Array: {
    boost::json::array out;
    out.reserve(node.items.size());
    for (const Node& item : node.items)
      out.push_back(to_boost_json(item));
    return out;
  }
  case K::Object: {
    boost::json::object out;
    // keys and items run in parallel, so key k belongs to item k. If a key occurs twice, the later
    // value replaces the earlier one.
    for (std::size_t k = 0; k < node.keys.size(); ++k)
      out[node.keys[k]] = to_boost_json(node.items[k]);
    return out;
  }
  }
  return nullptr;
}

namespace {

// What a character of a string becomes in JSON text: 0 for itself, 'u' for \u00XX, else the letter
// after the backslash.
constexpr std::array<char, 256> escapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c)
    table[c] = 'u';
  // These must follow the loop above, which has marked the control characters among them with 'u'.
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

} // namespace

void JsonText::string(std::string_view input) {
  // JSON is text: bytes that are not UTF-8 (from a decoded URL, say) become U+FFFD.
  std::string repaired;
  // s may come to view repaired, which is therefore declared outside the branch and lives until
  // the text is written.
  std::string_view s = input;
  if (!is_valid_utf8(input)) {
    repaired = to_valid_utf8(input);
    s = repaired;
  }
  // Room for the text and its two quotes; escapes can still make the buffer grow.
  text_.reserve(text_.size() + s.size() + 2);
  text_ += '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p != end) {
    const char* run = p;
    // Characters that need no escape are gathered into a run and appended at once. The index must
    // be unsigned, since bytes from 0x80 up would be negative as a signed char.
    while (p != end && escapes[static_cast<unsigned char>(*p)] == 0)
      ++p;
    text_.append(run, static_cast<std::size_t>(p - run));
    if (p == end)
      break;
    const auto c = static_cast<unsigned char>(*p++);
    const char e = escapes[c];
    if (e == 'u') {
      static constexpr char hex[] = "0123456789abcdef";
      const char code[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      text_.append(code, 6);
    } else {
      const char code[2] = {'\\', e};
      text_.append(code, 2);
    }
  }
  text_ += '"';
}

void JsonText::value(const boost::json::value& v) {
  boost::json::serializer writer;
  // The serializer keeps a pointer to v, which must stay alive and unchanged until the loop is
  // done.
  writer.reset(&v);
  char chunk[1024];
  while (!writer.done())
    text_.append(writer.read(chunk, sizeof chunk));
}

// Boost.JSON's own form of doubles (shortest round-trip digits, its exponent notation).
void JsonText::number(double d) { value(boost::json::value(d)); }

namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) {
  if (s.empty())
    return false;
  for (unsigned char c : s)
    if (c <= 32 || c >= 127 ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}

// Only the first text is folded to lower case, so the second must be given in lower case. Letters
// outside ASCII are compared as they are.
bool same_letters(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

} // namespace

// Accepts application/json and application/ subtypes ending in +json, in either letter case.
// Parameters after ';' are ignored, except that a control character or a byte outside ASCII
// anywhere refuses the whole value.
bool is_json_content_type(std::string_view content_type) {
  for (unsigned char c : content_type)
    if ((c < 32 && c != '\t') || c >= 127)
      return false;
  // Without a ';', find returns npos and substr keeps the whole text.
  std::string_view essence = trim_blanks(content_type.substr(0, content_type.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos)
    return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || !same_letters(type, "application"))
    return false;
  // The length must exceed 5, so a bare "+json" with nothing before it is refused.
  return same_letters(subtype, "json") ||
         (subtype.size() > 5 && same_letters(subtype.substr(subtype.size() - 5), "+json"));
}

} // namespace qx::objects::dxo
