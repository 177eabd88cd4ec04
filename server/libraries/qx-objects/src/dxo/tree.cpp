// JSON texts are read by a scanner of our own that builds the tree with positions, which the
// parser's DOM does not keep (nor does it keep duplicate keys, which bodies must refuse). Texts it
// does not take are checked by Boost.JSON's parser, so that syntax failures get its diagnosis, and
// are then read again without checks when the parser accepts them.

#include "qx/objects/dxo/tree.hpp"
#include "qx/objects/utf8.hpp"
#include "qx/objects/yaml_documents.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace qx::objects::dxo {

std::string ReadError::detail() const {
  std::string out;
  if (!path.empty()) {
    out = path;
    out += ": ";
  }
  out += message;
  if (has_pos)
    out += fmt::format(" at line {} column {}", pos.line, pos.column);
  return out;
}

ReadError&& ReadError::within_key(std::string_view key) && {
  std::string joined(key);
  if (!path.empty() && path.front() != '[')
    joined += '.';
  path = joined + path;
  return std::move(*this);
}

ReadError&& ReadError::within_index(std::size_t index) && {
  std::string joined = fmt::format("[{}]", index);
  if (!path.empty() && path.front() != '[')
    joined += '.';
  path = joined + path;
  return std::move(*this);
}

std::string found_text(const Node& node) {
  using K = Node::Kind;
  switch (node.kind) {
  case K::Null: return "null";
  case K::Bool: return node.boolean ? "boolean `true`" : "boolean `false`";
  case K::Int: return fmt::format("integer `{}`", node.int_value);
  case K::UInt: return fmt::format("integer `{}`", node.uint_value);
  case K::Float: return fmt::format("floating point `{}`", node.float_value);
  case K::String: return fmt::format("string {:?}", node.text);
  case K::Array: return "sequence";
  case K::Object: return "map";
  }
  return "unknown";
}

namespace {

// Accepts every event: the parser is run for its verdict and the length it consumed.
struct CheckOnly {
  using ec = boost::system::error_code;
  using sv = boost::json::string_view;
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(std::size_t, ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(std::size_t, ec&) { return true; }
  bool on_key_part(sv, std::size_t, ec&) { return true; }
  bool on_key(sv, std::size_t, ec&) { return true; }
  bool on_string_part(sv, std::size_t, ec&) { return true; }
  bool on_string(sv, std::size_t, ec&) { return true; }
  bool on_number_part(sv, ec&) { return true; }
  bool on_int64(std::int64_t, sv, ec&) { return true; }
  bool on_uint64(std::uint64_t, sv, ec&) { return true; }
  bool on_double(double, sv, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }
};

Position position_of(std::string_view text, std::size_t consumed) {
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed && i < text.size(); ++i)
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  p.column = static_cast<std::uint32_t>(std::min(consumed, text.size()) - line_start);
  return p;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The bytes a string may hold as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> plain_bytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c)
    table[c] = c != '"' && c != '\\';
  return table;
}();

// How many of the eight bytes at p are plain string bytes (see above) before the first that is not,
// looked at in one word; 8 when all are.
std::size_t plain_prefix(const char* p) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t high = 0x8080808080808080;
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big)
    w = __builtin_bswap64(w);
  // Each test marks the high bit of a byte that matches, and the lowest mark is always exact.
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & high; };
  const std::uint64_t special =
      has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & high) | (w & high);
  return static_cast<std::size_t>(std::countr_zero(special)) / 8;
}

