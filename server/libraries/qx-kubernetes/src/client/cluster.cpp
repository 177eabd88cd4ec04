// The pod context, the client of the process, the retry while the cluster is not reachable yet, and
// the readers of the system's labels and of pod phases.
#include <fstream>
#include <iterator>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "qx/common/env.hpp"
#include "qx/common/logging.hpp"
#include "qx/kubernetes/cluster.hpp"
#include "qx/kubernetes/naming.hpp"
#include "qx/objects/base64.hpp"

namespace qx::kubernetes {

namespace fs = std::filesystem;

namespace {

spdlog::logger& client_log() {
  // The logger is looked up on the first call and the reference kept for later ones.
  static spdlog::logger& log = common::log_target("qx_kubernetes::client");
  return log;
}

// Follows the keys down through nested objects. A missing key, or a value on the way that is no
// object, gives null. The result points into the given value and is valid only as long as that
// value is.
const json::value* path_of(const json::value& value, std::initializer_list<std::string_view> keys) {
  const json::value* at = &value;
  for (std::string_view key : keys) {
    if (!at->is_object())
      return nullptr;
    at = at->get_object().if_contains(key);
    if (at == nullptr)
      return nullptr;
  }
  return at;
}

// A missing field, one that is no string and an empty string all come back as "", so use this only
// where the difference does not matter.
std::string text_at(const json::value& value, std::initializer_list<std::string_view> keys) {
  const json::value* at = path_of(value, keys);
  return at != nullptr && at->is_string() ? std::string(at->get_string()) : std::string();
}

// " prod\n" has its first kept character at 1 and its last at 4, so 4 - 1 + 1 = 4 characters
// remain: "prod". Text of white space only gives an empty string.
std::string trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\n\r\f\v");
  if (begin == std::string_view::npos)
    return {};
  const auto end = text.find_last_not_of(" \t\n\r\f\v");
  return std::string(text.substr(begin, end - begin + 1));
}

KubeError pod_context(std::string_view variant, std::vector<std::string> values) {
  return kube_error(KubeError::Case::PodContext, kube_pod_context_error, variant, std::move(values));
}

} // namespace

// The namespace comes from the environment or else from the given file, while the other three
// values must be in the environment. The first problem ends the reading, so no partly filled
// context is returned.
std::expected<PodContext, KubeError> read_pod_context(std::string_view namespace_path) {
  PodContext context;
  const auto given = common::env_text("POD_NAMESPACE");
  // A variable that is set but empty counts as unset and leads to the file.
  if (given && !given->empty()) {
    context.namespace_ = *given;
  } else {
    std::error_code ec;
    const fs::path path(namespace_path);
    // A failing status query is reported as a missing file too.
    if (const fs::file_status status = fs::status(path, ec); ec || !fs::exists(status))
      return std::unexpected(pod_context("NamespaceFileMissing", {std::string(namespace_path)}));
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that exists but cannot be opened has the fail bit set without the end-of-file bit,
    // and is caught here.
    if (!in.good() && !in.eof())
      return std::unexpected(pod_context("NamespaceFileReadFailed", {std::string(namespace_path), "read error"}));
    if (!common::is_valid_utf8(content))
      return std::unexpected(
          pod_context("NamespaceFileReadFailed", {std::string(namespace_path), "stream did not contain valid UTF-8"}));
    // Such files may end in a newline, which would otherwise end up in request paths. The
    // environment's value is taken as it is.
    context.namespace_ = trim(content);
  }
  // Pairs each variable with the field it fills, so a further required value needs only another
  // pair.
  for (auto [name, field] :
       {std::pair{"POD_NAME", &context.pod_name}, std::pair{"POD_SERVICE_ACCOUNT", &context.service_account},
        std::pair{"POD_QUORILEX_INSTANCE", &context.instance}}) {
    auto value = required_env_var(name);
    if (!value)
      return std::unexpected(std::move(value).error());
    *field = std::move(*value);
  }
  return context;
}

