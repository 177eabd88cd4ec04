// Placeholder resolution of worker templates: walk the value tree with the path of keys that leads to
// each string, replace its placeholders, retype whole-value placeholders, write the tree back.
#include <charconv>
#include <limits>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "qx/common/env.hpp"
#include "qx/kubernetes/resolver.hpp"
#include "qx/kubernetes/yaml_json.hpp"

namespace qx::kubernetes {

namespace json = boost::json;

namespace {

// The name under which a worker template is resolved, in the failures' texts.
constexpr std::string_view template_document_name = "<config>";
constexpr std::string_view served_kinds = "literal, literalAuto, secret, secretAuto, system, systemAuto, env";

constexpr std::array<std::string_view, system_key_count> key_names{
    "qxv_repository_url",
    "qxv_repository_path",
    "qxv_database_path",
    "qxv_storage_url",
    "qxv_storage_path",
    "qxv_runtimes_root",
    "qxv_pyenv_base_root",
    "qxv_pyenv_qx_root",
    "qxv_pyenv_ag_root",
    "qxv_pyenv_fn_root",
    "qxv_pyenv_scripts_folder",
    "qxv_pyenv_libexec_folder",
    "qxv_exe_suffix",
    "qxv_instance_name",
    "qxv_namespace_name",
    "qxv_cluster_name",
    "qxv_quorilex_version",
    "qxv_apiserver_public_port",
    "qxv_apiserver_private_port",
    "qxv_aiagent_public_port",
    "qxv_database_host",
    "qxv_database_port",
    "qxv_database_name",
    "qxv_database_ssl_mode",
    "qxv_database_ssl_root_cert",
    "qxv_vorlix_api_port",
    "qxv_connection_configmap_name",
    "qxv_connection_secret_name",
    "qxv_cron_schedule",
    "qxv_dbmanager_mode",
    "qxv_uv_default_index",
    "qxv_uv_index",
    "qxv_uv_index_strategy",
};

using Fail = std::unexpected<AreaError>;

AreaError resolver(std::string_view variant, std::vector<std::string> values) {
  return AreaError::make(resolver_error, variant, std::move(values));
}

struct Placeholder {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string kind;
  std::optional<std::string> category;
  bool optional = false;
};

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool category_char(char c) { return letter(c) || digit(c) || c == '.' || c == '_' || c == '-'; }

// The leftmost placeholder at or after `from`.
std::optional<Placeholder> find_placeholder(std::string_view text, std::size_t from) {
  for (std::size_t i = text.find("${{", from); i != std::string_view::npos; i = text.find("${{", i + 1)) {
    std::size_t at = i + 3;
    if (at >= text.size() || !letter(text[at]))
      continue;
    Placeholder p;
    p.begin = i;
    const std::size_t kind_begin = at;
    while (at < text.size() && (letter(text[at]) || digit(text[at])))
      ++at;
    p.kind = std::string(text.substr(kind_begin, at - kind_begin));
    if (at < text.size() && text[at] == ':') {
      const std::size_t category_begin = ++at;
      while (at < text.size() && category_char(text[at]))
        ++at;
      p.category = std::string(text.substr(category_begin, at - category_begin));
    }
    if (at < text.size() && text[at] == '?') {
      p.optional = true;
      ++at;
    }
    if (text.substr(at, 2) != "}}")
      continue;
    p.end = at + 2;
    return p;
  }
  return std::nullopt;
}

bool has_placeholder(std::string_view text) { return find_placeholder(text, 0).has_value(); }

bool contains_placeholder(const json::value& v) {
  if (v.is_string())
    return has_placeholder(v.get_string());
  if (v.is_array()) {
    for (const json::value& item : v.get_array())
      if (contains_placeholder(item))
        return true;
    return false;
  }
  if (v.is_object()) {
    for (const auto& entry : v.get_object())
      if (contains_placeholder(entry.value()))
        return true;
  }
  return false;
}

std::string join(const std::vector<std::string>& path, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0)
      out += separator;
    out += path[i];
  }
  return out;
}

std::string scalar_text(const json::value& v) {
  if (v.is_bool())
    return v.get_bool() ? "true" : "false";
  if (v.is_string())
    return std::string(v.get_string());
  if (v.is_double())
    return json_to_yaml(v);
  return json::serialize(v);
}

class Walker {
public:
  Walker(const SystemValues& values, std::string_view document) : values_(values), document_(document) {}

