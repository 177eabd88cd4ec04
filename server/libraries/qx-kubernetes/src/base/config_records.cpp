/*
 * Reads two configuration texts into typed records and writes the chosen record into pod specs.
 * Instance settings arrive as JSON and are read through json::value; the pod configuration arrives
 * as YAML and is walked as yaml-cpp nodes, because quoting and repeated keys must still be visible
 * there. Both readers stop at the first problem and return its text as the error, which QX_READ
 * carries upwards. After that, component_config_for picks the one record that suits a workload's
 * component and tier, and apply_component_config writes it into a pod spec. No state is kept
 * between calls.
 */
#include "qx/kubernetes/config_records.hpp"

#include <cmath>
#include <limits>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "qx/objects/yaml_documents.hpp"

#include "qx/kubernetes/yaml_json.hpp"

namespace qx::kubernetes {

namespace json = boost::json;

namespace {

// The error is the finished message, so a failure of one helper can be returned unchanged by a
// caller that reads a different type.
template <class T> using Read = std::expected<T, std::string>;

std::string_view json_kind(const json::value& v) {
  switch (v.kind()) {
  case json::kind::null: return "null";
  case json::kind::bool_: return "boolean";
  case json::kind::int64:
  case json::kind::uint64: return "integer";
  case json::kind::double_: return "floating point";
  case json::kind::string: return "string";
  case json::kind::array: return "sequence";
  case json::kind::object: return "map";
  }
  return "value";
}

// Texts are quoted and escaped, numbers without a fraction and booleans stand in backticks, and
// other kinds are only named. A 7 where a text is wanted gives "invalid type: integer `7`,
// expected a string"; an array gives "invalid type: sequence, expected a string".
std::string invalid(const json::value& v, std::string_view expected) {
  if (v.is_string())
    return fmt::format("invalid type: string {:?}, expected {}", std::string(v.get_string()), expected);
  if (v.is_int64() || v.is_uint64() || v.is_bool())
    return fmt::format("invalid type: {} `{}`, expected {}", json_kind(v), json::serialize(v), expected);
  return fmt::format("invalid type: {}, expected {}", json_kind(v), expected);
}

// The returned pointer refers into v, so v must outlive it. Required keys are checked for presence
// only: a null passes here and is refused by the reader of that field. Keys outside the list are
// let through without notice.
Read<const json::object*> object_of(const json::value& v, std::string_view name,
                                    std::initializer_list<std::string_view> required) {
  if (!v.is_object())
    return std::unexpected(invalid(v, fmt::format("struct {}", name)));
  for (std::string_view key : required)
    if (!v.get_object().contains(key))
      return std::unexpected(fmt::format("missing field `{}`", key));
  return &v.get_object();
}

// The key must already have been required through object_of, since at() throws on an absent key
// and the exception would bypass the Read error path.
Read<std::string> text_field(const json::object& o, std::string_view key) {
  const json::value& v = o.at(key);
  if (!v.is_string())
    return std::unexpected(invalid(v, "a string"));
  return std::string(v.get_string());
}

// Null or absent: none.
Read<std::optional<std::string>> optional_text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null())
    return std::optional<std::string>();
  if (!v->is_string())
    return std::unexpected(invalid(*v, "a string"));
  return std::optional<std::string>(std::string(v->get_string()));
}

// The position of the matching text becomes the enumerator by a plain cast, so each forms array
// must follow the declaration order of its enum. Reordering one of the two alone still compiles
// but changes what a stored document means.
template <class E, std::size_t N>
Read<E> variant_of(const json::value& v, const std::array<std::string_view, N>& forms) {
  if (!v.is_string())
    return std::unexpected(invalid(v, "a string"));
  // The comparison is exact, case included: "Info" does not match "info".
  for (std::size_t i = 0; i < N; ++i)
    if (v.get_string() == forms[i])
      return static_cast<E>(i);
  // Builds the list of accepted texts. With the five log levels the failure ends in "expected one
  // of `trace`, `debug`, `info`, `warn` or `error`"; with two forms it is just "expected `local`
  // or `remote`".
  std::string expected;
  for (std::size_t i = 0; i < N; ++i)
    expected += fmt::format("{}`{}`", i == 0 ? "" : (i + 1 == N ? " or " : ", "), forms[i]);
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}{}", std::string(v.get_string()),
                                     N > 2 ? "one of " : "", expected));
}