// A base64 kubeconfig in the environment wins over the pod's service account. Once it is set, a
// fault in it is an error and does not lead to the service account.
std::expected<std::shared_ptr<KubeClient>, KubeError> build_cluster_client() {
  // Every failure below leaves through this helper, so each is logged once and returned with its
  // cause.
  auto failed = [](std::string_view variant, std::string cause) {
    KubeError error = kube_error(KubeError::Case::Client, kube_client_error, variant, {std::move(cause)});
    common::log_target("qx_kubernetes::runtime::reporting")
        .error("\nError: Failed to build pod kubernetes client: {}", error.message());
    return std::unexpected(std::move(error));
  };
  const auto encoded = common::env_text("QXV_KUBECONFIG");
  std::expected<ClusterConfig, std::string> config;
  if (encoded && !encoded->empty()) {
    auto decoded = objects::base64_decode(*encoded);
    if (!decoded)
      return failed("BuildFailed", fmt::format("Could not decode encoded value: {}.", decoded.error()));
    if (!common::is_valid_utf8(*decoded))
      return failed("BuildFailed", "the decoded kubeconfig is not valid UTF-8");
    // The kubeconfig comes from a variable and has no folder of its own, so relative paths in it
    // are resolved against the current directory.
    config = config_from_kubeconfig(*decoded, common::current_dir_or_panic());
    if (!config)
      return failed("BuildFailed", config.error());
  } else {
    config = incluster_config();
    if (!config)
      return failed("InclusterConfigFailed", config.error());
  }
  auto client = KubeClient::create(std::move(*config));
  if (!client)
    return failed("BuildFailed", client.error());
  return std::move(*client);
}

