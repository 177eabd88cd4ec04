// JSON texts are checked by Boost.JSON's parser first, so that syntax failures get its diagnosis;
// a second, simple pass over the now well-formed text builds the tree with positions, which the
// parser's DOM does not keep (nor does it keep duplicate keys, which bodies must refuse).

#include "qx/objects/dxo/tree.hpp"

#include <charconv>
#include <cmath>
#include <limits>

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

// Walks a text that the parser accepted; it therefore checks nothing.
class Scanner {
public:
  explicit Scanner(std::string_view text) : s_(text) {}

  Node value() {
    blanks();
    Node node;
    char c = s_[i_];
    if (c == '{') {
      node.kind = Node::Kind::Object;
      ++i_;
      node.pos = here();
      blanks();
      if (s_[i_] == '}') {
        ++i_;
      } else {
        for (;;) {
          blanks();
          node.keys.push_back(string());
          node.key_positions.push_back(here());
          blanks();
          ++i_; // ':'
          node.items.push_back(value());
          blanks();
          if (s_[i_++] == '}')
            break;
        }
      }
      node.end = here();
    } else if (c == '[') {
      node.kind = Node::Kind::Array;
      ++i_;
      node.pos = here();
      blanks();
      if (s_[i_] == ']') {
        ++i_;
      } else {
        for (;;) {
          node.items.push_back(value());
          blanks();
          if (s_[i_++] == ']')
            break;
        }
      }
      node.end = here();
    } else if (c == '"') {
      node.kind = Node::Kind::String;
      node.text = string();
      node.pos = here();
    } else if (c == 't' || c == 'f') {
      node.kind = Node::Kind::Bool;
      node.boolean = c == 't';
      i_ += node.boolean ? 4 : 5;
      node.pos = here();
    } else if (c == 'n') {
      i_ += 4;
      node.pos = here();
    } else {
      number(node);
      node.pos = here();
    }
    return node;
  }

  void blanks() {
    while (i_ < s_.size() && is_blank(s_[i_])) {
      if (s_[i_] == '\n') {
        line_++;
        line_start_ = i_ + 1;
      }
      ++i_;
    }
  }

private:
  Position here() const { return {line_, static_cast<std::uint32_t>(i_ - line_start_)}; }

  std::string string() {
    ++i_; // opening quote
    std::string out;
    for (;;) {
      std::size_t run = i_;
      while (s_[i_] != '"' && s_[i_] != '\\')
        ++i_;
      out.append(s_.substr(run, i_ - run));
      if (s_[i_] == '"') {
        ++i_;
        return out;
      }
      char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t cp = hex4();
        if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
          i_ += 2;
          std::uint32_t low = hex4();
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: out += e; break; // '"', '\\', '/'
      }
    }
  }

  std::uint32_t hex4() {
    std::uint32_t v = 0;
    std::from_chars(s_.data() + i_, s_.data() + i_ + 4, v, 16);
    i_ += 4;
    return v;
  }

  void number(Node& node) {
    std::size_t start = i_;
    bool fractional = false;
    while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-' || s_[i_] == '+' ||
                              s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) {
      fractional = fractional || s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E';
      ++i_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    node.text.assign(first, last);
    if (!fractional) {
      if (*first == '-') {
        if (std::from_chars(first, last, node.int_value).ec == std::errc{}) {
          node.kind = Node::Kind::Int;
          return;
        }
      } else if (std::from_chars(first, last, node.uint_value).ec == std::errc{}) {
        if (node.uint_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          node.kind = Node::Kind::Int;
          node.int_value = static_cast<std::int64_t>(node.uint_value);
        } else {
          node.kind = Node::Kind::UInt;
        }
        return;
      }
    }
    node.kind = Node::Kind::Float;
    std::from_chars(first, last, node.float_value);
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
};

} // namespace

std::expected<Node, ReadError> parse_json(std::string_view text) {
  boost::json::basic_parser<CheckOnly> parser(boost::json::parse_options{});
  boost::system::error_code ec;
  std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (ec == boost::json::error::extra_data)
    ec = {};
  if (ec) {
    std::string message = consumed == 0 && text.find_first_not_of(" \t\r\n") == std::string_view::npos
                              ? "EOF while parsing a value"
                              : ec.message();
    return std::unexpected(ReadError{true, {}, std::move(message), position_of(text, consumed + 1)});
  }
  std::size_t rest = text.find_first_not_of(" \t\r\n", consumed);
  if (rest != std::string_view::npos)
    return std::unexpected(ReadError{true, {}, "trailing characters", position_of(text, rest + 1)});
  Scanner scanner(text);
  return scanner.value();
}

namespace {

Position yaml_position(const YAML::Mark& mark) {
  return {static_cast<std::uint32_t>(mark.line + 1), static_cast<std::uint32_t>(mark.column + 1)};
}

bool is_yaml_null(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

void yaml_scalar(const YAML::Node& in, Node& out) {
  out.text = in.Scalar();
  // A quoted scalar carries the tag "!": it is always a text.
  if (in.Tag() == "!") {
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

Node from_yaml(const YAML::Node& in) {
  Node out;
  out.pos = yaml_position(in.Mark());
  out.end = out.pos;
  if (const std::string& tag = in.Tag(); tag.size() > 1 && tag[0] == '!')
    out.tag = tag.substr(1);
  switch (in.Type()) {
  case YAML::NodeType::Undefined:
  case YAML::NodeType::Null: out.kind = Node::Kind::Null; break;
  case YAML::NodeType::Scalar: yaml_scalar(in, out); break;
  case YAML::NodeType::Sequence:
    out.kind = Node::Kind::Array;
    for (const auto& item : in)
      out.items.push_back(from_yaml(item));
    break;
  case YAML::NodeType::Map:
    out.kind = Node::Kind::Object;
    for (const auto& entry : in) {
      out.keys.push_back(entry.first.IsScalar() ? entry.first.Scalar() : std::string());
      out.key_positions.push_back(yaml_position(entry.first.Mark()));
      out.items.push_back(from_yaml(entry.second));
    }
    break;
  }
  return out;
}

} // namespace

std::expected<Node, ReadError> parse_yaml(std::string_view text) {
  try {
    std::vector<YAML::Node> docs = YAML::LoadAll(std::string(text));
    if (docs.size() > 1)
      return std::unexpected(
          ReadError{true, {}, "deserializing from YAML containing more than one document is not supported", {}, false});
    YAML::Node doc = docs.empty() ? YAML::Node() : docs.front();
    Node node = from_yaml(doc);
    // An empty document, or one holding only an empty scalar, is an empty mapping.
    if (node.kind == Node::Kind::Null && node.text.empty()) {
      node.kind = Node::Kind::Object;
      node.plain = false;
    }
    return node;
  } catch (const YAML::Exception& e) {
    return std::unexpected(ReadError{true, {}, e.msg, yaml_position(e.mark)});
  }
}

namespace {

// Whether a plain YAML scalar with this text would read back as something other than this text.
bool needs_quotes(const std::string& text) {
  Node probe;
  YAML::Node scalar(text);
  yaml_scalar(scalar, probe);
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
