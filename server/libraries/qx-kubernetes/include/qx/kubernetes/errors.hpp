#pragma once
// The error enumerations of the Kubernetes client and runtime. Each enumeration is a table of
// variants (name, code, message pattern, field names); a value is one variant with its field texts.
// Patterns name their fields ("{namespace}") or number them ("{0}") for tuple variants.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qx/error.hpp"

namespace qx::kubernetes {

struct VariantSpec {
  std::string_view name;
  std::uint16_t code;
  std::string_view pattern;
  // Comma-separated field names; numbers for tuple variants.
  std::string_view fields;
};

struct ErrorSpec {
  std::string_view type;
  std::span<const VariantSpec> variants;
};

// One error of one enumeration; converts into QxError under the enumeration's name.
class AreaError {
public:
  // `values` in the order of the variant's fields. Throws std::logic_error for an unknown variant.
  static AreaError make(const ErrorSpec& spec, std::string_view variant, std::vector<std::string> values);

  std::string_view type_name() const { return spec_->type; }
  std::string_view variant() const { return variant_->name; }
  std::uint16_t code() const { return variant_->code; }
  std::string message() const;
  // "Variant { field: \"value\", ... }", or "Variant(\"a\", \"b\")" for tuple variants.
  std::string debug() const;

private:
  const ErrorSpec* spec_ = nullptr;
  const VariantSpec* variant_ = nullptr;
  std::vector<std::string> values_;
};

// The enumerations.
extern const ErrorSpec kube_client_error;
extern const ErrorSpec kube_cluster_error;
extern const ErrorSpec kube_configmap_error;
extern const ErrorSpec kube_secret_error;
extern const ErrorSpec kube_cronjob_error;
extern const ErrorSpec kube_job_error;
extern const ErrorSpec kube_deployment_error;
extern const ErrorSpec kube_pod_error;
extern const ErrorSpec kube_disruption_error;
extern const ErrorSpec kube_stamp_error;
extern const ErrorSpec kubeconfig_error;
extern const ErrorSpec kube_messaging_error;
extern const ErrorSpec kube_namespace_error;
extern const ErrorSpec kube_pod_context_error;
extern const ErrorSpec kube_rbac_error;
extern const ErrorSpec kube_service_error;
extern const ErrorSpec naming_error;
extern const ErrorSpec kube_connection_error;
extern const ErrorSpec manifest_error;
extern const ErrorSpec resolver_error;
extern const ErrorSpec cli_error;
extern const ErrorSpec provider_error;
extern const ErrorSpec instance_config_error;
extern const ErrorSpec observer_error;

// The top-level Kubernetes error: the area that failed and its error.
class KubeError {
public:
  enum class Case : std::uint8_t {
    Client,
    Cluster,
    ConfigMap,
    CronJob,
    Deployment,
    Disruption,
    Job,
    Stamp,
    Kubeconfig,
    Messaging,
    Namespace,
    Pod,
    PodContext,
    Rbac,
    Secret,
    Service,
    Naming,
  };

  KubeError(Case which, AreaError error) : case_(which), error_(std::move(error)) {}

  Case which() const { return case_; }
  const AreaError& error() const { return error_; }
  // The carried error's name and code: a KubeError passed on whole (start-up) converts as it does.
  std::string_view type_name() const { return error_.type_name(); }
  std::uint16_t code() const { return error_.code(); }
  std::string message() const { return error_.message(); }
  std::string debug() const;
  // The carried error alone (the case is not kept).
  QxError to_qx() && { return QxError(std::move(error_)); }

private:
  Case case_;
  AreaError error_;
};

std::string_view case_name(KubeError::Case which);

// Shorthands for the errors the client and gateway raise.
KubeError kube_error(KubeError::Case which, const ErrorSpec& spec, std::string_view variant,
                     std::vector<std::string> values);

// The outcome of a runtime command that failed: its exit status and the error behind it.
struct CommandError {
  enum class Status : std::uint8_t {
    Success,
    NoAction,
    Cancelled,
    Aborted,
    GeneralError,
    QuorilexError,
    QuorilexSigInt,
    QuorilexSigKill,
    QuorilexSigTerm,
  };
  Status status;
  std::optional<QxError> source;

  // GeneralError for server-side kinds (internal, not implemented, unexpected, a status of 500 and
  // more), QuorilexError otherwise.
  static CommandError from(QxError error);
  std::string debug() const;
};

std::string_view command_status_name(CommandError::Status status);

} // namespace qx::kubernetes