constexpr std::array<std::string_view, 3> state_forms{"initialized", "created", "registered"};
constexpr std::array<std::string_view, 4> provider_forms{"vorlix", "docker", "eks", "fargate"};
constexpr std::array<std::string_view, 2> locality_forms{"local", "remote"};
constexpr std::array<std::string_view, 5> level_forms{"trace", "debug", "info", "warn", "error"};

// Declares var as the whole Read, not its value, so later code dereferences it. It expands to two
// statements and a declaration: it needs a block of its own, never the unbraced body of an if, and
// a name unused in that scope.
#define QX_READ(var, expr)                                                                                             \
  auto var = (expr);                                                                                                   \
  if (!var)                                                                                                            \
    return std::unexpected(std::move(var).error());

// The three sub-objects must be present, but each may be empty, which leaves its optional texts
// unset.
Read<ClusterViews> read_views(const json::value& v) {
  QX_READ(o, object_of(v, "ClusterViews", {"provided", "adjusted", "resolved"}));
  ClusterViews views;
  QX_READ(p, object_of((*o)->at("provided"), "ClusterProperties", {}));
  QX_READ(pc, optional_text(**p, "context"));
  QX_READ(pk, optional_text(**p, "kubeconfig"));
  QX_READ(pn, optional_text(**p, "namespace"));
  views.provided.context = *pc;
  views.provided.kubeconfig = *pk;
  views.provided.namespace_ = *pn;
  // Unlike the optional texts, a null is refused here; only leaving the key out keeps the record's
  // default.
  if (const json::value* current = (*p)->if_contains("current")) {
    if (!current->is_bool())
      return std::unexpected(invalid(*current, "a boolean"));
    views.provided.current = current->get_bool();
  }
  QX_READ(a, object_of((*o)->at("adjusted"), "ClusterSettings", {}));
  QX_READ(ak, optional_text(**a, "kubeconfig"));
  QX_READ(ac, optional_text(**a, "context"));
  QX_READ(an, optional_text(**a, "namespace"));
  // The members are filled by position and all have the same type, so a changed order would
  // compile and swap values. The same holds for ClusterDescriptor below.
  views.adjusted = ClusterSettings{*ak, *ac, *an};
  QX_READ(r, object_of((*o)->at("resolved"), "ClusterDescriptor", {}));
  QX_READ(rk, optional_text(**r, "kubeconfig"));
  QX_READ(rc, optional_text(**r, "context"));
  QX_READ(rn, optional_text(**r, "namespace"));
  QX_READ(rcl, optional_text(**r, "cluster"));
  QX_READ(ru, optional_text(**r, "url"));
  views.resolved = ClusterDescriptor{*rk, *rc, *rn, *rcl, *ru};
  return views;
}

} // namespace

Read<InstanceSettings> read_instance_settings(std::string_view text) {
  // Strict JSON first (one value, nothing after it), then the repeated keys that JSON lets pass.
  boost::system::error_code ec;
  // The parsed value is dropped; this pass only turns away text that is YAML but not JSON. Without
  // it, a file holding `name: x` would get through to the YAML reader.
  json::parse(text, ec);
  if (ec)
    return std::unexpected(ec.message());
  auto parsed = yaml_to_json(text, true);
  if (!parsed)
    return std::unexpected(parsed.error().message);
  // The objects read below are pointers and references into this value, so parsed has to stay
  // alive and unchanged until the function returns.
  auto value = &*parsed;
  // This list is what makes each m.at() below valid. The keys `ports` and `loglevel` are optional
  // and therefore looked up with if_contains.
  QX_READ(o, object_of(*value, "InstanceSettings",
                       {"state", "name", "provider", "locality", "cluster", "version", "folder"}));
  const json::object& m = **o;
  InstanceSettings out;
  QX_READ(state, variant_of<InstanceState>(m.at("state"), state_forms));
  QX_READ(name, text_field(m, "name"));
  QX_READ(provider, variant_of<ProviderKind>(m.at("provider"), provider_forms));
  QX_READ(locality, variant_of<Locality>(m.at("locality"), locality_forms));
  QX_READ(views, read_views(m.at("cluster")));
  QX_READ(version, text_field(m, "version"));
  QX_READ(folder, text_field(m, "folder"));
  out.state = *state;
  out.name = *name;
  out.provider = *provider;
  out.locality = *locality;
  out.cluster = *views;
  out.version = *version;
  out.folder = *folder;
  // An absent list leaves no ports, but a null one fails as "invalid type: null, expected a
  // sequence". A null `loglevel` further down counts as absent.
  if (const json::value* ports = m.if_contains("ports")) {
    if (!ports->is_array())
      return std::unexpected(invalid(*ports, "a sequence"));
    for (const json::value& p : ports->get_array()) {
      QX_READ(port, object_of(p, "AssignedPort", {"role", "caption", "port"}));
      QX_READ(role, text_field(**port, "role"));
      QX_READ(caption, text_field(**port, "caption"));
      const json::value& number = (*port)->at("port");
      if (!number.is_int64() && !number.is_uint64())
        return std::unexpected(invalid(number, "u16"));
      // The uint64 test comes first because get_int64 is meant for the int64 kind only. 65535
      // passes, while -1 and 65536 fail, the latter with "invalid value: integer `65536`, expected
      // u16". After this check the narrowing cast cannot lose anything.
      if (number.is_uint64() || number.get_int64() < 0 || number.get_int64() > 65535)
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected u16", json::serialize(number)));
      out.ports.push_back(AssignedPort{*role, *caption, static_cast<std::uint16_t>(number.get_int64())});
    }
  }
  if (const json::value* level = m.if_contains("loglevel"); level != nullptr && !level->is_null()) {
    QX_READ(l, variant_of<InstanceLogLevel>(*level, level_forms));
    out.loglevel = *l;
  }
  return out;
}

