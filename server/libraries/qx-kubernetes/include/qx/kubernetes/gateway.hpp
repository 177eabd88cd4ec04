#pragma once
// The Kubernetes implementation of the worker bridge: worker messages become Pods, Jobs and CronJobs
// built from pod templates; workloads are observed and removed for the recovery loop; worker logs are
// their pods' logs; connections are a ConfigMap and a Secret each; the server catalog is built in.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "qx/bridge/provider.hpp"
#include "qx/kubernetes/cluster.hpp"
#include "qx/kubernetes/config_records.hpp"

namespace qx::kubernetes {

enum class TemplateKind : std::uint8_t { Pod, Deployment, Job, CronJob };

struct PodTemplate {
  TemplateKind kind;
  // One YAML document with placeholders.
  std::string text;
};
using PodTemplates = std::map<std::string, PodTemplate>;

// Messages into workloads; nothing stays locked.
class Messenger final : public bridge::MessageQueue {
public:
  Messenger(ClusterContext cluster, PodTemplates templates, std::optional<std::string> pod_settings)
      : cluster_(std::move(cluster)), templates_(std::move(templates)), pod_settings_(std::move(pod_settings)) {}

  asio::awaitable<std::expected<bridge::QueuedMessage, bridge::QueueError>>
  put(std::string id, bridge::OrchestratorMessage message) override;
  asio::awaitable<std::expected<void, bridge::QueueError>> commit(const bridge::QueuedMessage& queued) override;
  asio::awaitable<std::expected<void, bridge::QueueError>> rollback(const bridge::QueuedMessage& queued) override;
  asio::awaitable<std::vector<bridge::QueuedMessage>> locked_messages() override;

private:
  ClusterContext cluster_;
  PodTemplates templates_;
  std::optional<std::string> pod_settings_;
};

class KubeWorkloadObserver final : public bridge::WorkloadObserver {
public:
  explicit KubeWorkloadObserver(ClusterContext cluster) : cluster_(std::move(cluster)) {}
  asio::awaitable<Result<std::vector<bridge::ObservedWorkload>>> observe() override;
  asio::awaitable<Result<void>> remove(bridge::WorkloadRef workload) override;

private:
  ClusterContext cluster_;
};

class KubeWorkerHarvester final : public bridge::WorkerWorkspace {
public:
  explicit KubeWorkerHarvester(ClusterContext cluster) : cluster_(std::move(cluster)) {}
  asio::awaitable<std::expected<std::unique_ptr<bridge::LogStream>, bridge::LogBridgeError>>
  log_files(const bridge::WorkerLogQuery& query) override;
  asio::awaitable<std::expected<std::unique_ptr<bridge::LogStream>, bridge::LogBridgeError>>
  tail(const bridge::WorkerLogQuery& query) override;

private:
  ClusterContext cluster_;
};

class ConnectionRegistrar final : public bridge::ConnectionStore {
public:
  explicit ConnectionRegistrar(ClusterContext cluster) : cluster_(std::move(cluster)) {}

  asio::awaitable<Result<records::ConnectionRead>>
  upsert(objects::ProjectId project_id, objects::ConnectionId connection_id, objects::CollectionName collection_name,
         objects::CollectionId collection_id, const records::ConnectionUpsert& upsert) override;
  asio::awaitable<Result<records::ConnectionRead>> read(objects::ProjectId project_id,
                                                        objects::ConnectionId connection_id) override;
  asio::awaitable<Result<bridge::ConnectionHydrated>> read_hydrated(objects::ProjectId project_id,
                                                                    objects::ConnectionId connection_id) override;
  asio::awaitable<Result<void>> drop_connection(objects::ProjectId project_id,
                                                objects::ConnectionId connection_id) override;

private:
  ClusterContext cluster_;
};

class CatalogLibrarian final : public bridge::ServerCatalog {
public:
  explicit CatalogLibrarian(boost::asio::any_io_executor blocking) : blocking_(std::move(blocking)) {}
  asio::awaitable<std::expected<std::optional<std::string>, bridge::EtcError>>
  read(const bridge::CatalogEntry& entry) override;
  // The same on the calling thread (it may run the info program, once per process).
  std::expected<std::optional<std::string>, bridge::EtcError> read_now(bridge::CatalogEntry entry) const;

private:
  boost::asio::any_io_executor blocking_;
};

class KubeBridgeProvider final : public bridge::BridgeProvider {
public:
  KubeBridgeProvider(ClusterContext cluster, PodContext pod, PodTemplates templates,
                     std::optional<std::string> pod_settings);
  bool takes_supervisor_messages() const override { return false; }
  bool stops_workers_at_once() const override { return true; }
  bool versions_name_connection_kind() const override { return true; }
  CatalogLibrarian& catalog() override { return catalog_; }
  KubeWorkerHarvester& workspace() override { return workspace_; }
  ConnectionRegistrar& connections() override { return connections_; }
  Messenger& messaging() override { return messaging_; }
  KubeWorkloadObserver* observer() override { return &observer_; }

  const PodContext& pod() const { return pod_; }

private:
  PodContext pod_;
  CatalogLibrarian catalog_;
  KubeWorkerHarvester workspace_;
  ConnectionRegistrar connections_;
  Messenger messaging_;
  KubeWorkloadObserver observer_;
};

// The template table from the "pod" ConfigMap family listing; an entry that is not UTF-8 or a
// document of another kind than the workloads and the skipped service and authorization kinds fails.
std::expected<PodTemplates, KubeError> load_pod_templates(const FamilyListing& listing);

// The Kubernetes bridge as start-up creates it: the pod context, the client, the pod templates and the
// instance configuration text. Blocking work of the components runs on `blocking`.
asio::awaitable<std::expected<bridge::BridgeProviderHandle, KubeError>>
create_kube_bridge_provider(boost::asio::any_io_executor blocking);

} // namespace qx::kubernetes
