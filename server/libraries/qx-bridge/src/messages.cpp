// The YAML form of worker request messages, written for the supervisor and read back from the queue.

#include "qx/bridge/messages.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace qx::bridge {

namespace {

constexpr std::array<std::string_view, 3> class_texts{"init", "regular", "ephemeral"};
constexpr std::array<std::string_view, 3> class_logs{"Init", "Regular", "Ephemeral"};
constexpr std::array<std::string_view, 3> action_texts{"start", "stop", "notify"};

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_authorization(std::string_view name) { return lower(name) == "authorization"; }

// Whether a plain scalar with this text could read back as null, a boolean or a number, by the YAML
// 1.1 rules of the supervisor's reader or the 1.2 core rules.
bool reads_as_other_kind(std::string_view text) {
  if (text.empty())
    return true;
  static const std::set<std::string, std::less<>> words{
      "~",     "null",  "Null",  "NULL",  "true",  "True", "TRUE", "false", "False", "FALSE",
      "yes",   "Yes",   "YES",   "no",    "No",    "NO",   "on",   "On",    "ON",    "off",
      "Off",   "OFF",   "y",     "Y",     "n",     "N",    ".inf", ".Inf",  ".INF",  "-.inf",
      "-.Inf", "-.INF", "+.inf", "+.Inf", "+.INF", ".nan", ".NaN", ".NAN",  "<<",    "="};
  if (words.contains(text))
    return true;
  // Anything that starts like a number (signed, dotted, hex, octal, sexagesimal, with underscores) is
  // quoted: a text that only looks like one costs two quote characters.
  std::size_t i = text[0] == '+' || text[0] == '-' ? 1 : 0;
  if (i < text.size() && text[i] == '.')
    ++i;
  if (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
    return true;
  // Our own reader also takes for a number what the standard number reader reads whole: "inf",
  // "Infinity" and "nan" in any case, signed or not.
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  const char* last = text.data() + text.size();
  double number = 0;
  return first != last && std::from_chars(first, last, number).ptr == last;
}

// Whether the emitter would write the text plain, known without asking it: its own test matches every
// character against a union of patterns, and took nine tenths of the time of writing a function's
// start message (0.5 ms for 3.6 KB, on the request tick's path to the queue). Only texts that no rule
// of plain scalars can touch pass: letters, digits, "-_./:=+~@%" and single inner spaces, starting
// with a letter, a digit, '_', '/' or '.', without a ':' before a space or at the end, and short
// enough to stay a simple key. Every other text is left to the emitter.
bool plain_for_certain(std::string_view text) {
  constexpr std::size_t simple_key_most = 1024;
  if (text.empty() || text.size() > simple_key_most)
    return false;
  auto alphanumeric = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  const char first = text.front();
  if (!alphanumeric(first) && first != '_' && first != '/' && first != '.')
    return false;
  // Neither ends the text, so that a ':' or a space below always has a next character.
  if (text.back() == ' ' || text.back() == ':')
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (alphanumeric(c))
      continue;
    switch (c) {
    case '-':
    case '_':
    case '.':
    case '/':
    case '=':
    case '+':
    case '~':
    case '@':
    case '%': continue;
    case ':':
      if (text[i + 1] == ' ')
        return false;
      continue;
    case ' ':
      if (text[i + 1] == ' ')
        return false;
      continue;
    default: return false;
    }
  }
  return true;
}

// A scalar written as it stands: the emitter places it (indentation, key and value marks) as any
// other, and copies its text.
struct PlainText {
  std::string_view text;
  friend std::ostream& operator<<(std::ostream& out, const PlainText& plain) {
    return out.write(plain.text.data(), static_cast<std::streamsize>(plain.text.size()));
  }
};

// A text of the message's own that is a plain scalar as it stands (its keys, its words).
void emit_plain(YAML::Emitter& out, std::string_view text) { out.WriteIntegralType(PlainText{text}); }

// A key of the message's own, then the place of its value.
void emit_key(YAML::Emitter& out, std::string_view key) {
  out << YAML::Key;
  emit_plain(out, key);
  out << YAML::Value;
}

// How far the emitter indents a block's content past its collection: an indentation indicator says
// the same number.
constexpr int block_indent = 2;

// The message's writer: the emitter, and the indicators of the literal blocks it wrote, which the
// emitter cannot write itself (their places in its text, and the indicators: the indentation, then
// '-' strips the final line break, '+' keeps every one).
struct Writer {
  Writer() { out.SetIndent(block_indent); }