// The length of the well-formed UTF-8 sequence at the start of s, 0 if there is none.
std::size_t utf8_length(std::string_view s) {
  auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  auto tail = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(k) >= lo && at(k) <= hi; };
  const unsigned c = at(0);
  if (c >= 0xC2 && c <= 0xDF)
    return tail(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const bool second = c == 0xE0 ? tail(1, 0xA0) : c == 0xED ? tail(1, 0x80, 0x9F) : tail(1);
    return second && tail(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const bool second = c == 0xF0 ? tail(1, 0x90) : c == 0xF4 ? tail(1, 0x80, 0x8F) : tail(1);
    return second && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a number in the JSON grammar that lies outside the range of a double lies above it (its
// magnitude overflows) rather than below it (it reads as zero): the decimal exponent of its first
// significant digit decides.
bool above_double_range(std::string_view number) {
  std::size_t i = number.starts_with('-') ? 1 : 0;
  std::int64_t integer_digits = 0;
  bool significant = false;
  for (; i < number.size() && is_digit(number[i]); ++i) {
    significant = significant || number[i] != '0';
    if (significant)
      ++integer_digits;
  }
  std::int64_t magnitude = integer_digits - 1;
  if (integer_digits == 0 && i < number.size() && number[i] == '.') {
    std::int64_t zeros = 0;
    for (++i; i < number.size() && number[i] == '0'; ++i)
      ++zeros;
    magnitude = -(zeros + 1);
  }
  const std::size_t e = number.find_first_of("eE");
  if (e == std::string_view::npos)
    return magnitude > 0;
  std::size_t j = e + 1;
  const bool negative = j < number.size() && number[j] == '-';
  if (j < number.size() && (number[j] == '+' || number[j] == '-'))
    ++j;
  // Saturated: an exponent of any length only needs to outweigh the digits' own magnitude.
  std::int64_t exponent = 0;
  for (; j < number.size() && is_digit(number[j]); ++j)
    exponent = std::min<std::int64_t>(exponent * 10 + (number[j] - '0'), std::int64_t{1} << 40);
  return magnitude + (negative ? -exponent : exponent) > 0;
}

// The position of the first quote at or after j, or the end of the text.
std::size_t find_quote(std::string_view s, std::size_t j) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t high = 0x8080808080808080;
  for (; j + 8 <= s.size(); j += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + j, sizeof w);
    if constexpr (std::endian::native == std::endian::big)
      w = __builtin_bswap64(w);
    const std::uint64_t v = w ^ (ones * '"');
    if (const std::uint64_t quotes = (v - ones) & ~v & high)
      return j + static_cast<std::size_t>(std::countr_zero(quotes)) / 8;
  }
  while (j < s.size() && s[j] != '"')
    ++j;
  return j;
}

// The bytes that matter when counting elements: quotes, brackets and commas.
constexpr std::array<bool, 256> structural_bytes = [] {
  std::array<bool, 256> table{};
  for (char c : {'"', '{', '[', '}', ']', ','})
    table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// The number of commas directly inside every container of a JSON text, in the order of their
// opening brackets: a container that is not empty has one element more, so that its vectors are
// made once at their size and filled in place. Made in one quick pass that does not check the
// grammar: on a text outside it the numbers may be off.
class ElementCounts {
public:
  void count(std::string_view s) {
    commas_.clear();
    open_.clear();
    next_ = 0;
    const std::size_t n = s.size();
    for (std::size_t j = 0;; ++j) {
      while (j < n && !structural_bytes[static_cast<unsigned char>(s[j])])
        ++j;
      if (j == n)
        return;
      const char c = s[j];
      if (c == '"') {
        const std::size_t start = ++j;
        for (;;) {
          j = find_quote(s, j);
          if (j == n)
            return;
          std::size_t k = j;
          while (k > start && s[k - 1] == '\\')
            --k;
          if ((j - k) % 2 == 0)
            break;
          ++j;
        }
      } else if (c == ',') {
        if (!open_.empty())
          ++commas_[open_.back()];
      } else if (c == '{' || c == '[') {
        open_.push_back(static_cast<std::uint32_t>(commas_.size()));
        commas_.push_back(0);
      } else if (!open_.empty()) {
        open_.pop_back();
      }
    }
  }

  // The elements of the next container, in document order, when it is not empty; none when the
  // text was outside the grammar.
  std::optional<std::size_t> next() {
    if (next_ == commas_.size())
      return std::nullopt;
    return std::size_t{commas_[next_++]} + 1;
  }

  // A very nested text does not leave its memory behind.
  void release_if_large() {
    if (commas_.capacity() > 4096 || open_.capacity() > 4096)
      *this = ElementCounts();
  }

private:
  std::vector<std::uint32_t> commas_;
  std::vector<std::uint32_t> open_;
  std::size_t next_ = 0;
};

// Walks a JSON text into the tree. Unchecked, the text is one that the parser accepted and nothing
// is checked. Checked, the text has not been judged: the walk stops (false) at anything outside
// the JSON grammar, and also at the rare texts it leaves to the parser although the parser may
// take them (deep nesting, very long numbers); it never takes a text that the parser refuses.
template <bool Checked> class Scanner {
public:
  Scanner(std::string_view text, ElementCounts& counts) : s_(text), counts_(counts) { counts_.count(text); }

  bool document(Node& node) {
    if (!value(node, 0))
      return false;
    if constexpr (Checked) {
      blanks();
      return i_ == s_.size();
    }
    return true;
  }

private:
  // Deeper texts are left to the parser, which has a depth limit of its own.
  static constexpr unsigned max_depth = 30;
  // Longer numbers, and longer exponents, are left to the parser.
  static constexpr std::size_t max_number = 64;
  static constexpr std::size_t max_exponent_digits = 9;

  char at() const {
    if constexpr (Checked)
      return i_ < s_.size() ? s_[i_] : '\0';
    return s_[i_];
  }

  Position here() const { return {line_, static_cast<std::uint32_t>(i_ - line_start_)}; }

  void blanks() {
    while (i_ < s_.size() && is_blank(s_[i_])) {
      if (s_[i_] == '\n') {
        line_++;
        line_start_ = i_ + 1;
      }
      ++i_;
    }
  }

  bool value(Node& node, unsigned depth) {
    blanks();
    const char c = at();
    if (c == '{' || c == '[') {
      if (Checked && depth >= max_depth)
        return false;
      return c == '{' ? object(node, depth) : array(node, depth);
    }
    if (c == '"') {
      node.kind = Node::Kind::String;
      if (!string(node.text))
        return false;
    } else if (c == 't' || c == 'f') {
      node.kind = Node::Kind::Bool;
      node.boolean = c == 't';
      if (Checked && s_.substr(i_, node.boolean ? 4 : 5) != (node.boolean ? "true" : "false"))
        return false;
      i_ += node.boolean ? 4 : 5;
    } else if (c == 'n') {
      if (Checked && s_.substr(i_, 4) != "null")
        return false;
      i_ += 4;
    } else {
      if (!number(node))
        return false;
    }
    node.pos = here();
    return true;
  }

  // The elements to make room for; a count that the text then exceeds means that the text is
  // outside the grammar.
  bool reserve(Node& node, std::optional<std::size_t> count, bool keys) {
    if (!count)
      return !Checked;
    node.items.reserve(*count);
    if (keys) {
      node.keys.reserve(*count);
      node.key_positions.reserve(*count);
    }
    return true;
  }

  bool room(const Node& node) const { return !Checked || node.items.size() < node.items.capacity(); }

  bool object(Node& node, unsigned depth) {
    node.kind = Node::Kind::Object;
    std::optional<std::size_t> count = counts_.next();
    ++i_;
    node.pos = here();
    blanks();
    if (at() == '}') {
      ++i_;
      node.end = here();
      return true;
    }
    if (!reserve(node, count, true))
      return false;
    for (;;) {
      blanks();
      if (Checked && (at() != '"' || !room(node)))
        return false;
      if (!string(node.keys.emplace_back()))
        return false;
      node.key_positions.push_back(here());
      blanks();
      if (Checked && at() != ':')
        return false;
      ++i_;
      if (!value(node.items.emplace_back(), depth + 1)) {
        if (out_of_range_)
          (void)std::move(*out_of_range_).within_key(node.keys.back());
        return false;
      }
      blanks();
      const char c = at();
      ++i_;
      if (c == '}')
        break;
      if (Checked && c != ',')
        return false;
    }
    node.end = here();
    return true;
  }

  bool array(Node& node, unsigned depth) {
    node.kind = Node::Kind::Array;
    std::optional<std::size_t> count = counts_.next();
    ++i_;
    node.pos = here();
    blanks();
    if (at() == ']') {
      ++i_;
      node.end = here();
      return true;
    }
    if (!reserve(node, count, false))
      return false;
    for (;;) {
      if (!room(node))
        return false;
      if (!value(node.items.emplace_back(), depth + 1)) {
        if (out_of_range_)
          (void)std::move(*out_of_range_).within_index(node.items.size() - 1);
        return false;
      }
      blanks();
      const char c = at();
      ++i_;
      if (c == ']')
        break;
      if (Checked && c != ',')
        return false;
    }
    node.end = here();
    return true;
  }

  bool string(std::string& out) {
    ++i_; // opening quote
    for (;;) {
      std::size_t run = i_;
      if constexpr (Checked) {
        for (;;) {
          if (i_ + 8 <= s_.size()) {
            std::size_t plain = plain_prefix(s_.data() + i_);
            i_ += plain;
            if (plain == 8)
              continue;
          } else {
            while (i_ < s_.size() && plain_bytes[static_cast<unsigned char>(s_[i_])])
              ++i_;
          }
          if (i_ < s_.size() && static_cast<unsigned char>(s_[i_]) >= 0x80) {
            std::size_t n = utf8_length(s_.substr(i_));
            if (n == 0)
              return false;
            i_ += n;
          } else {
            break;
          }
        }
        // The end of the text, or a control character.
        if (at() != '"' && at() != '\\')
          return false;
      } else {
        while (s_[i_] != '"' && s_[i_] != '\\')
          ++i_;
      }
      out.append(s_.substr(run, i_ - run));
      if (s_[i_] == '"') {
        ++i_;
        return true;
      }
      if (Checked && i_ + 1 >= s_.size())
        return false;
      char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(cp))
          return false;
        if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
          i_ += 2;
          std::uint32_t low = 0;
          if (!hex4(low))
            return false;
          if (Checked && (low < 0xDC00 || low >= 0xE000))
            return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (Checked && cp >= 0xD800 && cp < 0xE000) {
          return false; // a lone surrogate
        }
        append_utf8(out, cp);
        break;
      }
      case '"':
      case '\\':
      case '/': out += e; break;
      default:
        if (Checked)
          return false;
        out += e;
        break;
      }
    }
  }

  bool hex4(std::uint32_t& v) {
    if constexpr (Checked) {
      if (i_ + 4 > s_.size())
        return false;
      for (std::size_t k = i_; k < i_ + 4; ++k)
        if (!std::isxdigit(static_cast<unsigned char>(s_[k])))
          return false;
    }
    std::from_chars(s_.data() + i_, s_.data() + i_ + 4, v, 16);
    i_ += 4;
    return true;
  }

  // The extent of a number in the JSON grammar from i_, or 0 when there is none.
  std::size_t number_grammar() const {
    std::size_t j = i_;
    auto digits = [&] {
      std::size_t from = j;
      while (j < s_.size() && is_digit(s_[j]))
        ++j;
      return j - from;
    };
    if (j < s_.size() && s_[j] == '-')
      ++j;
    if (j < s_.size() && s_[j] == '0')
      ++j;
    else if (j >= s_.size() || !is_digit(s_[j]) || digits() == 0)
      return 0;
    if (j < s_.size() && s_[j] == '.') {
      ++j;
      if (digits() == 0)
        return 0;
    }
    if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
      ++j;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-'))
        ++j;
      // Exponents that may not fit an int are left to the parser, which refuses them.
      if (std::size_t n = digits(); n == 0 || n > max_exponent_digits)
        return 0;
    }
    return j - i_;
  }

  bool number(Node& node) {
    std::size_t start = i_;
    std::size_t checked_length = 0;
    if constexpr (Checked) {
      checked_length = number_grammar();
      if (checked_length == 0 || checked_length > max_number)
        return false;
    }
    bool fractional = false;
    while (i_ < s_.size() &&
           (is_digit(s_[i_]) || s_[i_] == '-' || s_[i_] == '+' || s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) {
      fractional = fractional || s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E';
      ++i_;
    }
    // Characters of numbers after a number, as in 1.2.3 or 01.
    if (Checked && i_ - start != checked_length)
      return false;
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    node.text.assign(first, last);
    if (!fractional) {
      if (*first == '-') {
        if (std::from_chars(first, last, node.int_value).ec == std::errc{}) {
          node.kind = Node::Kind::Int;
          return true;
        }
      } else if (std::from_chars(first, last, node.uint_value).ec == std::errc{}) {
        if (node.uint_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          node.kind = Node::Kind::Int;
          node.int_value = static_cast<std::int64_t>(node.uint_value);
        } else {
          node.kind = Node::Kind::UInt;
        }
        return true;
      }
    }
    node.kind = Node::Kind::Float;
    if (std::from_chars(first, last, node.float_value).ec == std::errc::result_out_of_range) {
      // Too large for a double: no value can stand for it. Too small: it reads as zero.
      if (above_double_range(node.text)) {
        out_of_range_ = ReadError{true, {}, "number out of range", here()};
        return false;
      }
      node.float_value = *first == '-' ? -0.0 : 0.0;
    }
    return true;
  }

public:
  // The failure of a number too large for a double, when the walk stopped at one; its path is that
  // of the number.
  std::optional<ReadError>& out_of_range() { return out_of_range_; }

private:
  std::string_view s_;
  ElementCounts& counts_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  std::optional<ReadError> out_of_range_;
};