// --- pod configuration ----------------------------------------------------------------------------

namespace {

// A node carries its scalar as text, so each scalar is reported as a string, numbers included:
// `1.5` is shown as string "1.5".
std::string node_kind(const YAML::Node& n) {
  switch (n.Type()) {
  case YAML::NodeType::Null: return "unit value";
  case YAML::NodeType::Sequence: return "sequence";
  case YAML::NodeType::Map: return "map";
  default: return fmt::format("string {:?}", n.Scalar());
  }
}

// The entries of a mapping in order; a key given twice fails.
Read<std::vector<std::pair<std::string, YAML::Node>>> entries_of(const YAML::Node& n, std::string_view record) {
  std::vector<std::pair<std::string, YAML::Node>> out;
  // A key with no value reads as the empty record.
  if (n.IsNull())
    return out;
  if (!n.IsMap())
    return std::unexpected(fmt::format("invalid type: {}, expected struct {}", node_kind(n), record));
  // Iterating a node yields both entries of a repeated key, whereas a lookup by name would quietly
  // settle on one, so the repeats are caught here.
  std::set<std::string> seen;
  for (const auto& entry : n) {
    // A key that is not a scalar counts as the empty text. Keys are compared by their text, so 1
    // and "1" in one mapping are duplicates.
    const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : std::string();
    if (!seen.insert(key).second)
      return std::unexpected(fmt::format("duplicate field `{}`", key));
    out.emplace_back(key, entry.second);
  }
  return out;
}

// The scalar is taken as written, without typing: `cpu: 0.5` gives the text "0.5" and `cpu: 2`
// gives "2". A key with no value gives none, which is not the same as a quoted empty text.
Read<std::optional<std::string>> scalar_text(const YAML::Node& n) {
  if (n.IsNull())
    return std::optional<std::string>();
  if (!n.IsScalar())
    return std::unexpected(fmt::format("invalid type: {}, expected a string", node_kind(n)));
  return std::optional<std::string>(n.Scalar());
}

Read<ResourcesSettings> read_resources(const YAML::Node& n) {
  QX_READ(entries, entries_of(n, "ResourcesConfig"));
  ResourcesSettings out;
  for (auto& [key, value] : *entries) {
    std::optional<std::string>* field = key == "cpu"      ? &out.cpu
                                        : key == "memory" ? &out.memory
                                        : key == "disk"   ? &out.disk
                                                          : nullptr;
    // Unknown keys are skipped rather than refused, and their values are not looked at.
    if (field == nullptr)
      continue;
    QX_READ(t, scalar_text(value));
    *field = *t;
  }
  return out;
}

Read<TolerationConfig> read_toleration(const YAML::Node& n) {
  QX_READ(entries, entries_of(n, "TolerationConfig"));
  TolerationConfig out;
  for (auto& [key, value] : *entries) {
    if (key == "toleration_seconds") {
      if (value.IsNull())
        continue;
      // yaml-cpp tags a quoted scalar with "!". Such a scalar becomes a null here and ends in the
      // last branch, so `30` is read as 30 while `"30"` fails with "invalid type: string "30",
      // expected i64".
      const json::value number = value.IsScalar() && value.Tag() != "!" ? plain_scalar(value.Scalar()) : json::value();
      if (number.is_int64())
        out.toleration_seconds = number.get_int64();
      else if (number.is_uint64())
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", value.Scalar()));
      else
        return std::unexpected(fmt::format("invalid type: {}, expected i64", node_kind(value)));
      continue;
    }
    std::optional<std::string>* field = key == "key"        ? &out.key
                                        : key == "operator" ? &out.operator_
                                        : key == "value"    ? &out.value
                                        : key == "effect"   ? &out.effect
                                                            : nullptr;
    if (field == nullptr)
      continue;
    QX_READ(t, scalar_text(value));
    *field = *t;
  }
  return out;
}

Read<PlacementConfig> read_placement(const YAML::Node& n) {
  QX_READ(entries, entries_of(n, "PlacementConfig"));
  PlacementConfig out;
  for (auto& [key, value] : *entries) {
    if (key == "selectors") {
      QX_READ(selectors, entries_of(value, "map"));
      for (auto& [k, v] : *selectors) {
        QX_READ(t, scalar_text(v));
        // A selector needs a value: one without any fails the whole document, while a quoted empty
        // text is kept.
        if (!*t)
          return std::unexpected(std::string("invalid type: unit value, expected a string"));
        out.selectors.emplace_back(k, **t);
      }
    } else if (key == "tolerations") {
      if (value.IsNull())
        continue;
      if (!value.IsSequence())
        return std::unexpected(fmt::format("invalid type: {}, expected a sequence", node_kind(value)));
      for (const YAML::Node& item : value) {
        QX_READ(t, read_toleration(item));
        out.tolerations.push_back(*t);
      }
    }
  }
  return out;
}

// `resources`, `placement` and `priority` among the entries; the others are skipped.
Read<ComponentConfig> component_from(const std::vector<std::pair<std::string, YAML::Node>>& entries) {
  // Works on entries instead of a node so that read_pods can also pass the keys it has picked out
  // of the `service` mapping.
  ComponentConfig out;
  for (const auto& [key, value] : entries) {
    if (key == "resources") {
      QX_READ(r, read_resources(value));
      out.resources = *r;
    } else if (key == "placement") {
      QX_READ(p, read_placement(value));
      out.placement = *p;
    } else if (key == "priority") {
      QX_READ(t, scalar_text(value));
      out.priority = *t;
    }
  }
  return out;
}

Read<ComponentConfig> read_component(const YAML::Node& n) {
  QX_READ(entries, entries_of(n, "ComponentConfig"));
  return component_from(*entries);
}

// The type follows the YAML spelling: `8080` becomes an integer, `"8080"` stays a text, `true` a
// boolean. Lists and mappings fail.
Read<EnvValue> read_env_value(const YAML::Node& n) {
  if (n.IsNull())
    return EnvValue(EnvNull{});
  if (!n.IsScalar())
    return std::unexpected(std::string("data did not match any variant of untagged enum EnvValue"));
  if (n.Tag() == "!")
    return EnvValue(n.Scalar());
  const json::value v = plain_scalar(n.Scalar());
  if (v.is_bool())
    return EnvValue(v.get_bool());
  if (v.is_int64())
    return EnvValue(v.get_int64());
  if (v.is_uint64())
    return EnvValue(v.get_uint64());
  // A NaN is replaced by the standard quiet one, so its sign and payload bits do not depend on how
  // the scalar was parsed.
  if (v.is_double())
    return EnvValue(std::isnan(v.get_double()) ? std::numeric_limits<double>::quiet_NaN() : v.get_double());
  if (v.is_null())
    return EnvValue(EnvNull{});
  return EnvValue(n.Scalar());
}

Read<PodsConfig> read_pods(const YAML::Node& n) {
  QX_READ(entries, entries_of(n, "PodsConfig"));
  PodsConfig out;
  for (auto& [key, value] : *entries) {
    if (key == "global") {
      QX_READ(global, entries_of(value, "GlobalPodConfig"));
      for (auto& [gk, gv] : *global) {
        if (gk != "envs")
          continue;
        QX_READ(envs, entries_of(gv, "map"));
        for (auto& [ek, ev] : *envs) {
          QX_READ(e, read_env_value(ev));
          out.envs.emplace_back(ek, *e);
        }
      }
    } else if (key == "service") {
      QX_READ(service, entries_of(value, "ServiceConfig"));
      // The `service` mapping mixes two levels: five component names with a record each, and
      // settings of the service level itself. Keys that are no component name are gathered here
      // and read together after the loop. For `service: {priority: high, database: {priority:
      // low}}`, service.service gets "high" and service.database gets "low". A key known to
      // neither level also lands here, and component_from skips it.
      std::vector<std::pair<std::string, YAML::Node>> direct;
      for (auto& [sk, sv] : *service) {
        ComponentConfig* named = sk == "database"       ? &out.service.database
                                 : sk == "apiserver"    ? &out.service.apiserver
                                 : sk == "aiagent"      ? &out.service.aiagent
                                 : sk == "aiembeddings" ? &out.service.aiembeddings
                                 : sk == "aimetadata"   ? &out.service.aimetadata
                                                        : nullptr;
        if (named == nullptr) {
          direct.emplace_back(sk, sv);
          continue;
        }
        QX_READ(c, read_component(sv));
        *named = *c;
      }
      QX_READ(level, component_from(direct));
      out.service.service = *level;
    } else if (key == "function") {
      QX_READ(c, read_component(value));
      out.function = *c;
    }
  }
  return out;
}

} // namespace

