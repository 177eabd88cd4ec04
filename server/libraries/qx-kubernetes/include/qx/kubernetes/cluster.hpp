#pragma once
// The server inside its cluster: its pod context, the shared client and namespace every operation
// works in, and the operations on the system's objects (ConfigMaps, Secrets, Pods, Jobs, CronJobs,
// Deployments): reads, writes that read first and then create or replace, deletions that count a
// missing object as deleted, stamping with the system's labels, companions owned by a workload, the
// instance manifest and the pod logs of a worker.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "qx/bridge/workloads.hpp"
#include "qx/bridge/workspace.hpp"
#include "qx/kubernetes/client.hpp"
#include "qx/kubernetes/errors.hpp"
#include "qx/kubernetes/naming.hpp"
#include "qx/objects/types/basic/timestamp.hpp"

namespace qx::kubernetes {

namespace json = boost::json;

struct PodContext {
  std::string namespace_;
  std::string pod_name;
  std::string service_account;
  std::string instance;
};

// The service account's namespace file, unless POD_NAMESPACE is set and not empty.
inline constexpr std::string_view namespace_file = "/var/run/secrets/kubernetes.io/serviceaccount/namespace";

// POD_NAMESPACE (or the namespace file, trimmed), POD_NAME, POD_SERVICE_ACCOUNT, POD_QUORILEX_INSTANCE.
std::expected<PodContext, KubeError> read_pod_context(std::string_view namespace_path = namespace_file);

// From QXV_KUBECONFIG (a base64 kubeconfig) when set and not empty, else in-cluster.
std::expected<std::shared_ptr<KubeClient>, KubeError> build_cluster_client();

// The namespace and the one client of the process; operations take it by reference.
struct ClusterContext {
  std::string namespace_;
  std::shared_ptr<KubeClient> client;
  // Where blocking work of the operations (running Python) is done.
  boost::asio::any_io_executor blocking;
};

// Runs the operation again, every 500 ms, while it fails with an unreachable cluster, until 30 s have
// passed since the first try; each retry logs "The cluster is not reachable yet while <what>; retrying".
template <class T> using ClientResult = std::expected<T, ClientFailure>;
asio::awaitable<ClientResult<json::value>>
retry_while_unreachable(std::string what, std::function<asio::awaitable<ClientResult<json::value>>()> operation,
                        std::chrono::milliseconds window = std::chrono::seconds(30));

// --- labels and phases ----------------------------------------------------------------------------

// The object's name, key and value of a label that does not map.
struct LabelProblem {
  std::string object;
  std::string key;
  std::string value;
};
std::string object_name(const json::value& object);
std::optional<objects::AtTime> creation_timestamp(const json::value& object);
std::expected<objects::WorkerId, LabelProblem> read_worker_id_label(const json::value& object);
std::expected<bridge::WorkloadKind, LabelProblem> read_decorator_label(const json::value& object);
bridge::WorkloadPhase pod_phase(const json::value& pod);
std::optional<objects::AtTime> pod_phase_since(const json::value& pod);
std::optional<objects::AtTime> parse_time(const json::value* text);

// --- paths ----------------------------------------------------------------------------------------

enum class ObjectKind : std::uint8_t { ConfigMap, Secret, Pod, Job, CronJob, Deployment };
// "/api/v1/namespaces/<ns>/configmaps", "/apis/batch/v1/namespaces/<ns>/jobs", ...
std::string collection_path(ObjectKind kind, std::string_view namespace_);

// --- ConfigMaps and Secrets -----------------------------------------------------------------------

using Entries = std::map<std::string, std::string>;
using FamilyListing = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

asio::awaitable<std::expected<FamilyListing, KubeError>>
list_configmap_family(const ClusterContext& cluster, std::optional<std::pair<std::string, std::string>> label);
asio::awaitable<std::expected<std::optional<Entries>, KubeError>> configmap_get_or_retry(const ClusterContext& cluster,
                                                                                         std::string name);
// data, then stringData over it.
asio::awaitable<std::expected<std::optional<Entries>, KubeError>> secret_read(const ClusterContext& cluster,
                                                                              std::string name);

// Reads, then creates or replaces the whole object (a replacement carries the read resource version
// and owner references); stamps it first.
struct ApplyArgs {
  std::string name;
  Entries content;
  std::map<std::string, std::string> labels;
  std::optional<json::value> owner;
  std::optional<std::string> family;
  std::optional<std::string> version;
};
asio::awaitable<std::expected<void, KubeError>> configmap_apply(const ClusterContext& cluster, ApplyArgs args);
asio::awaitable<std::expected<void, KubeError>> secret_apply(const ClusterContext& cluster, ApplyArgs args);

// --- deletion -------------------------------------------------------------------------------------

asio::awaitable<std::expected<void, KubeError>> delete_object(const ClusterContext& cluster, ObjectKind kind,
                                                              std::string name);

// --- workloads ------------------------------------------------------------------------------------

// Lists of one kind by a label selector; the failure's text names the selector and namespace.
asio::awaitable<std::expected<std::vector<json::value>, KubeError>> list_objects(const ClusterContext& cluster,
                                                                                 ObjectKind kind, std::string selector);

// Stamps and creates the workload; the created object as the cluster answers it.
asio::awaitable<std::expected<json::value, KubeError>> workload_apply(const ClusterContext& cluster, ObjectKind kind,
                                                                      json::value object);

// The owner reference to a created workload; a missing name or uid is a naming error.
std::expected<json::value, KubeError> owner_reference_of(ObjectKind kind, const json::value& created);

// Appends the owner reference to each companion, stamps it and creates it: the config maps, the
// secrets, then the trailing config map.
asio::awaitable<std::expected<void, KubeError>> create_companions(const ClusterContext& cluster, json::value owner,
                                                                  std::vector<json::value> config_maps,
                                                                  std::vector<json::value> secrets,
                                                                  std::optional<json::value> trailing,
                                                                  std::optional<std::string> version);

// Sets the part-of, version and extra labels of `metadata`; the version is resolved when not given.
asio::awaitable<std::expected<void, KubeError>> stamp_resource(const ClusterContext& cluster, json::object& metadata,
                                                               LabelPairs extra, std::optional<std::string> version);

// --- the instance manifest ------------------------------------------------------------------------

inline constexpr std::string_view manifest_configmap = "qx-sys-quorilex-manifest-manifest.yaml";

struct VersionStamp {
  std::string version;
  objects::AtTime when;
  bool changed = false;
};
struct ManifestEntry {
  bool deleted = false;
  std::string version;
  objects::AtTime created;
  std::string source;
  std::vector<VersionStamp> versions;
};
struct Manifest {
  std::uint32_t schema = 0;
  std::string version;
  objects::AtTime created;
  objects::AtTime updated;
  std::map<std::string, ManifestEntry> entries;
};
// One YAML document of the manifest; the failure is the decoder's message.
std::expected<Manifest, std::string> parse_manifest(std::string_view text);

// A failure of the version resolution: a ConfigMap read error or a ManifestError.
using VersionFailure = AreaError;
asio::awaitable<std::expected<std::optional<Manifest>, VersionFailure>>
read_instance_manifest_configmap(const ClusterContext& cluster);
asio::awaitable<std::expected<std::string, VersionFailure>> resolve_instance_version(const ClusterContext& cluster);

// --- pod logs -------------------------------------------------------------------------------------

// The worker's pod logs, container by container, each after a header; read as the caller pulls.
std::unique_ptr<bridge::LogStream> open_worker_log_stream(const ClusterContext& cluster, std::string worker_id,
                                                          bool follow);

} // namespace qx::kubernetes