  YAML::Emitter out;
  std::vector<std::pair<std::size_t, std::string>> indicators;
  // Whether an explicit key was written: the emitter keeps that form for the keys after it, even those
  // of the maps around it, unless each says it is a simple one.
  bool explicit_keys = false;

  // The emitter's text with the indicators in place.
  std::string text() const {
    std::string written(out.c_str(), out.size());
    for (auto at = indicators.rbegin(); at != indicators.rend(); ++at)
      written.insert(at->first + 1, at->second);
    return written;
  }
};

// Whether a literal block reads back as its text without an indentation indicator: its first line
// that holds anything must not begin with a space (the reader would take it for indentation), and a
// text of line breaks alone has no such line to tell the indentation by.
bool literal_as_it_stands(std::string_view text) {
  const std::size_t first = text.find_first_not_of('\n');
  return first != std::string_view::npos && text[first] != ' ';
}

// A text with a line break in the literal block style. The emitter ends the block with a line break of
// its own and clips: a text without a final line break is stripped ("|-"), one with several keeps them
// ("|+"), one fewer given to the emitter, and so does a text of line breaks alone, as that many empty
// lines ("|2+"). A text whose first line that holds anything begins with a space says how far its
// content is indented ("|2").
void emit_literal(Writer& w, const std::string& text) {
  std::size_t breaks = 0;
  while (breaks < text.size() && text[text.size() - 1 - breaks] == '\n')
    ++breaks;
  const bool only_breaks = breaks == text.size();
  const std::size_t before = w.out.size();
  if (breaks <= 1 && !only_breaks)
    w.out << YAML::Literal << text;
  else
    w.out << YAML::Literal << text.substr(0, text.size() - 1);
  std::string indicator = literal_as_it_stands(text) ? "" : std::to_string(block_indent);
  if (only_breaks)
    indicator += '+';
  else if (breaks != 1)
    indicator += breaks == 0 ? '-' : '+';
  if (indicator.empty())
    return;
  const std::string_view written(w.out.c_str(), w.out.size());
  const std::size_t bar = written.find('|', before);
  if (bar != std::string_view::npos)
    w.indicators.emplace_back(bar, std::move(indicator));
}

// How a text is written: quoted where it must be, a literal block where it has line breaks, plain
// where it can be, and otherwise as the emitter chooses.
enum class TextForm { double_quoted, literal, single_quoted, plain, emitters };

TextForm text_form(const std::string& text) {
  const bool has_break = text.find('\n') != std::string::npos;
  // Control characters other than tab and line feed cannot stand in YAML as they are (a NUL ends the
  // reader's input): only the double-quoted form escapes them.
  const bool has_control = std::ranges::any_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t' && c != '\n') || u == 0x7f;
  });
  if (has_control)
    return TextForm::double_quoted;
  if (has_break)
    return TextForm::literal;
  if (reads_as_other_kind(text))
    return TextForm::single_quoted;
  if (plain_for_certain(text))
    return TextForm::plain;
  return TextForm::emitters;
}

// A text on one line, in its form.
void emit_line(YAML::Emitter& out, const std::string& text, TextForm form) {
  switch (form) {
  case TextForm::double_quoted: out << YAML::DoubleQuoted << text; break;
  case TextForm::single_quoted: out << YAML::SingleQuoted << text; break;
  case TextForm::plain: emit_plain(out, text); break;
  case TextForm::literal:
  case TextForm::emitters: out << text; break;
  }
}

void emit_text(Writer& w, const std::string& text) {
  const TextForm form = text_form(text);
  if (form == TextForm::literal)
    emit_literal(w, text);
  else
    emit_line(w.out, text, form);
}

// Both readers take a key written on its own line ("key: value") only within 1024 characters (the
// supervisor's reader counts characters, ours bytes): a longer one is written as an explicit key
// ("? key", then ": value"). A text of 255 bytes is written within 1022 however it is escaped, and a
// key with a line break is written explicitly by the emitter itself; any other is measured.
bool explicit_key(const std::string& key) {
  constexpr std::size_t simple_key_most = 1024;
  if (key.size() <= 255)
    return false;
  const TextForm form = text_form(key);
  if (form == TextForm::literal)
    return false;
  YAML::Emitter scratch;
  scratch << YAML::BeginMap << YAML::Key;
  emit_line(scratch, key, form);
  return scratch.size() > simple_key_most;
}

