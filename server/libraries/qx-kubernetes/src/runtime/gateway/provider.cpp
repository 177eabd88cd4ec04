// The Kubernetes bridge at start-up: pod context, client, pod templates, instance configuration.
#include <boost/json.hpp>

#include "qx/common/env.hpp"
#include "qx/kubernetes/gateway.hpp"
#include "qx/kubernetes/yaml_json.hpp"

namespace qx::kubernetes {

KubeBridgeProvider::KubeBridgeProvider(ClusterContext cluster, PodContext pod, PodTemplates templates,
                                       std::optional<std::string> pod_settings)
    : pod_(std::move(pod)), catalog_(cluster.blocking), workspace_(cluster), connections_(cluster),
      messaging_(cluster, std::move(templates), std::move(pod_settings)), observer_(cluster) {}

std::expected<PodTemplates, KubeError> load_pod_templates(const FamilyListing& listing) {
  PodTemplates templates;
  for (const auto& [configmap, entries] : listing)
    for (const auto& [key, text] : entries) {
      if (!common::is_valid_utf8(text))
        return std::unexpected(
            kube_error(KubeError::Case::Messaging, kube_messaging_error, "TemplateNotUtf8", {configmap, key}));
      auto document = yaml_to_json(text);
      if (!document || !document->is_object())
        continue;
      const json::value* metadata = document->get_object().if_contains("metadata");
      const json::value* labels =
          metadata != nullptr && metadata->is_object() ? metadata->get_object().if_contains("labels") : nullptr;
      const json::value* component =
          labels != nullptr && labels->is_object() ? labels->get_object().if_contains(component_key) : nullptr;
      if (component == nullptr || !component->is_string())
        continue;
      const json::value* kind_value = document->get_object().if_contains("kind");
      const std::string kind =
          kind_value != nullptr && kind_value->is_string() ? std::string(kind_value->get_string()) : std::string();
      std::optional<TemplateKind> workload;
      if (kind == "Pod")
        workload = TemplateKind::Pod;
      else if (kind == "Deployment")
        workload = TemplateKind::Deployment;
      else if (kind == "Job")
        workload = TemplateKind::Job;
      else if (kind == "CronJob")
        workload = TemplateKind::CronJob;
      // The companions of a deployment, not workers; any other kind (a role included) is a mistake
      // that stops the start-up.
      else if (kind == "Service" || kind == "ServiceAccount" || kind == "PodDisruptionBudget")
        continue;
      else
        return std::unexpected(kube_error(KubeError::Case::Messaging, kube_messaging_error, "UnsupportedTemplateKind",
                                          {std::string(component->get_string()), kind}));
      templates[std::string(component->get_string())] = PodTemplate{*workload, text};
    }
  return templates;
}

asio::awaitable<std::expected<bridge::BridgeProviderHandle, KubeError>>
create_kube_bridge_provider(boost::asio::any_io_executor blocking) {
  // OpenSSL needs no process-wide provider installed: its default one serves TLS.
  QX_CO_TRY(PodContext pod, read_pod_context());
  QX_CO_TRY(auto client, build_cluster_client());
  ClusterContext cluster{pod.namespace_, std::move(client), std::move(blocking)};

  auto pods_family = std::optional(std::pair(label_key("configmap-family"), std::string("pod")));
  QX_CO_TRY(auto pod_listing, co_await list_configmap_family(cluster, std::move(pods_family)));
  QX_CO_TRY(auto templates, load_pod_templates(pod_listing));

  auto config_family = std::optional(std::pair(label_key("configmap-family"), std::string("config")));
  QX_CO_TRY(auto config_listing, co_await list_configmap_family(cluster, std::move(config_family)));
  std::optional<std::string> pod_settings;
  for (const auto& [configmap, entries] : config_listing) {
    for (const auto& [key, text] : entries)
      if (key == "quorilex.yaml" && common::is_valid_utf8(text)) {
        pod_settings = text;
        break;
      }
    if (pod_settings)
      break;
  }
  bridge::BridgeProviderHandle handle = std::make_shared<KubeBridgeProvider>(
      std::move(cluster), std::move(pod), std::move(templates), std::move(pod_settings));
  co_return handle;
}

} // namespace qx::kubernetes