  std::expected<void, AreaError> walk(json::value& value) {
    if (value.is_string()) {
      const std::string original(value.get_string());
      auto resolved = resolve_text(original);
      if (!resolved)
        return Fail(resolved.error());
      auto first = find_placeholder(original, 0);
      if (first && first->begin == 0 && first->end == original.size())
        value = retyped(*resolved);
      else
        value = json::string(*resolved);
      return {};
    }
    if (value.is_array())
      return walk_sequence(value.get_array());
    if (value.is_object()) {
      for (auto& entry : value.get_object()) {
        path_.emplace_back(entry.key());
        auto walked = walk(entry.value());
        path_.pop_back();
        if (!walked)
          return walked;
      }
    }
    return {};
  }

private:
  static json::value retyped(const std::string& text) {
    std::string_view body = text;
    if (!body.empty() && (body[0] == '+' || body[0] == '-'))
      body.remove_prefix(1);
    bool digits_only = !body.empty();
    for (char c : body)
      digits_only = digits_only && digit(c);
    if (digits_only) {
      const char* first = text.data() + (text[0] == '+' ? 1 : 0);
      std::int64_t i = 0;
      auto [end, ec] = std::from_chars(first, text.data() + text.size(), i);
      if (ec == std::errc() && end == text.data() + text.size())
        return json::value(i);
      if (text[0] != '-') {
        std::uint64_t u = 0;
        auto [uend, uec] = std::from_chars(first, text.data() + text.size(), u);
        if (uec == std::errc() && uend == text.data() + text.size())
          return json::value(u);
      }
    }
    if (text == "true")
      return json::value(true);
    if (text == "false")
      return json::value(false);
    return json::value(json::string(text));
  }

  std::expected<void, AreaError> walk_sequence(json::array& items) {
    if (std::none_of(items.begin(), items.end(), [](const json::value& item) { return contains_placeholder(item); }))
      return {};
    bool all_strings = true;
    bool all_keyed = true;
    for (const json::value& item : items) {
      all_strings = all_strings && item.is_string();
      const bool keyed = item.is_object() && !item.get_object().empty() && [&] {
        const json::value& first = item.get_object().begin()->value();
        return first.is_bool() || first.is_number() || first.is_string();
      }();
      all_keyed = all_keyed && keyed;
    }
    if (all_strings) {
      for (std::size_t i = 0; i < items.size(); ++i) {
        path_.push_back(std::to_string(i));
        auto resolved = resolve_text(std::string(items[i].get_string()));
        path_.pop_back();
        if (!resolved)
          return Fail(resolved.error());
        items[i] = json::string(*resolved);
      }
      return {};
    }
    if (all_keyed)
      return promote(items);
    for (std::size_t i = 0; i < items.size(); ++i) {
      path_.push_back(std::to_string(i));
      auto walked = walk(items[i]);
      path_.pop_back();
      if (!walked)
        return walked;
    }
    return {};
  }