// One of the message's own keys, after a long key of the context or a header's name as before it.
void emit_key(Writer& w, std::string_view key) {
  if (w.explicit_keys)
    w.out << YAML::Auto;
  emit_key(w.out, key);
}

// An entry of a map from outside (a context's, the callback's headers): its key, then the value that
// `emit_value` writes.
template <class EmitValue> void emit_entry(Writer& w, const std::string& key, EmitValue&& emit_value) {
  if (explicit_key(key)) {
    w.out << YAML::LongKey;
    w.explicit_keys = true;
  } else if (w.explicit_keys) {
    w.out << YAML::Auto;
  }
  w.out << YAML::Key;
  emit_text(w, key);
  w.out << YAML::Value;
  emit_value();
}

void emit_node(Writer& w, const dxo::Node& node) {
  YAML::Emitter& out = w.out;
  if (!node.tag.empty())
    out << YAML::LocalTag(node.tag);
  using K = dxo::Node::Kind;
  switch (node.kind) {
  case K::Null: out << YAML::Null; break;
  case K::Bool: emit_plain(out, node.boolean ? "true" : "false"); break;
  case K::Int: out << static_cast<long long>(node.int_value); break;
  case K::UInt: out << static_cast<unsigned long long>(node.uint_value); break;
  case K::Float: out << node.float_value; break;
  case K::String: emit_text(w, node.text); break;
  case K::Array:
    if (node.items.empty())
      out << YAML::Flow;
    out << YAML::BeginSeq;
    for (const dxo::Node& item : node.items)
      emit_node(w, item);
    out << YAML::EndSeq;
    break;
  case K::Object:
    if (node.items.empty())
      out << YAML::Flow;
    out << YAML::BeginMap;
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      emit_entry(w, node.keys[i], [&] { emit_node(w, node.items[i]); });
    }
    out << YAML::EndMap;
    break;
  }
}

void emit_callback(Writer& w, const Callback& callback, bool redact) {
  YAML::Emitter& out = w.out;
  out << YAML::LocalTag("Http") << YAML::BeginMap;
  emit_key(w, "url");
  emit_text(w, std::string(callback.url.buffer()));
  emit_key(w, "method");
  emit_text(w, callback.method.name());
  emit_key(w, "headers");
  if (callback.headers.empty())
    out << YAML::Flow;
  out << YAML::BeginMap;
  for (const auto& [name, value] : callback.headers) {
    emit_entry(w, name, [&] { emit_text(w, redact && is_authorization(name) ? std::string("***") : value); });
  }
  out << YAML::EndMap;
  emit_key(w, "body");
  emit_plain(out, callback.body ? "true" : "false");
  out << YAML::EndMap;
}

std::string message_yaml(const RequestMessagePayload& message, bool redact) {
  Writer w;
  YAML::Emitter& out = w.out;
  out << YAML::BeginMap;
  emit_key(w, "class");
  emit_plain(out, worker_class_text(message.klass));
  emit_key(w, "worker");
  emit_text(w, message.worker);
  emit_key(w, "worker_id");
  emit_text(w, message.worker_id);
  emit_key(w, "action");
  emit_plain(out, message_action_text(message.action));
  emit_key(w, "arguments");
  if (message.arguments.empty())
    out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const std::string& argument : message.arguments)
    emit_text(w, argument);
  out << YAML::EndSeq;
  if (message.callback) {
    emit_key(w, "callback");
    emit_callback(w, *message.callback, redact);
  }
  if (message.context) {
    emit_key(w, "context");
    emit_node(w, *message.context);
  }
  out << YAML::EndMap;
  if (!out.good())
    throw std::runtime_error(out.GetLastError());
  return w.text() + "\n";
}

// --- Reading --------------------------------------------------------------------------------------

std::string at(const dxo::Node& node) { return fmt::format(" at line {} column {}", node.pos.line, node.pos.column); }

std::unexpected<MessageReadError> read_fault(const dxo::Node& node, std::string_view key, std::string_view what) {
  return std::unexpected(
      MessageReadError{fmt::format("{}{}{}", key.empty() ? "" : std::string(key) + ": ", what, at(node))});
}

