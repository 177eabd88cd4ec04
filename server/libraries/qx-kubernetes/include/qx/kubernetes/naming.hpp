#pragma once
// Names and labels of the system's Kubernetes objects: object names derived from identifiers, the
// label domain and its keys, label values, the placement labels of a workload and the resource
// requests written into its containers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "qx/kubernetes/errors.hpp"

namespace qx::kubernetes {

// The domain of the system's own label keys.
inline constexpr std::string_view label_domain = "quorilex.io";
inline constexpr std::string_view part_of_key = "app.kubernetes.io/part-of";
inline constexpr std::string_view part_of_value = "quorilex";
inline constexpr std::string_view component_key = "app.kubernetes.io/component";

// "<domain>/<name>".
std::string label_key(std::string_view name);

enum class NameSegment : std::uint8_t { Component, Name, WorkerId };
std::string_view name_segment_text(NameSegment segment);

using LabelPairs = std::vector<std::pair<std::string, std::string>>;

// Lower-cased, only the ASCII letters and digits kept; nothing left fails with InvalidNameSegment.
std::expected<std::string, AreaError> name_segment(NameSegment segment, std::string_view text);

// Whether the whole text matches ^[a-z0-9]([-a-z0-9.]*[a-z0-9])?$ (its length is not checked).
bool is_dns_subdomain(std::string_view text);

inline constexpr std::size_t max_name_length = 253;

// "qx-conn-" and the connection id's segment.
std::expected<std::string, AreaError> connection_object_name(std::string_view connection_id);

// "<prefix>-<id>", both reduced to their segments; the name must be a DNS subdomain of at most 253
// characters.
std::expected<std::string, AreaError> workload_object_name(std::string_view prefix, std::string_view id);

// A valid label value: characters other than ASCII letters, digits, "-", "." and "_" become "-", at
// most 63 characters are kept, and non-alphanumeric characters at either end are cut off.
std::string label_value(std::string_view text);

// The component and tier labels of a label map (a JSON object, or null).
std::pair<std::optional<std::string>, std::optional<std::string>> placement_labels(const boost::json::value* labels);

struct ResourcesSettings {
  std::optional<std::string> cpu;
  std::optional<std::string> memory;
  std::optional<std::string> disk;
  bool any() const { return cpu || memory || disk; }
};

// Writes each given quantity into the container's resources.requests; limits stay.
void set_resource_requests(const ResourcesSettings& settings, boost::json::object& container);

// The `configmap-family` (or `secret-family`) label of a family; none without one.
LabelPairs configmap_family_labels(const std::optional<std::string>& family);
LabelPairs secret_family_labels(const std::optional<std::string>& family);

// "app.kubernetes.io/part-of=quorilex", then "key=value" of the given pair.
std::string part_of_selector(const std::optional<std::pair<std::string, std::string>>& pair);

// The value of a variable that must be set: EnvironmentVariableMissing (code 100) otherwise.
std::expected<std::string, KubeError> required_env_var(const std::string& name);

} // namespace qx::kubernetes
