/*
 * Turns free text into Kubernetes object names, label values, label pairs and selectors, and fills
 * in a container's resource requests. Object names are built from segments reduced to lower-case
 * ASCII letters and digits, then checked for form and length, and a text that cannot yield a name
 * comes back as an AreaError. Label values are repaired instead of refused, so they may end up
 * empty. The functions share no mutable state and can be called in any order.
 */
#include "qx/kubernetes/naming.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "qx/common/env.hpp"

namespace qx::kubernetes {

namespace json = boost::json;

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Full Unicode lower-casing; text that is not UTF-8 is lowered byte by byte.
std::string lower(std::string_view text) {
  // ICU would replace malformed bytes with U+FFFD; this path leaves every byte outside A-Z as it
  // was.
  if (!common::is_valid_utf8(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the host: under Turkish rules "I" would become
  // a dotless letter, which name_segment would then drop.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

AreaError naming(std::string_view variant, std::vector<std::string> values) {
  return AreaError::make(naming_error, variant, std::move(values));
}

} // namespace

std::string label_key(std::string_view name) { return fmt::format("{}/{}", label_domain, name); }

std::string_view name_segment_text(NameSegment segment) {
  switch (segment) {
  case NameSegment::Component: return "component";
  case NameSegment::Name: return "name";
  case NameSegment::WorkerId: return "workerid";
  }
  return "name";
}

// Drops every other character instead of replacing it, so "My-Worker_01" gives "myworker01", and
// "a-b" and "ab" give the same segment. A text with nothing left, such as "--", is an error that
// carries the original text.
std::expected<std::string, AreaError> name_segment(NameSegment segment, std::string_view text) {
  std::string out;
  // Lowering comes before the filter because some non-ASCII letters lower to ASCII ones: the
  // Kelvin sign becomes "k" and is kept.
  for (char c : lower(text))
    if (ascii_alnum(c))
      out += c;
  if (out.empty())
    return std::unexpected(naming("InvalidNameSegment", {std::string(name_segment_text(segment)), std::string(text),
                                                         "must contain at least one ASCII alphanumeric character"}));
  return out;
}

// Tests the characters and both ends only; callers compare the length with max_name_length
// themselves. Upper case is refused, so the text must be lowered first.
bool is_dns_subdomain(std::string_view text) {
  if (text.empty())
    return false;
  auto edge = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!edge(text.front()) || !edge(text.back()))
    return false;
  for (char c : text)
    if (!edge(c) && c != '-' && c != '.')
      return false;
  return true;
}

// "Conn_42" gives "qx-conn-conn42". An id without any ASCII letter or digit fails with the error
// of name_segment, before the prefix is added.
std::expected<std::string, AreaError> connection_object_name(std::string_view connection_id) {
  auto segment = name_segment(NameSegment::Component, connection_id);
  if (!segment)
    return std::unexpected(segment.error());
  std::string name = "qx-conn-" + *segment;
  if (!is_dns_subdomain(name))
    return std::unexpected(naming("InvalidConfigmapName", {name}));
  // The name is pure ASCII by now, so its size in bytes is also its length in characters. A long
  // name is refused, not cut, since cutting could make two ids share one name.
  if (name.size() > max_name_length)
    return std::unexpected(naming("AssembledIdentifierTooLong", {name, std::to_string(max_name_length)}));
  return name;
}

// Segments hold no dashes, so the one added here is the only one and marks where the prefix ends:
// "Api Server" and "W-7" give "apiserver-w7". When both parts are unusable, the error for the
// prefix is the one returned.
std::expected<std::string, AreaError> workload_object_name(std::string_view prefix, std::string_view id) {
  auto head = name_segment(NameSegment::Component, prefix);
  if (!head)
    return std::unexpected(head.error());
  auto tail = name_segment(NameSegment::WorkerId, id);
  if (!tail)
    return std::unexpected(tail.error());
  std::string name = *head + "-" + *tail;
  if (!is_dns_subdomain(name))
    return std::unexpected(naming("AssembledIdentifierInvalid", {name}));
  if (name.size() > max_name_length)
    return std::unexpected(naming("AssembledIdentifierTooLong", {name, std::to_string(max_name_length)}));
  return name;
}

// Keeps case, dashes, dots and underscores, unlike name_segment. "é-Web app!" becomes "--Web-app-"
// and, once trimmed, "Web-app"; a text without ASCII letters or digits gives an empty string.
std::string label_value(std::string_view text) {
  // Counted by characters: a multi-byte character becomes one dash.
  std::string out;
  std::size_t count = 0;
  // Each round adds exactly one character, so the output stays within the 63 that Kubernetes
  // allows for a label value.
  for (std::size_t i = 0; i < text.size() && count < 63; ++count) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many bytes to skip. A stray continuation byte counts as one and
    // becomes a dash; a sequence cut off at the end moves i past the size, which ends the loop.
    const std::size_t width = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    const bool kept = width == 1 && (ascii_alnum(text[i]) || text[i] == '-' || text[i] == '.' || text[i] == '_');
    out += kept ? text[i] : '-';
    i += width;
  }
  // Kubernetes wants a letter or digit at both ends. Trimming has to follow the cut, which can
  // itself leave a dash last, so the result may be shorter than 63 even for a long text.
  std::size_t begin = 0;
  while (begin < out.size() && !ascii_alnum(out[begin]))
    ++begin;
  std::size_t end = out.size();
  while (end > begin && !ascii_alnum(out[end - 1]))
    --end;
  return out.substr(begin, end - begin);
}

// Gives the component first and the tier second, each looked up on its own. A null pointer, a
// value that is not an object and a label that is not a string all count as absent, not as errors.
std::pair<std::optional<std::string>, std::optional<std::string>> placement_labels(const json::value* labels) {
  std::pair<std::optional<std::string>, std::optional<std::string>> out;
  if (labels == nullptr || !labels->is_object())
    return out;
  const json::object& map = labels->get_object();
  if (auto* c = map.if_contains(component_key); c && c->is_string())
    out.first = std::string(c->get_string());
  if (auto* t = map.if_contains(label_key("tier")); t && t->is_string())
    out.second = std::string(t->get_string());
  return out;
}

// Merges into what the container already has: settings that are unset leave existing requests
// alone, and other members of "resources", such as limits, stay.
void set_resource_requests(const ResourcesSettings& settings, json::object& container) {
  json::value& resources = container["resources"];
  // operator[] inserts a null for a missing key, so this covers both an absent member and one of
  // the wrong kind, which is overwritten.
  if (!resources.is_object())
    resources = json::object();
  json::value& requests = resources.get_object()["requests"];
  if (!requests.is_object())
    requests = json::object();
  json::object& map = requests.get_object();
  if (settings.cpu)
    map["cpu"] = *settings.cpu;
  if (settings.memory)
    map["memory"] = *settings.memory;
  if (settings.disk)
    map["ephemeral-storage"] = *settings.disk;
}

// No family gives an empty list, so a caller can append the result without testing for it.
LabelPairs configmap_family_labels(const std::optional<std::string>& family) {
  if (!family)
    return {};
  return {{label_key("configmap-family"), *family}};
}

LabelPairs secret_family_labels(const std::optional<std::string>& family) {
  if (!family)
    return {};
  return {{label_key("secret-family"), *family}};
}

// The comma means "and" in a Kubernetes label selector, so the extra pair narrows the match and
// never widens it.
std::string part_of_selector(const std::optional<std::pair<std::string, std::string>>& pair) {
  std::string out = fmt::format("{}={}", part_of_key, part_of_value);
  if (pair)
    out += fmt::format(",{}={}", pair->first, pair->second);
  return out;
}

// A variable without a value is reported as a pod context error that carries its name, so the
// caller can tell which one was needed.
std::expected<std::string, KubeError> required_env_var(const std::string& name) {
  if (auto value = common::env_text(name))
    return *value;
  return std::unexpected(
      kube_error(KubeError::Case::PodContext, kube_pod_context_error, "EnvironmentVariableMissing", {name}));
}

} // namespace qx::kubernetes