std::expected<std::string, MessageReadError> read_text(const dxo::Node& node, std::string_view key) {
  if (node.kind != dxo::Node::Kind::String)
    return read_fault(node, key, fmt::format("invalid type: {}, expected a string", dxo::found_text(node)));
  return node.text;
}

template <class E, std::size_t N>
std::expected<E, MessageReadError> read_word(const dxo::Node& node, std::string_view key,
                                             const std::array<std::string_view, N>& words) {
  auto text = read_text(node, key);
  if (!text)
    return std::unexpected(text.error());
  for (std::size_t i = 0; i < N; ++i)
    if (*text == words[i])
      return static_cast<E>(i);
  std::string expected;
  for (std::size_t i = 0; i < N; ++i)
    expected += fmt::format("{}`{}`", i == 0 ? "" : i + 1 == N ? " or " : ", ", words[i]);
  return read_fault(node, key, fmt::format("unknown variant `{}`, expected one of {}", *text, expected));
}

std::expected<Callback, MessageReadError> read_callback(const dxo::Node& node) {
  if (node.tag != "Http")
    return read_fault(node, "callback",
                      node.tag.empty() ? std::string("expected the variant tag !Http")
                                       : fmt::format("unknown variant `{}`, expected `Http`", node.tag));
  if (node.kind != dxo::Node::Kind::Object)
    return read_fault(node, "callback",
                      fmt::format("invalid type: {}, expected struct HttpRequest", dxo::found_text(node)));
  Callback out;
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < node.keys.size(); ++i) {
    const std::string& key = node.keys[i];
    const dxo::Node& value = node.items[i];
    if (key != "url" && key != "method" && key != "headers" && key != "body")
      continue;
    if (!seen.insert(key).second)
      return read_fault(value, "callback", fmt::format("duplicate field `{}`", key));
    if (key == "url") {
      auto text = read_text(value, "callback.url");
      if (!text)
        return std::unexpected(text.error());
      auto url = boost::urls::parse_absolute_uri(*text);
      if (!url)
        return read_fault(value, "callback.url", url.error().message());
      out.url = boost::urls::url(*url);
    } else if (key == "method") {
      auto text = read_text(value, "callback.method");
      if (!text)
        return std::unexpected(text.error());
      auto method = common::HttpMethod::from_name(*text);
      if (!method)
        return read_fault(value, "callback.method", "invalid HTTP method");
      out.method = *method;
    } else if (key == "headers") {
      if (value.kind != dxo::Node::Kind::Object)
        return read_fault(value, "callback.headers",
                          fmt::format("invalid type: {}, expected a map", dxo::found_text(value)));
      for (std::size_t h = 0; h < value.keys.size(); ++h) {
        auto header = read_text(value.items[h], "callback.headers");
        if (!header)
          return std::unexpected(header.error());
        out.headers[value.keys[h]] = std::move(*header);
      }
    } else {
      if (value.kind != dxo::Node::Kind::Bool)
        return read_fault(value, "callback.body",
                          fmt::format("invalid type: {}, expected a boolean", dxo::found_text(value)));
      out.body = value.boolean;
    }
  }
  for (std::string_view required : {"url", "method", "headers", "body"})
    if (!seen.contains(required))
      return read_fault(node, "callback", fmt::format("missing field `{}`", required));
  return out;
}

template <class... F> struct overloaded : F... { using F::operator()...; };

std::string callback_debug(const Callback& callback) {
  std::vector<std::pair<std::string, std::string>> headers(callback.headers.begin(), callback.headers.end());
  std::ranges::sort(headers);
  std::string shown;
  for (const auto& [name, value] : headers)
    shown += fmt::format("{}{:?}: {:?}", shown.empty() ? "" : ", ", name, is_authorization(name) ? "***" : value);
  return fmt::format("Http(HttpRequest {{ url: {:?}, method: {}, headers: {{{}}}, body: {} }})",
                     std::string(callback.url.buffer()), callback.method.name(), shown, callback.body);
}

std::string_view kind_debug(WorkerKind kind) {
  switch (kind) {
  case WorkerKind::Function: return "Function";
  case WorkerKind::CronTrigger: return "CronTrigger";
  case WorkerKind::StageTrigger: return "StageTrigger";
  }
  return "Function";
}

std::string optional_debug(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({:?})", *value) : std::string("None");
}