// Repeats the operation while it fails as unreachable; a success or any other failure is returned
// at once. It takes a function because an awaitable can be awaited only once, so each attempt
// needs a new one.
asio::awaitable<ClientResult<json::value>>
retry_while_unreachable(std::string what, std::function<asio::awaitable<ClientResult<json::value>>()> operation,
                        std::chrono::milliseconds window) {
  const auto deadline = std::chrono::steady_clock::now() + window;
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    auto result = co_await operation();
    // The window is tested after an attempt, so there is at least one even when it is zero, and
    // the last may start after it has passed. With 2000 ms, a failure at 1900 ms still leads to a
    // pause and a try at about 2400 ms, whose result is final.
    if (result || !result.error().unreachable() || std::chrono::steady_clock::now() >= deadline)
      co_return result;
    client_log().debug("The cluster is not reachable yet while {}; retrying", what);
    asio::steady_timer pause(executor, std::chrono::milliseconds(500));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// --- labels and phases ----------------------------------------------------------------------------

std::string object_name(const json::value& object) { return text_at(object, {"metadata", "name"}); }

// Accepts null so that the result of path_of can be passed straight in; missing, non-string and
// unparsable times all become nullopt.
std::optional<objects::AtTime> parse_time(const json::value* text) {
  if (text == nullptr || !text->is_string())
    return std::nullopt;
  auto parsed = objects::AtTime::parse(text->get_string());
  if (!parsed)
    return std::nullopt;
  return *parsed;
}

std::optional<objects::AtTime> creation_timestamp(const json::value& object) {
  return parse_time(path_of(object, {"metadata", "creationTimestamp"}));
}

namespace {

// Unlike text_at, this keeps a missing label apart from one that is present but empty.
std::optional<std::string> label_of(const json::value& object, const std::string& key) {
  const json::value* labels = path_of(object, {"metadata", "labels"});
  if (labels == nullptr || !labels->is_object())
    return std::nullopt;
  const json::value* value = labels->get_object().if_contains(key);
  if (value == nullptr || !value->is_string())
    return std::nullopt;
  return std::string(value->get_string());
}

} // namespace

// A missing label and one that does not parse both end in a LabelProblem holding the object's
// name, the full key and the text found, which is "" for a missing label.
std::expected<objects::WorkerId, LabelProblem> read_worker_id_label(const json::value& object) {
  const std::string key = label_key("worker-id");
  const auto value = label_of(object, key);
  if (value)
    if (auto id = objects::WorkerId::parse(*value))
      return *id;
  return std::unexpected(LabelProblem{object_name(object), key, value.value_or("")});
}

// Several decorators share one kind: "publisher", "subscriber" and "transformer" are all Function.
// The match is exact, so "Publisher" is a LabelProblem, and a missing label equals none of the
// texts and ends there as well.
std::expected<bridge::WorkloadKind, LabelProblem> read_decorator_label(const json::value& object) {
  const std::string key = label_key("decorator");
  const auto value = label_of(object, key);
  if (value == std::optional<std::string>("publisher") || value == std::optional<std::string>("subscriber") ||
      value == std::optional<std::string>("transformer"))
    return bridge::WorkloadKind::Function;
  if (value == std::optional<std::string>("cron_publisher"))
    return bridge::WorkloadKind::Cron;
  if (value == std::optional<std::string>("stream_publisher"))
    return bridge::WorkloadKind::Streamer;
  return std::unexpected(LabelProblem{object_name(object), key, value.value_or("")});
}

bridge::WorkloadPhase pod_phase(const json::value& pod) {
  const json::value* phase = path_of(pod, {"status", "phase"});
  if (phase == nullptr || !phase->is_string())
    return bridge::WorkloadPhase::Unknown;
  const std::string_view p = phase->get_string();
  if (p == "Pending")
    return bridge::WorkloadPhase::Pending;
  if (p == "Running")
    return bridge::WorkloadPhase::Running;
  if (p == "Succeeded")
    return bridge::WorkloadPhase::Succeeded;
  if (p == "Failed")
    return bridge::WorkloadPhase::Failed;
  // A phase that is not listed above is treated like a missing one.
  return bridge::WorkloadPhase::Unknown;
}

// Estimates when the pod entered its current phase from whatever times the object holds. Succeeded
// and Failed pods get no time.
std::optional<objects::AtTime> pod_phase_since(const json::value& pod) {
  switch (pod_phase(pod)) {
  case bridge::WorkloadPhase::Pending: return creation_timestamp(pod);
  case bridge::WorkloadPhase::Running: {
    // Takes the first container in list order that reports a start, not the earliest one. If a pod
    // made at 10:00 has one waiting container and one running since 10:05, the answer is 10:05;
    // with no running container it is 10:00.
    const json::value* statuses = path_of(pod, {"status", "containerStatuses"});
    if (statuses != nullptr && statuses->is_array())
      for (const json::value& status : statuses->get_array())
        if (auto started = parse_time(path_of(status, {"state", "running", "startedAt"})))
          return started;
    return creation_timestamp(pod);
  }
  case bridge::WorkloadPhase::Unknown: {
    // The moment the pod stopped being ready is used here. The first Ready condition that is not
    // "True" decides, even when its time is missing, and then the result is nullopt.
    const json::value* conditions = path_of(pod, {"status", "conditions"});
    if (conditions != nullptr && conditions->is_array())
      for (const json::value& condition : conditions->get_array())
        if (text_at(condition, {"type"}) == "Ready" && text_at(condition, {"status"}) != "True")
          return parse_time(path_of(condition, {"lastTransitionTime"}));
    return std::nullopt;
  }
  default: return std::nullopt;
  }
}

// Core kinds live under /api/v1, the others under /apis with their group and version: a Job in
// "prod" gives "/apis/batch/v1/namespaces/prod/jobs". The namespace is inserted without escaping,
// and make_request puts the server's base path in front.
std::string collection_path(ObjectKind kind, std::string_view namespace_) {
  switch (kind) {
  case ObjectKind::ConfigMap: return fmt::format("/api/v1/namespaces/{}/configmaps", namespace_);
  case ObjectKind::Secret: return fmt::format("/api/v1/namespaces/{}/secrets", namespace_);
  case ObjectKind::Pod: return fmt::format("/api/v1/namespaces/{}/pods", namespace_);
  case ObjectKind::Job: return fmt::format("/apis/batch/v1/namespaces/{}/jobs", namespace_);
  case ObjectKind::CronJob: return fmt::format("/apis/batch/v1/namespaces/{}/cronjobs", namespace_);
  case ObjectKind::Deployment: return fmt::format("/apis/apps/v1/namespaces/{}/deployments", namespace_);
  }
  // Reached only with a value outside the cases above.
  return {};
}

} // namespace qx::kubernetes