Read<QuorilexConfig> read_quorilex_config(std::string_view text) {
  try {
    // YAML::Load reads the first document and ignores what follows, so the count has to be checked
    // before it.
    const std::size_t documents = qx::objects::yaml_document_count(text, 2);
    if (documents != 1)
      return std::unexpected(std::string(documents == 0 ? "EOF while parsing a value"
                                                        : "deserializing from YAML containing more than one "
                                                          "document is not supported"));
    const YAML::Node document = YAML::Load(std::string(text));
    // An empty document, like one without `pods`, leaves the default configuration. The try block
    // also covers this walk, so a yaml-cpp exception raised while nodes are read becomes an error
    // text as well.
    QX_READ(entries, entries_of(document, "QuorilexConfig"));
    QuorilexConfig out;
    for (auto& [key, value] : *entries)
      if (key == "pods") {
        QX_READ(pods, read_pods(value));
        out.pods = std::move(*pods);
      }
    return out;
  } catch (const YAML::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

#undef QX_READ

// The result refers into config, which must outlive it. Records are not merged: a `database`
// record without a priority does not take over the one of the service level.
const ComponentConfig& component_config_for(const QuorilexConfig& config, const std::optional<std::string>& component,
                                            const std::optional<std::string>& tier) {
  const ServiceConfig& s = config.pods.service;
  // A known component wins over the tier: "apiserver" with tier "ephemeral" still gets the
  // apiserver record. An unknown component falls through to the tier, as a missing one does.
  if (component) {
    if (*component == "database")
      return s.database;
    if (*component == "apiserver")
      return s.apiserver;
    if (*component == "aiagent")
      return s.aiagent;
    if (*component == "aiembeddings")
      return s.aiembeddings;
    if (*component == "aimetadata")
      return s.aimetadata;
  }
  if (tier == std::optional<std::string>("ephemeral"))
    return config.pods.function;
  return s.service;
}

// Settings that are not configured leave the matching part of the spec as the template has it; an
// empty record changes nothing.
void apply_component_config(const ComponentConfig& config, json::object& pod_spec) {
  if (config.resources.any())
    for (std::string_view list : {"containers", "initContainers"})
      if (json::value* containers = pod_spec.if_contains(list); containers != nullptr && containers->is_array())
        for (json::value& container : containers->get_array())
          if (container.is_object())
            set_resource_requests(config.resources, container.get_object());
  // Selectors are merged key by key and the configuration wins: {a: 1, b: 2} with the selector b:
  // 3 becomes {a: 1, b: 3}. operator[] adds a null when the key is absent, and the type check
  // turns that into an object before get_object is used.
  if (!config.placement.selectors.empty()) {
    json::value& selector = pod_spec["nodeSelector"];
    if (!selector.is_object())
      selector = json::object();
    for (const auto& [key, value] : config.placement.selectors)
      selector.get_object()[key] = value;
  }
  // Tolerations replace the template's list as a whole, in contrast to the selectors. Fields that
  // are not set are left out instead of being written as null.
  if (!config.placement.tolerations.empty()) {
    json::array tolerations;
    for (const TolerationConfig& t : config.placement.tolerations) {
      json::object out;
      if (t.key)
        out["key"] = *t.key;
      if (t.operator_)
        out["operator"] = *t.operator_;
      if (t.value)
        out["value"] = *t.value;
      if (t.effect)
        out["effect"] = *t.effect;
      if (t.toleration_seconds)
        out["tolerationSeconds"] = *t.toleration_seconds;
      tolerations.push_back(std::move(out));
    }
    pod_spec["tolerations"] = std::move(tolerations);
  }
  if (config.priority)
    pod_spec["priorityClassName"] = *config.priority;
}

} // namespace qx::kubernetes