std::string start_debug(const FunctionStartRequest& r) {
  return fmt::format("Start(FunctionStartRequest {{ worker: {}, worker_id: {:?}, decorator: {}, resolver: {}, "
                     "responder: {}, project_id: {}, project: {:?}, collection_id: {}, collection: {:?}, "
                     "connection_id: {}, connection: {:?}, function_id: {}, function: {:?} }})",
                     kind_debug(r.worker), r.worker_id, objects::debug_name(r.decorator), callback_debug(r.resolver),
                     callback_debug(r.responder), r.project_id.to_text(), r.project, r.collection_id.to_text(),
                     r.collection, r.connection_id ? "Some(" + r.connection_id->to_text() + ")" : std::string("None"),
                     r.connection, r.function_id.to_text(), r.function);
}

std::string start_debug(const StageTriggerStartRequest& r) {
  return fmt::format("Start(StageTriggerStartRequest {{ worker: {}, worker_id: {:?}, decorator: {}, resolver: {}, "
                     "trigger: {}, responder: {}, project_id: {}, project: {:?}, collection_id: {}, collection: {:?}, "
                     "connection_id: {}, connection: {:?}, function_version_id: {}, function: {:?} }})",
                     kind_debug(r.worker), r.worker_id, objects::debug_name(r.decorator), callback_debug(r.resolver),
                     callback_debug(r.trigger), callback_debug(r.responder), r.project_id.to_text(), r.project,
                     r.collection_id.to_text(), r.collection,
                     r.connection_id ? "Some(" + r.connection_id->to_text() + ")" : std::string("None"), r.connection,
                     r.function_version_id.text(), r.function);
}

std::string start_debug(const CronStartRequest& r) {
  return fmt::format("Start(CronStartRequest {{ worker: {}, worker_id: {:?}, resolver: {}, trigger: {}, responder: {}, "
                     "project_id: {}, project: {:?}, collection_id: {}, collection: {:?}, connection_id: {}, "
                     "connection: {:?}, function_version_id: {}, function: {:?}, schedule: {:?} }})",
                     kind_debug(r.worker), r.worker_id, callback_debug(r.resolver), callback_debug(r.trigger),
                     callback_debug(r.responder), r.project_id.to_text(), r.project, r.collection_id.to_text(),
                     r.collection, r.connection_id ? "Some(" + r.connection_id->to_text() + ")" : std::string("None"),
                     r.connection, r.function_version_id.text(), r.function, r.schedule);
}

std::string stop_debug(const StopRequest& r, std::string_view record) {
  return fmt::format("Stop({} {{ worker: {}, worker_id: {:?} }})", record, kind_debug(r.worker), r.worker_id);
}

} // namespace

std::string_view worker_class_text(WorkerClass value) { return class_texts[static_cast<std::size_t>(value)]; }
std::string_view worker_class_log(WorkerClass value) { return class_logs[static_cast<std::size_t>(value)]; }

std::string_view message_action_text(MessageAction value) { return action_texts[static_cast<std::size_t>(value)]; }

std::string request_message_yaml(const RequestMessagePayload& message) { return message_yaml(message, false); }
std::string request_message_yaml_redacted(const RequestMessagePayload& message) { return message_yaml(message, true); }

