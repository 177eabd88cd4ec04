#pragma once
// The two configuration documents of a cluster installation: the instance settings (JSON, under
// CONTAINER_ROOT) and the pod configuration (YAML, the "quorilex.yaml" entry of the "config"
// ConfigMap family). Both are read leniently: unknown keys are skipped, absent optional fields take
// their defaults, and any failure fails the whole document.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "qx/kubernetes/naming.hpp"

namespace qx::kubernetes {

// --- instance settings ----------------------------------------------------------------------------

enum class InstanceState : std::uint8_t { Initialized, Created, Registered };
enum class ProviderKind : std::uint8_t { Vorlix, Docker, Eks, Fargate };
enum class Locality : std::uint8_t { Local, Remote };
enum class InstanceLogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error };

struct ClusterProperties {
  std::optional<std::string> context;
  std::optional<std::string> kubeconfig;
  bool current = false;
  std::optional<std::string> namespace_;
};
struct ClusterSettings {
  std::optional<std::string> kubeconfig;
  std::optional<std::string> context;
  std::optional<std::string> namespace_;
};
struct ClusterDescriptor {
  std::optional<std::string> kubeconfig;
  std::optional<std::string> context;
  std::optional<std::string> namespace_;
  std::optional<std::string> cluster;
  std::optional<std::string> url;
};
struct ClusterViews {
  ClusterProperties provided;
  ClusterSettings adjusted;
  ClusterDescriptor resolved;
};
struct AssignedPort {
  std::string role;
  std::string caption;
  std::uint16_t port = 0;
};
struct InstanceSettings {
  InstanceState state = InstanceState::Initialized;
  std::string name;
  ProviderKind provider = ProviderKind::Vorlix;
  Locality locality = Locality::Local;
  ClusterViews cluster;
  std::string version;
  std::string folder;
  std::vector<AssignedPort> ports;
  std::optional<InstanceLogLevel> loglevel;
};

// One JSON object, nothing but white space after it; the failure is the reader's message.
std::expected<InstanceSettings, std::string> read_instance_settings(std::string_view text);

// --- pod configuration ----------------------------------------------------------------------------

struct TolerationConfig {
  std::optional<std::string> key;
  std::optional<std::string> operator_;
  std::optional<std::string> value;
  std::optional<std::string> effect;
  std::optional<std::int64_t> toleration_seconds;
};
struct PlacementConfig {
  std::vector<std::pair<std::string, std::string>> selectors;
  std::vector<TolerationConfig> tolerations;
};
struct ComponentConfig {
  ResourcesSettings resources;
  PlacementConfig placement;
  std::optional<std::string> priority;
};
struct EnvNull {};
using EnvValue = std::variant<EnvNull, std::string, std::int64_t, std::uint64_t, double, bool>;
struct ServiceConfig {
  ComponentConfig service;
  ComponentConfig database;
  ComponentConfig apiserver;
  ComponentConfig aiagent;
  ComponentConfig aiembeddings;
  ComponentConfig aimetadata;
};
struct PodsConfig {
  std::vector<std::pair<std::string, EnvValue>> envs;
  ServiceConfig service;
  ComponentConfig function;
};
struct QuorilexConfig {
  PodsConfig pods;
};

// Exactly one YAML document.
std::expected<QuorilexConfig, std::string> read_quorilex_config(std::string_view text);

// The record for a template by its component and tier labels.
const ComponentConfig& component_config_for(const QuorilexConfig& config, const std::optional<std::string>& component,
                                            const std::optional<std::string>& tier);

// Resources on every container and init container, node selectors, tolerations and priority.
void apply_component_config(const ComponentConfig& config, boost::json::object& pod_spec);

} // namespace qx::kubernetes