  std::expected<void, AreaError> promote(json::array& items) {
    const std::string list = join(path_, ".");
    std::vector<std::string> identities;
    std::string first_key;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const json::value& item = items[i];
      if (!item.is_object())
        return Fail(resolver("SequenceMixedItems", {list, std::to_string(i)}));
      if (item.get_object().empty())
        return Fail(resolver("SequenceEmptyItem", {list, std::to_string(i)}));
      const auto& entry = *item.get_object().begin();
      const std::string key(entry.key());
      if (i == 0)
        first_key = key;
      else if (key != first_key)
        return Fail(resolver("SequenceFirstKeyMismatch", {list, first_key, key, std::to_string(i)}));
      const json::value& v = entry.value();
      if (v.is_string() && has_placeholder(v.get_string()))
        return Fail(resolver("PlaceholderAsIdentity", {list}));
      if (!(v.is_bool() || v.is_number() || v.is_string()))
        return Fail(resolver("SequenceFirstValueNonScalar", {list, std::to_string(i)}));
      const std::string identity = scalar_text(v);
      for (std::size_t j = 0; j < identities.size(); ++j)
        if (identities[j] == identity)
          return Fail(resolver("SequenceDuplicateFirstValues", {list, identity, std::to_string(j), std::to_string(i)}));
      identities.push_back(identity);
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      path_.push_back(identities[i]);
      auto walked = walk(items[i]);
      path_.pop_back();
      if (!walked)
        return walked;
    }
    return {};
  }

  std::expected<std::string, AreaError> resolve_text(const std::string& text) {
    auto match = find_placeholder(text, 0);
    if (!match)
      return text;
    std::string out;
    std::size_t copied = 0;
    while (match) {
      out.append(text, copied, match->begin - copied);
      auto value = resolve(*match);
      if (!value)
        return std::unexpected(value.error());
      out += *value;
      copied = match->end;
      match = find_placeholder(text, match->end);
    }
    out.append(text, copied);
    return out;
  }

  std::string location() const { return fmt::format("{}:{}", document_, join(path_, ".")); }

  std::expected<std::string, AreaError> resolve(const Placeholder& p) {
    const std::string& kind = p.kind;
    if (kind == "config" || kind == "configAuto" || kind == "runtime" || kind == "runtimeAuto" || kind == "var")
      return Fail(resolver("UnsupportedPlaceholderKind", {kind, join(path_, ".")}));
    if (kind == "env") {
      if (!p.category)
        return Fail(resolver("MissingPlaceholderCategory", {kind, location()}));
      if (auto value = common::env_text(*p.category))
        return *value;
      if (p.optional)
        return std::string();
      return Fail(resolver("EnvironmentVariableNotFound", {*p.category}));
    }
    if (kind == "secret" || kind == "secretAuto") {
      auto name = encode_secret_path(path_);
      if (!name)
        return Fail(resolver("SecretKeyEncodingFailed", {location(), name.error().message()}));
      if (auto value = common::env_text(*name))
        return *value;
      if (p.optional)
        return std::string();
      return Fail(resolver("EnvironmentVariableNotFound", {*name}));
    }
    if (kind == "system" || kind == "systemAuto") {
      if (!p.category)
        return Fail(resolver("MissingPlaceholderCategory", {kind, location()}));
      auto key = system_key_from(*p.category);
      if (!key) {
        std::string all;
        for (std::size_t i = 0; i < key_names.size(); ++i)
          all += (i == 0 ? "" : ", ") + std::string(key_names[i]);
        return Fail(resolver("UnsupportedSystemKey", {*p.category, all}));
      }
      if (const auto& value = values_[*key])
        return *value;
      return Fail(resolver("MissingSystemValue", {std::string(system_key_name(*key))}));
    }
    if (kind == "literal" || kind == "literalAuto") {
      if (kind == "literalAuto" || p.optional)
        return std::string();
      return Fail(resolver("MissingRequiredValue", {"literal", p.category.value_or(""), location()}));
    }
    return Fail(resolver("UnknownPlaceholderKind", {kind, join(path_, "."), std::string(served_kinds)}));
  }

  const SystemValues& values_;
  std::string_view document_;
  std::vector<std::string> path_;
};

std::expected<std::string, AreaError> resolve_document(std::string_view text, const SystemValues& values,
                                                       std::string_view document) {
  auto tree = yaml_to_json(text);
  if (!tree)
    return Fail(resolver("ParseFailed", {std::string(document), tree.error().message}));
  Walker walker(values, document);
  if (auto walked = walker.walk(*tree); !walked)
    return Fail(walked.error());
  return json_to_yaml(*tree);
}

} // namespace

std::string_view system_key_name(SystemKey key) { return key_names[static_cast<std::size_t>(key)]; }

std::optional<SystemKey> system_key_from(std::string_view name) {
  for (std::size_t i = 0; i < key_names.size(); ++i)
    if (key_names[i] == name)
      return static_cast<SystemKey>(i);
  return std::nullopt;
}

std::expected<std::string, AreaError> encode_secret_path(const std::vector<std::string>& path) {
  std::string out;
  for (std::size_t s = 0; s < path.size(); ++s) {
    const std::string& segment = path[s];
    if (segment.empty())
      return Fail(AreaError::make(instance_config_error, "EmptyPathSegment", {"<consumer config>", join(path, ".")}));
    std::string encoded;
    for (std::size_t i = 0; i < segment.size();) {
      const unsigned char c = static_cast<unsigned char>(segment[i]);
      if (c < 0x80) {
        encoded += letter(static_cast<char>(c)) || digit(static_cast<char>(c))
                       ? static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c)
                       : '_';
        ++i;
      } else {
        // One "_" per character, however many bytes it takes.
        encoded += '_';
        i += (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
      }
    }
    if (digit(encoded[0]))
      encoded.insert(encoded.begin(), '_');
    if (s > 0)
      out += "__";
    out += encoded;
  }
  return out;
}

std::expected<std::string, AreaError> resolve_template(std::string_view text, const SystemValues& values) {
  return resolve_document(text, values, template_document_name);
}

std::expected<std::string, AreaError> resolve_config_placeholders(std::string_view text, std::string_view label) {
  // A configuration file is read before any worker runtime exists: no system value is known to it.
  return resolve_document(text, SystemValues{}, label);
}

} // namespace qx::kubernetes
