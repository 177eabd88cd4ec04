#include "xml_text.hpp"

#include <array>
#include <cctype>
#include <cstdint>
#include <utility>

namespace qx::storage::detail {

namespace {

bool is_name_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '-' || c == '.' || c == ':' || u >= 0x80;
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

std::string unescape(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, char>, 5> named = {
      {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto end = text[i] == '&' ? text.find(';', i) : std::string_view::npos;
    if (end == std::string_view::npos) {
      out += text[i];
      continue;
    }
    std::string_view entity = text.substr(i + 1, end - i - 1);
    bool done = false;
    for (const auto& [name, c] : named)
      if (entity == name) {
        out += c;
        done = true;
      }
    if (!done && entity.size() > 1 && entity[0] == '#') {
      bool hexadecimal = entity[1] == 'x' || entity[1] == 'X';
      std::string_view digits = entity.substr(hexadecimal ? 2 : 1);
      std::uint32_t code = 0;
      bool valid = !digits.empty() && digits.size() <= 8;
      for (char d : digits) {
        auto u = static_cast<unsigned char>(d);
        if (hexadecimal ? !std::isxdigit(u) : !std::isdigit(u)) {
          valid = false;
          break;
        }
        code = code * (hexadecimal ? 16 : 10) +
               static_cast<std::uint32_t>(std::isdigit(u) ? d - '0' : std::tolower(u) - 'a' + 10);
      }
      if (valid && code <= 0x10ffff) {
        append_utf8(out, code);
        done = true;
      }
    }
    if (!done) {
      out += text.substr(i, end - i + 1);
    }
    i = end;
  }
  return out;
}

} // namespace

std::optional<std::string> xml_element_text(std::string_view document, std::string_view name) {
  std::size_t at = 0;
  while ((at = document.find('<', at)) != std::string_view::npos) {
    ++at;
    if (document.substr(at, name.size()) != name || at + name.size() >= document.size() ||
        is_name_char(document[at + name.size()]))
      continue;
    std::size_t open_end = document.find('>', at);
    if (open_end == std::string_view::npos)
      return std::nullopt;
    if (document[open_end - 1] == '/')
      return std::string();
    std::string closing = "</" + std::string(name);
    std::size_t close = document.find(closing, open_end + 1);
    if (close == std::string_view::npos)
      return std::nullopt;
    return unescape(document.substr(open_end + 1, close - open_end - 1));
  }
  return std::nullopt;
}

std::string xml_root_name(std::string_view document) {
  std::size_t at = 0;
  while ((at = document.find('<', at)) != std::string_view::npos) {
    ++at;
    // Declarations, processing instructions and comments come before the root.
    if (at < document.size() && (document[at] == '?' || document[at] == '!'))
      continue;
    std::size_t end = at;
    while (end < document.size() && is_name_char(document[end]))
      ++end;
    return std::string(document.substr(at, end - at));
  }
  return {};
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&apos;"; break;
    default: out += c;
    }
  }
  return out;
}

} // namespace qx::storage::detail