// `too_deep` names a text nested deeper than `max_depth`; nullptr keeps the parser's own words.
std::expected<Node, ReadError> parse_json_within(std::string_view text, std::size_t max_depth, const char* too_deep) {
  thread_local ElementCounts counts;
  // Most texts are well-formed JSON: one pass reads and checks them. The rest are judged by the
  // parser, whose diagnosis is the one reported. The pass takes no text deeper than 30 levels.
  if (max_depth >= 30) {
    Node node;
    Scanner<true> scanner(text, counts);
    if (scanner.document(node)) {
      counts.release_if_large();
      return node;
    }
    // Everything before the number was read and found sound: reading stops at it.
    if (scanner.out_of_range()) {
      counts.release_if_large();
      return std::unexpected(std::move(*scanner.out_of_range()));
    }
  }
  boost::json::parse_options options;
  options.max_depth = max_depth;
  boost::json::basic_parser<CheckOnly> parser(options);
  boost::system::error_code ec;
  std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (ec == boost::json::error::extra_data)
    ec = {};
  if (ec) {
    std::string message = ec.message();
    if (consumed == 0 && text.find_first_not_of(" \t\r\n") == std::string_view::npos)
      message = "EOF while parsing a value";
    else if (too_deep != nullptr && ec == boost::json::error::too_deep)
      message = too_deep;
    return std::unexpected(ReadError{true, {}, std::move(message), position_of(text, consumed + 1)});
  }
  std::size_t rest = text.find_first_not_of(" \t\r\n", consumed);
  if (rest != std::string_view::npos)
    return std::unexpected(ReadError{true, {}, "trailing characters", position_of(text, rest + 1)});
  Node node;
  Scanner<false> scanner(text, counts);
  scanner.document(node);
  counts.release_if_large();
  if (scanner.out_of_range())
    return std::unexpected(std::move(*scanner.out_of_range()));
  return node;
}

} // namespace