std::expected<RequestMessagePayload, MessageReadError> read_request_message(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return std::unexpected(MessageReadError{"EOF while parsing a value"});
  auto parsed = dxo::parse_yaml(text, dxo::YamlLimits{100000, 128});
  if (!parsed)
    return std::unexpected(MessageReadError{parsed.error().detail()});
  const dxo::Node& root = *parsed;
  if (root.kind != dxo::Node::Kind::Object)
    return read_fault(root, "",
                      fmt::format("invalid type: {}, expected struct RequestMessagePayload", dxo::found_text(root)));
  RequestMessagePayload out;
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < root.keys.size(); ++i) {
    const std::string& key = root.keys[i];
    const dxo::Node& value = root.items[i];
    static const std::set<std::string, std::less<>> fields{"class",     "worker",   "worker_id", "action",
                                                           "arguments", "callback", "context"};
    if (!fields.contains(key))
      continue;
    if (!seen.insert(key).second)
      return read_fault(value, "", fmt::format("duplicate field `{}`", key));
    if (key == "class") {
      auto klass = read_word<WorkerClass>(value, key, class_texts);
      if (!klass)
        return std::unexpected(klass.error());
      out.klass = *klass;
    } else if (key == "worker" || key == "worker_id") {
      auto field = read_text(value, key);
      if (!field)
        return std::unexpected(field.error());
      (key == "worker" ? out.worker : out.worker_id) = std::move(*field);
    } else if (key == "action") {
      auto action = read_word<MessageAction>(value, key, action_texts);
      if (!action)
        return std::unexpected(action.error());
      out.action = *action;
    } else if (key == "arguments") {
      if (value.kind != dxo::Node::Kind::Array)
        return read_fault(value, key, fmt::format("invalid type: {}, expected a sequence", dxo::found_text(value)));
      for (const dxo::Node& item : value.items) {
        auto argument = read_text(item, key);
        if (!argument)
          return std::unexpected(argument.error());
        out.arguments.push_back(std::move(*argument));
      }
    } else if (key == "callback") {
      if (value.is_null() && value.tag.empty())
        continue;
      auto callback = read_callback(value);
      if (!callback)
        return std::unexpected(callback.error());
      out.callback = std::move(*callback);
    } else if (!(value.is_null() && value.tag.empty())) {
      out.context = value;
    }
  }
  for (std::string_view required : {"worker", "worker_id", "action", "arguments"})
    if (!seen.contains(required))
      return read_fault(root, "", fmt::format("missing field `{}`", required));
  return out;
}

std::string message_debug(const OrchestratorMessage& message) {
  return std::visit(
      overloaded{
          [](const OrchestratorRequestMessagePayload& m) {
            const RequestMessagePayload& p = m.payload;
            std::string arguments;
            for (const std::string& argument : p.arguments)
              arguments += fmt::format("{}{:?}", arguments.empty() ? "" : ", ", argument);
            return fmt::format("OrchestratorRequestMessagePayload(RequestMessagePayload {{ class: {}, worker: {:?}, "
                               "worker_id: {:?}, action: {}, arguments: [{}], callback: {}, context: {} }})",
                               worker_class_log(p.klass), p.worker, p.worker_id, message_action_text(p.action),
                               arguments, p.callback ? "Some(" + callback_debug(*p.callback) + ")" : "None",
                               p.context ? "Some(..)" : "None");
          },
          [](const OrchestratorResponseMessagePayload& m) {
            return fmt::format("OrchestratorResponseMessagePayload(ResponseMessagePayload {{ action: {}, status: {}, "
                               "error_message: {}, exit_status: {} }})",
                               message_action_text(m.payload.action), objects::code(m.payload.status),
                               optional_debug(m.payload.error_message), m.payload.exit_status);
          },
          [](const OrchestratorExceptionMessagePayload& m) {
            return fmt::format("OrchestratorExceptionMessagePayload(ExceptionMessagePayload {{ kind: {}, message: {}, "
                               "error_code: {}, exit_status: {} }})",
                               optional_debug(m.payload.kind), optional_debug(m.payload.message),
                               optional_debug(m.payload.error_code), m.payload.exit_status);
          },
          [](const OrchestratorFunctionRequestMessagePayload& m) {
            return "OrchestratorFunctionRequestMessagePayload(" +
                   std::visit(overloaded{[](const FunctionStartRequest& r) { return start_debug(r); },
                                         [](const std::monostate&) { return std::string("Stop"); },
                                         [](const NotifyRequest&) { return std::string("Notify"); }},
                              m.request) +
                   ")";
          },
          [](const OrchestratorStageTriggerRequestMessagePayload& m) {
            return "OrchestratorStageTriggerRequestMessagePayload(" +
                   std::visit(overloaded{[](const StageTriggerStartRequest& r) { return start_debug(r); },
                                         [](const StopRequest& r) { return stop_debug(r, "StageTriggerStopRequest"); },
                                         [](const NotifyRequest&) { return std::string("Notify"); }},
                              m.request) +
                   ")";
          },
          [](const OrchestratorCronRequestMessagePayload& m) {
            return "OrchestratorCronRequestMessagePayload(" +
                   std::visit(overloaded{[](const CronStartRequest& r) { return start_debug(r); },
                                         [](const StopRequest& r) { return stop_debug(r, "CronStopRequest"); },
                                         [](const NotifyRequest&) { return std::string("Notify"); }},
                              m.request) +
                   ")";
          },
      },
      message);
}

} // namespace qx::bridge
