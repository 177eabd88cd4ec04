#include "qz/aiagent/json_rules.hpp"

#include <charconv>
#include <cstdint>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "qx/objects/base64.hpp"

namespace qz::aiagent {

namespace {

void write_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (static_cast<unsigned char>(c) < 0x20)
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
      else
        out += c;
    }
  }
  out += '"';
}

void write_value(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
  case boost::json::kind::null: out += "null"; return;
  case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; return;
  case boost::json::kind::int64: out += fmt::format("{}", value.get_int64()); return;
  case boost::json::kind::uint64: out += fmt::format("{}", value.get_uint64()); return;
  case boost::json::kind::double_: {
    char buffer[32];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value.get_double());
    out.append(buffer, written.ptr);
    return;
  }
  case boost::json::kind::string: write_string(out, value.get_string()); return;
  case boost::json::kind::array: {
    out += '[';
    bool first = true;
    for (const auto& element : value.get_array()) {
      if (!first)
        out += ',';
      first = false;
      write_value(out, element);
    }
    out += ']';
    return;
  }
  case boost::json::kind::object: {
    out += '{';
    bool first = true;
    for (const auto& member : value.get_object()) {
      if (!first)
        out += ',';
      first = false;
      write_string(out, member.key());
      out += ':';
      write_value(out, member.value());
    }
    out += '}';
    return;
  }
  }
}

int code_of(char c) { return static_cast<int>(static_cast<unsigned char>(c)); }

} // namespace

std::string compact_json(const boost::json::value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

void set_member(boost::json::object& document, std::string_view key, boost::json::value value) {
  document[key] = std::move(value);
}

void remove_member(boost::json::object& document, std::string_view key) {
  auto found = document.find(key);
  if (found == document.end())
    return;
  // Erasing moves the last member into the freed place.
  document.erase(found);
}

boost::json::value parse_stored(std::string_view stored, boost::system::error_code& ec) {
  boost::json::parse_options options;
  options.max_depth = document_depth;
  return boost::json::parse(stored, ec, {}, options);
}

boost::json::object object_or_empty(std::string_view stored) {
  boost::system::error_code ec;
  boost::json::value parsed = parse_stored(stored, ec);
  if (ec || !parsed.is_object())
    return {};
  return std::move(parsed.as_object());
}

void merge_top_level(boost::json::object& document, const boost::json::value& patch) {
  if (!patch.is_object())
    return;
  for (const auto& member : patch.get_object()) {
    if (member.value().is_null())
      remove_member(document, member.key());
    else
      set_member(document, member.key(), member.value());
  }
}

std::expected<std::size_t, std::string> base64_decoded_size(std::string_view text) {
  std::size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=')
    --symbols;
  const std::size_t padding = text.size() - symbols;
  for (std::size_t i = 0; i < symbols; ++i)
    if (qx::objects::base64_symbol_value(text[i]) < 0)
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", code_of(text[i]), i));
  if (symbols % 4 == 1)
    return std::unexpected(fmt::format("Invalid input length: {}", text.size()));
  const std::size_t expected_padding = (4 - symbols % 4) % 4;
  if (padding != expected_padding)
    return std::unexpected(std::string("Invalid padding"));
  if (symbols % 4 != 0) {
    // The bits of the last symbol beyond the last whole byte must be zero.
    const int last = qx::objects::base64_symbol_value(text[symbols - 1]);
    const int spare = symbols % 4 == 2 ? 0x0F : 0x03;
    if ((last & spare) != 0)
      return std::unexpected(
          fmt::format("Invalid last symbol {}, offset {}.", code_of(text[symbols - 1]), symbols - 1));
  }
  return symbols / 4 * 3 + (symbols % 4 == 0 ? 0 : symbols % 4 - 1);
}

} // namespace qz::aiagent