std::expected<Node, ReadError> parse_json(std::string_view text) {
  return parse_json_within(text, boost::json::parse_options{}.max_depth, nullptr);
}

std::expected<Node, ReadError> parse_json(std::string_view text, std::size_t max_depth) {
  return parse_json_within(text, max_depth, "recursion limit exceeded");
}

namespace {

// The position just past a text: its lines, and the characters of its last line.
Position text_position(std::string_view text) {
  const std::size_t line_start = text.rfind('\n') + 1; // 0 when there is no line break
  const auto line = text.substr(line_start);
  const auto characters = std::ranges::count_if(line, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  return {static_cast<std::uint32_t>(std::ranges::count(text, '\n') + 1), static_cast<std::uint32_t>(characters + 1)};
}

Position yaml_position(const YAML::Mark& mark) {
  return {static_cast<std::uint32_t>(mark.line + 1), static_cast<std::uint32_t>(mark.column + 1)};
}

bool is_yaml_null(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

// Whether the node that the properties (tags, anchors) at `at` belong to is written quoted or as a block
// scalar: yaml-cpp gives such a node's tag in place of the "!" that marks an untagged one.
bool quoted_after_properties(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    const char c = text[at];
    if (c == '!' || c == '&') {
      while (at < text.size() && text[at] != ' ' && text[at] != '\t' && text[at] != '\n' && text[at] != '\r')
        ++at;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++at;
    } else {
      return c == '"' || c == '\'' || c == '|' || c == '>';
    }
  }
  return false;
}

// yaml-cpp 0.7 takes the column of a tag that stands before a block scalar on its line, as a sequence's
// item or an explicit key's value ("- !t |", ": !t |"), for the indentation the block's content must
// go past: the content two columns in, where other readers and the writer of our messages put it,
// does not read. Such a tag is blanked out of the text before it is read, so that every position
// stays, and given back to the node that starts at its block's indicator.
struct BlockTag {
  std::size_t indicator; // the offset of the block's '|' or '>'
  std::string name;      // without its '!'
  Position at;           // where the tag stood
};

bool tag_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

// Whether the line from `at` on is a block scalar's header: '|' or '>', its indicators, then blanks and
// perhaps a comment.
bool block_header_at(std::string_view line, std::size_t at) {
  if (at >= line.size() || (line[at] != '|' && line[at] != '>'))
    return false;
  std::size_t i = at + 1;
  while (i < line.size() && (line[i] == '+' || line[i] == '-' || (line[i] >= '1' && line[i] <= '9')))
    ++i;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
    ++i;
  return i == line.size() || (line[i] == '#' && i > at + 1 && (line[i - 1] == ' ' || line[i - 1] == '\t'));
}

// Blanks out the tags of the text's block scalars that are sequence items or explicit keys' values,
// and says which they were, in the order of the text. The lines of a block scalar's content are
// passed over (those after its header that are empty or indented deeper than the header's line); a
// line taken for a header that is none is found out when no node starts at its indicator.
std::vector<BlockTag> blank_block_scalar_tags(std::string& text) {
  std::vector<BlockTag> found;
  std::optional<std::size_t> block_line_indent;
  std::size_t start = 0;
  for (std::uint32_t line_number = 1; start < text.size(); ++line_number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    const std::string_view line(text.data() + start, end - start);
    const std::size_t indent = line.find_first_not_of(' ');
    const bool blank =
        indent == std::string_view::npos || line.substr(indent).find_first_not_of(" \t\r") == std::string_view::npos;
    if (block_line_indent && (blank || indent > *block_line_indent)) {
      start = end + 1;
      continue;
    }
    block_line_indent.reset();
    if (!blank) {
      std::size_t i = indent;
      bool entry = false;
      while (i + 1 < line.size() && (line[i] == '-' || line[i] == '?' || line[i] == ':') && line[i + 1] == ' ') {
        entry = true;
        i = line.find_first_not_of(' ', i + 1);
        if (i == std::string_view::npos)
          i = line.size();
      }
      std::optional<std::pair<std::size_t, std::size_t>> tag;
      bool anchored = false;
      while (i < line.size() && (line[i] == '!' || line[i] == '&')) {
        std::size_t after = line.find(' ', i);
        if (after == std::string_view::npos)
          after = line.size();
        if (line[i] == '!')
          tag.emplace(i, after);
        else
          anchored = true;
        i = line.find_first_not_of(' ', after);
        if (i == std::string_view::npos)
          i = line.size();
      }
      if (block_header_at(line, i)) {
        block_line_indent = indent;
        const bool named = tag && tag->second > tag->first + 1 &&
                           std::all_of(line.begin() + static_cast<std::ptrdiff_t>(tag->first + 1),
                                       line.begin() + static_cast<std::ptrdiff_t>(tag->second), tag_name_char);
        if (entry && named && !anchored) {
          found.push_back(BlockTag{start + i, std::string(line.substr(tag->first + 1, tag->second - tag->first - 1)),
                                   Position{line_number, static_cast<std::uint32_t>(tag->first + 1)}});
          std::fill(text.begin() + static_cast<std::ptrdiff_t>(start + tag->first),
                    text.begin() + static_cast<std::ptrdiff_t>(start + tag->second), ' ');
        }
      } else {
        // Any other line that ends in a block scalar's header ("key: |") opens a block too.
        std::string_view rest = line.substr(0, line.find(" #"));
        const std::size_t last = rest.find_last_not_of(" \t\r");
        const std::size_t token = last == std::string_view::npos ? 0 : rest.find_last_of(' ', last) + 1;
        if (last != std::string_view::npos && block_header_at(rest, token))
          block_line_indent = indent;
      }
    }
    start = end + 1;
  }
  return found;
}

// What the conversion of a loaded document reads beside its nodes: the text it was loaded from, and
// the tags taken out of it, with those given back so far.
struct YamlSource {
  std::string_view text;
  const std::vector<BlockTag>* tags = nullptr;
  std::vector<bool> restored;
};

void yaml_scalar(const YAML::Node& in, Node& out, YamlSource& source) {
  out.text = in.Scalar();
  // A quoted scalar carries the tag "!": it is always a text. So is a tagged one written quoted or as a
  // block.
  const std::string& tag = in.Tag();
  if (tag == "!" || (tag != "?" && quoted_after_properties(source.text, static_cast<std::size_t>(in.Mark().pos)))) {
    out.kind = Node::Kind::String;
    return;
  }
  out.plain = true;
  const std::string& t = out.text;
  if (is_yaml_null(t)) {
    out.kind = Node::Kind::Null;
    return;
  }
  if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE") {
    out.kind = Node::Kind::Bool;
    out.boolean = t[0] == 't' || t[0] == 'T';
    return;
  }
  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (*first == '+')
    ++first;
  if (first != last) {
    if (auto r = std::from_chars(first, last, out.int_value); r.ec == std::errc{} && r.ptr == last) {
      out.kind = Node::Kind::Int;
      return;
    }
    if (auto r = std::from_chars(first, last, out.uint_value); r.ec == std::errc{} && r.ptr == last) {
      out.kind = Node::Kind::UInt;
      return;
    }
    if (auto r = std::from_chars(first, last, out.float_value); r.ec == std::errc{} && r.ptr == last) {
      out.kind = Node::Kind::Float;
      return;
    }
  }
  out.kind = Node::Kind::String;
}

// Aliases share nodes, so a small text can expand into a huge tree: the budget counts the nodes
// built and the depth reached, and running out ends the conversion.
struct YamlBudget {
  std::size_t nodes;
  std::size_t depth;
};
struct YamlBudgetExceeded {};

// The tag blanked out before the block scalar that starts where the node does, now given back.
const BlockTag* restored_tag(const YAML::Node& in, YamlSource& source) {
  if (source.tags == nullptr || !in.IsScalar())
    return nullptr;
  const auto pos = static_cast<std::size_t>(in.Mark().pos);
  const auto found = std::lower_bound(source.tags->begin(), source.tags->end(), pos,
                                      [](const BlockTag& tag, std::size_t at) { return tag.indicator < at; });
  if (found == source.tags->end() || found->indicator != pos)
    return nullptr;
  source.restored[static_cast<std::size_t>(found - source.tags->begin())] = true;
  return &*found;
}

Node from_yaml(const YAML::Node& in, YamlBudget& budget, std::size_t depth, YamlSource& source) {
  if (budget.nodes == 0 || depth > budget.depth)
    throw YamlBudgetExceeded{};
  --budget.nodes;
  Node out;
  out.pos = yaml_position(in.Mark());
  if (const std::string& tag = in.Tag(); tag.size() > 1 && tag[0] == '!')
    out.tag = tag.substr(1);
  if (const BlockTag* tag = restored_tag(in, source)) {
    out.tag = tag->name;
    out.pos = tag->at;
  }
  out.end = out.pos;
  switch (in.Type()) {
  case YAML::NodeType::Undefined:
  case YAML::NodeType::Null: out.kind = Node::Kind::Null; break;
  case YAML::NodeType::Scalar: yaml_scalar(in, out, source); break;
  case YAML::NodeType::Sequence:
    out.kind = Node::Kind::Array;
    for (const auto& item : in)
      out.items.push_back(from_yaml(item, budget, depth + 1, source));
    break;
  case YAML::NodeType::Map:
    out.kind = Node::Kind::Object;
    for (const auto& entry : in) {
      out.keys.push_back(entry.first.IsScalar() ? entry.first.Scalar() : std::string());
      // A key keeps no tag, but where it stood.
      const BlockTag* key_tag = restored_tag(entry.first, source);
      out.key_positions.push_back(key_tag != nullptr ? key_tag->at : yaml_position(entry.first.Mark()));
      out.items.push_back(from_yaml(entry.second, budget, depth + 1, source));
    }
    break;
  }
  return out;
}

// The one document of the text, read by yaml-cpp; `tags` were blanked out of it.
std::expected<Node, ReadError> load_yaml(const std::string& text, const YamlLimits& limits,
                                         const std::vector<BlockTag>* tags) {
  std::size_t documents = 0;
  try {
    documents = yaml_document_count(text, 2);
  } catch (const YAML::Exception& e) {
    return std::unexpected(ReadError{true, {}, e.msg, yaml_position(e.mark)});
  }
  if (documents > 1)
    return std::unexpected(
        ReadError{true, {}, "deserializing from YAML containing more than one document is not supported", {}, false});
  YamlBudget budget{limits.max_nodes, limits.max_depth};
  YamlSource source{text, tags, std::vector<bool>(tags != nullptr ? tags->size() : 0)};
  try {
    YAML::Node doc = documents == 0 ? YAML::Node() : YAML::Load(text);
    Node node = from_yaml(doc, budget, 0, source);
    if (std::ranges::find(source.restored, false) != source.restored.end())
      return std::unexpected(ReadError{true, {}, "a tag blanked out was none", {}, false});
    // An empty document, or one holding only an empty scalar, is an empty mapping.
    if (node.kind == Node::Kind::Null && node.text.empty()) {
      node.kind = Node::Kind::Object;
      node.plain = false;
    }
    return node;
  } catch (const YAML::Exception& e) {
    return std::unexpected(ReadError{true, {}, e.msg, yaml_position(e.mark)});
  } catch (const YamlBudgetExceeded&) {
    return std::unexpected(ReadError{false, {}, yaml_limits_exceeded(limits), {}, false});
  }
}

} // namespace

