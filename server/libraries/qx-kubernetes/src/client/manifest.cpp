// The instance manifest document: every key required, unknown keys skipped, repeated keys refused.
#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "qx/kubernetes/cluster.hpp"
#include "qx/kubernetes/yaml_json.hpp"

namespace qx::kubernetes {

namespace {

using Failure = std::string;

// Names the JSON kind in the words that invalid_type puts after "invalid type:". Signed and
// unsigned integers share one name, so a message does not reveal which form the number was stored
// in.
std::string_view kind_name(const json::value& v) {
  switch (v.kind()) {
  case json::kind::null: return "unit value";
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

// Takes the expected side as ready wording, so callers pass their own article: text passes "a
// string", and a number found there reads "invalid type: integer, expected a string".
Failure invalid_type(const json::value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind_name(v), expected);
}

// Checks presence only, in the order of the list, so the first absent key is the one reported. The
// value types are left to the caller. The returned pointer refers into v, which must outlive it.
std::expected<const json::object*, Failure> record(const json::value& v, std::string_view name,
                                                   std::initializer_list<std::string_view> keys) {
  if (!v.is_object())
    return std::unexpected(invalid_type(v, fmt::format("struct {}", name)));
  for (std::string_view key : keys)
    if (!v.get_object().contains(key))
      return std::unexpected(fmt::format("missing field `{}`", key));
  return &v.get_object();
}

// The key must already have been checked by record, because at throws when it is absent. The
// result is a copy and does not depend on the document.
std::expected<std::string, Failure> text(const json::object& o, std::string_view key) {
  const json::value& v = o.at(key);
  if (!v.is_string())
    return std::unexpected(invalid_type(v, "a string"));
  return std::string(v.get_string());
}

// A value that is not a string keeps the type error from text; a string that does not parse is
// quoted in an "invalid value" error.
std::expected<objects::AtTime, Failure> time(const json::object& o, std::string_view key) {
  auto t = text(o, key);
  if (!t)
    return std::unexpected(t.error());
  auto parsed = objects::AtTime::parse(*t);
  if (!parsed)
    return std::unexpected(fmt::format("invalid value: string {:?}, expected an RFC 3339 date-time", *t));
  return *parsed;
}

} // namespace

// Converts the YAML to a JSON tree, then walks it from the root through entries to version stamps,
// checking each map with record before reading its fields. The first failure ends the parse and
// the partly filled result is dropped.
std::expected<Manifest, std::string> parse_manifest(std::string_view yaml) {
  auto parsed = yaml_to_json(yaml, true);
  if (!parsed)
    return std::unexpected(parsed.error().message);
  // The pointer in root refers into parsed, so parsed has to stay alive and unchanged until the
  // walk ends.
  auto root = record(*parsed, "Manifest", {"schema", "version", "created", "updated", "entries"});
  if (!root)
    return std::unexpected(root.error());
  const json::object& m = **root;
  Manifest out;
  const json::value& schema = m.at("schema");
  // Both ends are tested before the cast, which would otherwise wrap 4294967296 to 0. A value of
  // -1 gives "invalid value: integer `-1`, expected u32", while a string is reported as a type
  // error.
  if (schema.is_int64() && schema.get_int64() >= 0 && schema.get_int64() <= std::numeric_limits<std::uint32_t>::max())
    out.schema = static_cast<std::uint32_t>(schema.get_int64());
  else if (schema.is_int64() || schema.is_uint64())
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", json::serialize(schema)));
  else
    return std::unexpected(invalid_type(schema, "u32"));
  // All three are read before any is checked; the checks below decide which error wins. With both
  // version and updated malformed, version is the one reported.
  auto version = text(m, "version");
  auto created = time(m, "created");
  auto updated = time(m, "updated");
  if (!version)
    return std::unexpected(version.error());
  if (!created)
    return std::unexpected(created.error());
  if (!updated)
    return std::unexpected(updated.error());
  out.version = *version;
  out.created = *created;
  out.updated = *updated;
  const json::value& entries = m.at("entries");
  if (!entries.is_object())
    return std::unexpected(invalid_type(entries, "a map"));
  // An empty map is accepted and leaves out.entries empty.
  for (const auto& [name, value] : entries.get_object()) {
    auto entry = record(value, "ManifestEntry", {"state", "version", "created", "source", "versions"});
    if (!entry)
      return std::unexpected(entry.error());
    const json::object& e = **entry;
    ManifestEntry me;
    auto state = text(e, "state");
    if (!state)
      return std::unexpected(state.error());
    // The comparison is exact, so "Active" is refused. Once it passes, only two values remain and
    // a single flag can hold the state.
    if (*state != "active" && *state != "deleted")
      return std::unexpected(fmt::format("unknown variant `{}`, expected `active` or `deleted`", *state));
    me.deleted = *state == "deleted";
    auto ev = text(e, "version");
    auto ec = time(e, "created");
    auto es = text(e, "source");
    if (!ev)
      return std::unexpected(ev.error());
    if (!ec)
      return std::unexpected(ec.error());
    if (!es)
      return std::unexpected(es.error());
    me.version = *ev;
    me.created = *ec;
    me.source = *es;
    const json::value& versions = e.at("versions");
    if (!versions.is_array())
      return std::unexpected(invalid_type(versions, "a sequence"));
    // Stamps keep the order of the document. An empty sequence is accepted.
    for (const json::value& stamp_value : versions.get_array()) {
      auto stamp = record(stamp_value, "VersionStamp", {"version", "when", "changed"});
      if (!stamp)
        return std::unexpected(stamp.error());
      const json::object& s = **stamp;
      auto sv = text(s, "version");
      auto sw = time(s, "when");
      if (!sv)
        return std::unexpected(sv.error());
      if (!sw)
        return std::unexpected(sw.error());
      const json::value& changed = s.at("changed");
      if (!changed.is_bool())
        return std::unexpected(invalid_type(changed, "a boolean"));
      me.versions.push_back(VersionStamp{*sv, *sw, changed.get_bool()});
    }
    out.entries[std::string(name)] = std::move(me);
  }
  return out;
}

} // namespace qx::kubernetes