std::expected<Node, ReadError> parse_yaml(std::string_view text) { return parse_yaml(text, default_yaml_limits); }

std::string yaml_limits_exceeded(const YamlLimits& limits) {
  return fmt::format("the document expands beyond {} nodes or a depth of {}", limits.max_nodes, limits.max_depth);
}

std::expected<Node, ReadError> parse_yaml(std::string_view text, const YamlLimits& limits) {
  // A YAML stream is Unicode text: the reader would take some ill-formed bytes for U+FFFD and keep
  // others as they are, so that a text read from such a document could not be written again.
  if (const std::size_t valid = valid_utf8_length(text); valid != text.size())
    return std::unexpected(ReadError{true, {}, "invalid UTF-8", text_position(text.substr(0, valid))});
  // With the tags of its block scalars blanked out, when it has some, and if that does not read, as it
  // was written.
  std::string blanked(text);
  const std::vector<BlockTag> tags = blank_block_scalar_tags(blanked);
  if (!tags.empty())
    if (auto node = load_yaml(blanked, limits, &tags))
      return node;
  return load_yaml(std::string(text), limits, nullptr);
}

namespace {

// Whether a plain YAML scalar with this text would read back as something other than this text.
bool needs_quotes(const std::string& text) {
  Node probe;
  YAML::Node scalar(text);
  YamlSource no_source;
  yaml_scalar(scalar, probe, no_source);
  return probe.kind != Node::Kind::String;
}

void emit(YAML::Emitter& out, const boost::json::value& value) {
  switch (value.kind()) {
  case boost::json::kind::null: out << YAML::Null; break;
  case boost::json::kind::bool_: out << (value.get_bool() ? "true" : "false"); break;
  case boost::json::kind::int64: out << value.get_int64(); break;
  case boost::json::kind::uint64: out << value.get_uint64(); break;
  case boost::json::kind::double_: out << value.get_double(); break;
  case boost::json::kind::string: {
    std::string text(value.get_string());
    if (needs_quotes(text))
      out << YAML::DoubleQuoted;
    out << text;
    break;
  }
  case boost::json::kind::array:
    out << YAML::BeginSeq;
    for (const auto& item : value.get_array())
      emit(out, item);
    out << YAML::EndSeq;
    break;
  case boost::json::kind::object:
    out << YAML::BeginMap;
    for (const auto& entry : value.get_object()) {
      out << YAML::Key << std::string(entry.key());
      out << YAML::Value;
      emit(out, entry.value());
    }
    out << YAML::EndMap;
    break;
  }
}

} // namespace

std::string to_yaml_text(const boost::json::value& value) {
  YAML::Emitter out;
  emit(out, value);
  return std::string(out.c_str()) + "\n";
}

} // namespace qx::objects::dxo
