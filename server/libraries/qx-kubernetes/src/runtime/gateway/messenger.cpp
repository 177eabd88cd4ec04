// Worker messages as workloads: the route of a message to its pod template and object name, the
// stop and rollback deletions, and the start road (companions, labels, template resolution, creation).
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "qx/common/logging.hpp"
#include "qx/kubernetes/gateway.hpp"
#include "qx/kubernetes/resolver.hpp"
#include "qx/kubernetes/yaml_json.hpp"
#include "qx/objects/base64.hpp"

namespace qx::kubernetes {

namespace {

using bridge::QueuedMessage;
using bridge::QueueError;
using objects::MessageAction;
using QueueResult = std::expected<QueuedMessage, QueueError>;

spdlog::logger& messenger_log() {
  static spdlog::logger& log = common::log_target("qx_kubernetes::runtime::gateway::messaging::messenger");
  return log;
}

// Picks the accessor at compile time: id types with text() use it, the others must offer
// to_text().
template <class Id> std::string id_text(const Id& id) {
  if constexpr (requires { id.text(); })
    return std::string(id.text());
  else
    return id.to_text();
}

// Where a message leads: component is the key into the pod templates, prefix begins the object
// name, and start tells creation from deletion.
struct Route {
  std::string component;
  std::string prefix;
  bool start = true;
};

// First half of a template key. It differs from worker_text, which gives the value the worker
// reads from QX_WORKER: a cron trigger is "cron" in the key and "crontrigger" in the environment.
// The return after the switch covers values outside the enumeration.
std::string_view class_word(bridge::WorkerKind kind) {
  switch (kind) {
  case bridge::WorkerKind::Function: return "function";
  case bridge::WorkerKind::CronTrigger: return "cron";
  case bridge::WorkerKind::StageTrigger: return "stream";
  }
  return "function";
}

// For triggers this alone settles the name prefix. A function worker takes its prefix from
// decorator_prefix instead, so "fun" is not used by route_of for function starts.
std::string_view class_prefix(bridge::WorkerKind kind) {
  switch (kind) {
  case bridge::WorkerKind::Function: return "fun";
  case bridge::WorkerKind::CronTrigger: return "crn";
  case bridge::WorkerKind::StageTrigger: return "stm";
  }
  return "fun";
}

std::string_view worker_text(bridge::WorkerKind kind) {
  switch (kind) {
  case bridge::WorkerKind::Function: return "function";
  case bridge::WorkerKind::CronTrigger: return "crontrigger";
  case bridge::WorkerKind::StageTrigger: return "stagetrigger";
  }
  return "function";
}

// Serves both as the second half of a function's template key and as the value of QX_DECORATOR, so
// changing a word changes which template is found as well as what the worker sees.
std::string_view decorator_word(objects::Decorator d) {
  switch (d) {
  case objects::Decorator::Publisher: return "publisher";
  case objects::Decorator::Transformer: return "transformer";
  case objects::Decorator::Subscriber: return "subscriber";
  }
  return "publisher";
}

std::string_view decorator_prefix(objects::Decorator d) {
  switch (d) {
  case objects::Decorator::Publisher: return "pub";
  case objects::Decorator::Transformer: return "tfr";
  case objects::Decorator::Subscriber: return "sub";
  }
  return "pub";
}

QueueError backend(std::string text) { return QueueError::backend(std::move(text)); }

// Logs the refusal with the message id, then returns an error that names just the action; the id
// is found in the log alone.
QueueError refused_action(const std::string& id, std::string_view action) {
  messenger_log().error("Action not yet supported in Kubernetes messaging layer. id={} action={}", id, action);
  return backend(fmt::format("Action '{}' not yet supported in Kubernetes messaging layer.", action));
}

// Maps a message to its route without touching the cluster. put and rollback both call it, so the
// same message must give the same route each time, or rollback would delete under another name
// than put created.
std::expected<Route, QueueError> route_of(const std::string& id, const bridge::OrchestratorMessage& message) {
  using namespace bridge;
  return std::visit(
      [&](const auto& payload) -> std::expected<Route, QueueError> {
        using P = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<P, OrchestratorRequestMessagePayload>) {
          // These requests name their worker directly, and that one text is both template key and
          // name prefix. Stop and notify are refused.
          const RequestMessagePayload& request = payload.payload;
          if (request.action != MessageAction::Start)
            return std::unexpected(refused_action(id, request.action == MessageAction::Stop ? "Stop" : "Notify"));
          return Route{request.worker, request.worker, true};
        } else if constexpr (std::is_same_v<P, OrchestratorFunctionRequestMessagePayload>) {
          // A function worker with the transformer decorator gives the key "function-transformer"
          // and the prefix "tfr". If the start names another worker kind, the prefix follows the
          // kind: cron with publisher gives "cron-publisher" and "crn".
          if (const auto* start = std::get_if<FunctionStartRequest>(&payload.request)) {
            const std::string prefix(start->worker == WorkerKind::Function ? decorator_prefix(start->decorator)
                                                                           : class_prefix(start->worker));
            return Route{fmt::format("{}-{}", class_word(start->worker), decorator_word(start->decorator)), prefix,
                         true};
          }
          return std::unexpected(
              refused_action(id, std::holds_alternative<std::monostate>(payload.request) ? "Stop" : "Notify"));
        } else if constexpr (std::is_same_v<P, OrchestratorStageTriggerRequestMessagePayload> ||
                             std::is_same_v<P, OrchestratorCronRequestMessagePayload>) {
          using Start = std::variant_alternative_t<0, decltype(payload.request)>;
          // The first alternative of a trigger request is its start and the second its stop, for
          // stage and cron alike; reordering the variant would swap the two. Trigger keys end in
          // "-publisher" whatever the decorator.
          if (const auto* start = std::get_if<Start>(&payload.request))
            return Route{fmt::format("{}-publisher", class_word(start->worker)),
                         std::string(class_prefix(start->worker)), true};
          // The stop builds the same key and prefix as the start, for example "stream-publisher"
          // and "stm", so with the same id it arrives at the name of the object to delete.
          if (const auto* stop = std::get_if<1>(&payload.request))
            return Route{fmt::format("{}-publisher", class_word(stop->worker)), std::string(class_prefix(stop->worker)),
                         false};
          return std::unexpected(refused_action(id, "Notify"));
        } else {
          // Both response and exception payloads travel from a worker, not to one, so they have no
          // template and end as an error.
          constexpr std::string_view kind =
              std::is_same_v<P, OrchestratorResponseMessagePayload> ? "Response" : "Exception";
          messenger_log().error("Payload kind not expected in Kubernetes messaging layer. id={} kind={}", id, kind);
          return std::unexpected(backend(
              fmt::format("Payload kind '{}' message payloads are not expected in Kubernetes messaging layer: {}", kind,
                          message_debug(message))));
        }
      },
      message);
}

// Returns a pointer into the template map, not a copy, so it holds only as long as that entry
// stays in place. An unknown component logs the available names and becomes a backend error.
std::expected<const PodTemplate*, QueueError> template_of(const PodTemplates& templates, const std::string& id,
                                                          const std::string& component) {
  messenger_log().info("Looking up pod template component={}", component);
  auto found = templates.find(component);
  if (found != templates.end())
    return &found->second;
  std::string available;
  for (const auto& [name, _] : templates)
    available += (available.empty() ? "" : ", ") + name;
  messenger_log().warn("Pod template not found component={} available={}", component, available);
  const AreaError error = AreaError::make(kube_messaging_error, "TemplateNotFound", {component});
  messenger_log().error("Template not found. id={} template_key={} error={}", id, component, error.message());
  return std::unexpected(backend(error.message()));
}

// The name depends on nothing but prefix and message id. That lets a stop or a rollback find the
// object without any record of the start, provided it carries the same id.
std::expected<std::string, QueueError> name_of(const std::string& id, const std::string& prefix) {
  auto name = workload_object_name(prefix, id);
  if (!name) {
    messenger_log().error("Failed to derive kube name from worker and id. id={} prefix={} error={}", id, prefix,
                          name.error().message());
    return std::unexpected(backend(name.error().message()));
  }
  return *name;
}

// Used by put when a start resolves to a Deployment template; nothing has been created at that
// point.
QueueError not_routable(const std::string& id) {
  messenger_log().error("Template kind not routable by the Kubernetes messaging layer. id={} kind={}", id,
                        "authorization or service");
  return backend(fmt::format("Template kind '{}' is applied by the endpoint phase, not routed as a worker.",
                             "authorization or service"));
}

ObjectKind object_kind(TemplateKind kind) {
  switch (kind) {
  case TemplateKind::Pod: return ObjectKind::Pod;
  case TemplateKind::Deployment: return ObjectKind::Deployment;
  case TemplateKind::Job: return ObjectKind::Job;
  case TemplateKind::CronJob: return ObjectKind::CronJob;
  }
  return ObjectKind::Pod;
}

// --- the start road -------------------------------------------------------------------------------

// What a started worker needs beyond its template.
struct Start {
  // Stays true for requests that name their worker directly. Such a workload gets its name and
  // namespace but no added environment, labels, confinement or companions.
  bool generic = true;
  // Becomes the ConfigMap "<name>-main", which the init containers and the containers both read.
  Entries main_config;
  // Callback addresses, methods and authorization values; these go into a Secret and never into
  // main_config.
  Entries main_secret;
  LabelPairs labels;
  // Name of the connection's object in the cluster, empty when the request has no connection. It
  // feeds the template values and the environment of containers that ask for it.
  std::optional<std::string> connection_name;
  // Set for cron starts alone. It reaches the object through template resolution, so the template
  // has to refer to the value.
  std::optional<std::string> cron_schedule;
};

// The group separates the callbacks of one worker: "RESPONDER" gives QX_RESPONDER_URL and
// QX_RESPONDER_METHOD. Of the headers, just authorization is passed on, matched without regard to
// case; the length is compared first because std::equal reads as many characters as the key has.
void callback_keys(Entries& secret, std::string_view group, const bridge::Callback& callback) {
  secret[fmt::format("QX_{}_URL", group)] = std::string(callback.url.buffer());
  secret[fmt::format("QX_{}_METHOD", group)] = callback.method.name();
  for (const auto& [key, value] : callback.headers)
    if (key.size() == 13 && std::equal(key.begin(), key.end(), "authorization",
                                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
      secret[fmt::format("QX_{}_AUTHORIZATION", group)] = value;
}

// A value that label_value reduces to nothing adds no label at all, instead of one with an empty
// value.
void add_label(LabelPairs& labels, std::string_view name, std::string_view value) {
  std::string valid = label_value(value);
  if (!valid.empty())
    labels.emplace_back(label_key(name), std::move(valid));
}

// Labels shared by function, stage and cron starts. It is a template because the request types
// have the same field names but no common use through a base here.
template <class Request> void common_labels(Start& start, const Request& r) {
  add_label(start.labels, "project-id", id_text(r.project_id));
  add_label(start.labels, "collection-id", id_text(r.collection_id));
  add_label(start.labels, "collection", r.collection);
  add_label(start.labels, "function", r.function);
  if (!r.project.empty())
    add_label(start.labels, "project", r.project);
  if (r.connection_id) {
    add_label(start.labels, "connection-id", id_text(*r.connection_id));
    // Keeps what follows the last colon: "sales:orders" becomes "orders", and a name without a
    // colon is used whole.
    const std::size_t colon = r.connection.rfind(':');
    add_label(start.labels, "connection", colon == std::string::npos ? r.connection : r.connection.substr(colon + 1));
  }
}

// Must be called for a start route only: std::get throws if the request holds another alternative,
// and route_of has already refused or diverted those. A message of none of the three handled types
// returns the default, generic Start.
std::expected<Start, QueueError> start_of(const bridge::OrchestratorMessage& message) {
  using namespace bridge;
  Start start;
  // No connection id is fine and leaves the name empty; an id from which no name can be made fails
  // the whole start.
  auto connection = [&](const std::optional<objects::ConnectionId>& id) -> std::expected<void, QueueError> {
    if (!id)
      return {};
    auto name = connection_object_name(id_text(*id));
    if (!name)
      return std::unexpected(backend(AreaError::make(kube_messaging_error, "ConnectionNameDerivationFailed",
                                                     {id_text(*id), name.error().message()})
                                         .message()));
    start.connection_name = *name;
    return {};
  };
  if (const auto* f = std::get_if<OrchestratorFunctionRequestMessagePayload>(&message)) {
    const auto& r = std::get<FunctionStartRequest>(f->request);
    start.generic = false;
    start.main_config = {{"QX_WORKER", std::string(worker_text(r.worker))},
                         {"QX_WORKER_ID", r.worker_id},
                         {"QX_DECORATOR", std::string(decorator_word(r.decorator))}};
    callback_keys(start.main_secret, "RESOLVER", r.resolver);
    callback_keys(start.main_secret, "RESPONDER", r.responder);
    common_labels(start, r);
    add_label(start.labels, "function-id", id_text(r.function_id));
    // The worker id skips add_label, so it is written unaltered and is present even if empty. The
    // observer selects workloads by this key.
    start.labels.emplace_back(label_key("worker-id"), r.worker_id);
    if (auto c = connection(r.connection_id); !c)
      return std::unexpected(c.error());
  } else if (const auto* s = std::get_if<OrchestratorStageTriggerRequestMessagePayload>(&message)) {
    const auto& r = std::get<StageTriggerStartRequest>(s->request);
    start.generic = false;
    start.main_config = {{"QX_WORKER", std::string(worker_text(r.worker))},
                         {"QX_WORKER_ID", r.worker_id},
                         {"QX_DECORATOR", std::string(decorator_word(r.decorator))}};
    callback_keys(start.main_secret, "RESOLVER", r.resolver);
    // A stage trigger has three callback groups: it resolves its input as a function does and also
    // has a trigger callback. A cron start has no resolver.
    callback_keys(start.main_secret, "TRIGGER", r.trigger);
    callback_keys(start.main_secret, "RESPONDER", r.responder);
    common_labels(start, r);
    add_label(start.labels, "function-version-id", id_text(r.function_version_id));
    start.labels.emplace_back(label_key("worker-id"), r.worker_id);
    if (auto c = connection(r.connection_id); !c)
      return std::unexpected(c.error());
  } else if (const auto* c = std::get_if<OrchestratorCronRequestMessagePayload>(&message)) {
    const auto& r = std::get<CronStartRequest>(c->request);
    start.generic = false;
    // Cron workers get no QX_DECORATOR entry, unlike the other two kinds.
    start.main_config = {{"QX_WORKER", std::string(worker_text(r.worker))}, {"QX_WORKER_ID", r.worker_id}};
    callback_keys(start.main_secret, "TRIGGER", r.trigger);
    callback_keys(start.main_secret, "RESPONDER", r.responder);
    common_labels(start, r);
    add_label(start.labels, "function-version-id", id_text(r.function_version_id));
    start.labels.emplace_back(label_key("worker-id"), r.worker_id);
    start.cron_schedule = r.schedule;
    if (auto made = connection(r.connection_id); !made)
      return std::unexpected(made.error());
  }
  return start;
}

json::value config_map(const std::string& name, const std::string& namespace_, const Entries& data) {
  json::object entries;
  for (const auto& [k, v] : data)
    entries[k] = v;
  return json::object{{"apiVersion", "v1"},
                      {"kind", "ConfigMap"},
                      {"metadata", json::object{{"name", name}, {"namespace", namespace_}}},
                      {"data", std::move(entries)}};
}

// Kubernetes expects the values under a Secret's data field in base64, so "GET" is stored as
// "R0VU" and the container sees "GET" again. A ConfigMap takes its text as is.
json::value secret(const std::string& name, const std::string& namespace_, const Entries& data) {
  json::object entries;
  for (const auto& [k, v] : data)
    entries[k] = objects::base64_encode(v);
  return json::object{{"apiVersion", "v1"},
                      {"kind", "Secret"},
                      {"metadata", json::object{{"name", name}, {"namespace", namespace_}}},
                      {"data", std::move(entries)}};
}

// Returns the object under the key, creating it when absent and replacing anything else, such as
// the null that an empty YAML key yields. The reference may become invalid once another key is
// inserted into the parent.
json::object& object_at(json::object& parent, std::string_view key) {
  json::value& v = parent[key];
  if (!v.is_object())
    v = json::object();
  return v.get_object();
}

// The counterpart of object_at that changes nothing: null when the key is absent or holds another
// type.
json::object* object_in(json::object& parent, std::string_view key) {
  json::value* v = parent.if_contains(key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

// A label already in the template is overwritten when the key is the same; its other labels stay.
void insert_labels(json::object& metadata, const LabelPairs& labels) {
  json::object& map = object_at(metadata, "labels");
  for (const auto& [key, value] : labels)
    map[key] = value;
}

// The user's function runs in the worker's containers: as a user that is not root, without privilege
// escalation, on a read-only root with a writable /tmp of its own. What the template sets stands, so a
// template whose program must write to its root says so.
constexpr std::int64_t unprivileged_user = 65532;
// Mount and volume are tied together by this name, so confine_container and confine_pod must both
// use it.
constexpr std::string_view scratch_volume = "qx-tmp";

// Fills in the security settings the template leaves open, then gives the container a /tmp if its
// root is read-only. The flag is only ever raised here, so one container that needs the volume is
// enough for the whole pod.
void confine_container(json::object& container, bool& scratch_needed) {
  json::object& context = object_at(container, "securityContext");
  if (!context.contains("runAsNonRoot"))
    context["runAsNonRoot"] = true;
  // With runAsNonRoot the kubelet refuses a container whose user is root or cannot be proved
  // otherwise, as when the image names its user by text. A numeric user settles that.
  if (!context.contains("runAsUser"))
    context["runAsUser"] = unprivileged_user;
  if (!context.contains("allowPrivilegeEscalation"))
    context["allowPrivilegeEscalation"] = false;
  if (!context.contains("readOnlyRootFilesystem"))
    context["readOnlyRootFilesystem"] = true;
  // Looked up after the defaults are in, so an unset template counts as read-only. With an
  // explicit false the root is writable and no mount is needed.
  const json::value* read_only = context.if_contains("readOnlyRootFilesystem");
  if (read_only == nullptr || !read_only->is_bool() || !read_only->get_bool())
    return;
  // Inserting this key can move the container's storage, so context and read_only must not be used
  // from here on.
  json::value& mounts = container["volumeMounts"];
  if (!mounts.is_array())
    mounts = json::array();
  // A template that mounts its own /tmp keeps it; a second mount on the same path would make
  // Kubernetes reject the pod.
  for (const json::value& mount : mounts.get_array())
    if (mount.is_object())
      if (const json::value* path = mount.get_object().if_contains("mountPath");
          path != nullptr && path->is_string() && path->get_string() == "/tmp")
        return;
  mounts.get_array().push_back(json::object{{"name", scratch_volume}, {"mountPath", "/tmp"}});
  scratch_needed = true;
}

void confine_pod(json::object& pod_spec) {
  // The pod's service account token is no business of the function's.
  if (!pod_spec.contains("automountServiceAccountToken"))
    pod_spec["automountServiceAccountToken"] = false;
  // Collected over both container lists, so that the shared volume is added once, after the loops,
  // however many containers mount it.
  bool scratch_needed = false;
  for (std::string_view list : {"initContainers", "containers"})
    if (json::value* containers = pod_spec.if_contains(list); containers != nullptr && containers->is_array())
      for (json::value& container : containers->get_array())
        if (container.is_object())
          confine_container(container.get_object(), scratch_needed);
  if (!scratch_needed)
    return;
  json::value& volumes = pod_spec["volumes"];
  if (!volumes.is_array())
    volumes = json::array();
  // An emptyDir starts empty and goes away with the pod, and the pod's containers that mount it
  // see the same files.
  volumes.get_array().push_back(json::object{{"name", scratch_volume}, {"emptyDir", json::object{}}});
}

// The template opts in to connection credentials by listing this variable under env. Its presence
// counts; the value is not looked at.
bool declares_connection(const json::object& container) {
  const json::value* env = container.if_contains("env");
  if (env == nullptr || !env->is_array())
    return false;
  for (const json::value& entry : env->get_array())
    if (entry.is_object())
      if (const json::value* name = entry.get_object().if_contains("name");
          name != nullptr && name->is_string() && name->get_string() == "QX_INJECT_CONNECTION")
        return true;
  return false;
}

// The workload completed with its name, namespace, environment sources, labels and placement.
std::expected<void, QueueError> complete(json::object& object, TemplateKind kind, const std::string& name,
                                         const std::string& namespace_, const Start& start,
                                         const std::optional<std::string>& pod_settings) {
  json::object& metadata = object_at(object, "metadata");
  metadata["name"] = name;
  metadata["namespace"] = namespace_;
  // A generic workload is finished here, so the confinement and placement below do not apply to
  // it.
  if (start.generic)
    return {};

  // Finds the pod spec by kind: spec for a Pod, spec.template.spec for a Job,
  // spec.jobTemplate.spec.template.spec for a CronJob. pod_metadata gathers the nested metadata on
  // the way, so that the labels also reach the Jobs and pods that the cluster creates from the
  // template.
  json::object* pod_spec = nullptr;
  std::vector<json::object*> pod_metadata;
  if (kind == TemplateKind::Pod) {
    pod_spec = object_in(object, "spec");
  } else if (json::object* spec = object_in(object, "spec")) {
    json::object* job_spec = spec;
    if (kind == TemplateKind::CronJob) {
      json::object& job_template = object_at(*spec, "jobTemplate");
      pod_metadata.push_back(&object_at(job_template, "metadata"));
      job_spec = &object_at(job_template, "spec");
    }
    json::object& pod_template = object_at(*job_spec, "template");
    pod_metadata.push_back(&object_at(pod_template, "metadata"));
    pod_spec = object_in(pod_template, "spec");
  }

  if (pod_spec != nullptr) {
    // With optional set to false, Kubernetes holds a container back until the ConfigMap exists.
    // This matters because put creates the workload before its companions.
    const json::value main_source =
        json::object{{"configMapRef", json::object{{"name", name + "-main"}, {"optional", false}}}};
    // The callbacks and their tokens: only for the part of the worker that reports, which runs in the
    // containers once the init containers have ended.
    const json::value secret_source = json::object{
        {"secretRef", json::object{{"name", name + "-main"}, {"optional", false}}}, {"prefix", "SECRET__"}};
    // The latch is one more required source: whatever else is in place, no container starts before
    // this ConfigMap exists.
    const json::value latch_source =
        json::object{{"configMapRef", json::object{{"name", name + "-latch"}, {"optional", false}}}};
    for (std::string_view list : {"initContainers", "containers"})
      if (json::value* containers = pod_spec->if_contains(list); containers != nullptr && containers->is_array())
        for (json::value& container : containers->get_array()) {
          if (!container.is_object())
            continue;
          // Sources are appended after those of the template, and for a repeated key Kubernetes
          // lets the later source win. The prefix keeps the callback entries apart:
          // QX_RESPONDER_URL arrives as SECRET__QX_RESPONDER_URL.
          json::value& from = container.get_object()["envFrom"];
          if (!from.is_array())
            from = json::array();
          from.get_array().push_back(main_source);
          if (list == "containers")
            from.get_array().push_back(secret_source);
          from.get_array().push_back(latch_source);
          // The connection's Secret goes just to containers that declare the variable, and without
          // a prefix, so its keys become the variable names directly.
          if (start.connection_name && declares_connection(container.get_object()))
            from.get_array().push_back(json::object{
                {"secretRef", json::object{{"name", *start.connection_name}, {"optional", false}}}, {"prefix", ""}});
        }
    confine_pod(*pod_spec);
  }
  // The labels go in before the placement step, which reads component and tier back from this same
  // metadata.
  insert_labels(metadata, start.labels);
  for (json::object* m : pod_metadata)
    insert_labels(*m, start.labels);

  // Placement works on the finished pod spec. Settings that cannot be read fail the start, and
  // this happens before anything is sent to the cluster.
  if (pod_spec != nullptr && pod_settings) {
    auto config = read_quorilex_config(*pod_settings);
    if (!config)
      return std::unexpected(backend(config.error()));
    const json::value* labels = metadata.if_contains("labels");
    const auto [component, tier] = placement_labels(labels);
    apply_component_config(component_config_for(*config, component, tier), *pod_spec);
  }
  return {};
}

// The two last fields of the queued message stay empty.
QueueResult queued(std::string id, bridge::OrchestratorMessage message) {
  return QueuedMessage{std::move(message), std::move(id), {}, {}};
}

} // namespace

// Route, template and name are settled first, for stop and start alike, so an unroutable message
// fails without a call to the cluster. A stop then deletes and returns. A start resolves the
// template, completes the object, applies it and last creates the companions that its containers
// wait for.
asio::awaitable<QueueResult> Messenger::put(std::string id, bridge::OrchestratorMessage message) {
  auto route = route_of(id, message);
  if (!route)
    co_return std::unexpected(route.error());
  auto found = template_of(templates_, id, route->component);
  if (!found)
    co_return std::unexpected(found.error());
  const PodTemplate& pod_template = **found;
  auto name = name_of(id, route->prefix);
  if (!name)
    co_return std::unexpected(name.error());

  if (!route->start) {
    // The template is needed even for a stop, because its kind tells which sort of object to
    // delete.
    auto deleted = co_await delete_object(cluster_, object_kind(pod_template.kind), *name);
    if (!deleted)
      co_return std::unexpected(backend(deleted.error().message()));
    co_return queued(std::move(id), std::move(message));
  }
  // Stands after the stop branch, so it concerns starts only.
  if (pod_template.kind == TemplateKind::Deployment)
    co_return std::unexpected(not_routable(id));

  auto start = start_of(message);
  if (!start)
    co_return std::unexpected(start.error());

  // The system values run the Python interpreter: on the blocking pool.
  auto compute = []() -> asio::awaitable<std::expected<SystemValues, std::string>> {
    co_return worker_runtime_values();
  };
  // Suspends this coroutine while the interpreter runs elsewhere, so the executor stays free for
  // other work. The schedule and connection entries are set afterwards, since they come from the
  // message and not from the runtime. Both connection keys get the same name, because a ConfigMap
  // and a Secret may share one.
  auto values = co_await asio::co_spawn(cluster_.blocking, compute(), asio::use_awaitable);
  if (!values)
    co_return std::unexpected(backend(values.error()));
  (*values)[SystemKey::qxv_cron_schedule] = start->cron_schedule;
  (*values)[SystemKey::qxv_connection_configmap_name] = start->connection_name;
  (*values)[SystemKey::qxv_connection_secret_name] = start->connection_name;
  auto resolved = resolve_template(pod_template.text, *values);
  if (!resolved)
    co_return std::unexpected(backend(resolved.error().message()));
  // Values are put into the template as text, so parsing has to follow resolution. Bad YAML is
  // reported as a serde error, a failed resolution as a backend error.
  auto parsed = yaml_to_json(*resolved);
  if (!parsed)
    co_return std::unexpected(QueueError::serde(parsed.error().message));
  if (!parsed->is_object())
    co_return std::unexpected(QueueError::serde("invalid type: expected a mapping"));
  if (auto completed =
          complete(parsed->get_object(), pod_template.kind, *name, cluster_.namespace_, *start, pod_settings_);
      !completed)
    co_return std::unexpected(completed.error());

  const ObjectKind kind = object_kind(pod_template.kind);
  // The parsed object is moved away here; what follows works with the object the cluster returned.
  auto created = co_await workload_apply(cluster_, kind, std::move(*parsed));
  if (!created)
    co_return std::unexpected(backend(created.error().message()));
  if (start->generic)
    co_return queued(std::move(id), std::move(message));
  // An owner reference needs the uid that the API server assigns at creation, so it is taken from
  // the returned object. This is why the workload has to come before its companions.
  auto owner = owner_reference_of(kind, *created);
  if (!owner)
    co_return std::unexpected(backend(owner.error().message()));
  // The "-main" and "-latch" suffixes must match the names that complete wrote into envFrom, or
  // the containers would wait for objects that never appear.
  std::vector<json::value> config_maps{config_map(*name + "-main", cluster_.namespace_, start->main_config)};
  std::vector<json::value> secrets{secret(*name + "-main", cluster_.namespace_, start->main_secret)};
  // The content is a mere marker; what counts for the containers is that the ConfigMap exists.
  json::value latch = config_map(*name + "-latch", cluster_.namespace_, {{"QX_LATCH", "ready"}});
  auto companions = co_await create_companions(cluster_, std::move(*owner), std::move(config_maps), std::move(secrets),
                                               std::move(latch), std::nullopt);
  if (!companions)
    co_return std::unexpected(backend(companions.error().message()));
  co_return queued(std::move(id), std::move(message));
}

// Nothing is left to confirm: put has already acted on the cluster by the time it returns.
asio::awaitable<std::expected<void, QueueError>> Messenger::commit(const QueuedMessage&) {
  co_return std::expected<void, QueueError>{};
}

// Derives kind and name again from the message and deletes that object, so nothing has to be
// remembered between put and rollback. The companions are not named here; their owner reference
// lets the cluster's garbage collector remove them with the workload.
asio::awaitable<std::expected<void, QueueError>> Messenger::rollback(const QueuedMessage& queued) {
  auto route = route_of(queued.id, queued.message);
  if (!route)
    co_return std::unexpected(route.error());
  auto found = template_of(templates_, queued.id, route->component);
  if (!found)
    co_return std::unexpected(found.error());
  auto name = name_of(queued.id, route->prefix);
  if (!name)
    co_return std::unexpected(name.error());
  auto deleted = co_await delete_object(cluster_, object_kind((*found)->kind), *name);
  if (!deleted)
    co_return std::unexpected(backend(deleted.error().message()));
  co_return std::expected<void, QueueError>{};
}

// The messenger keeps no queue of its own, so there are no held messages to report.
asio::awaitable<std::vector<QueuedMessage>> Messenger::locked_messages() { co_return std::vector<QueuedMessage>{}; }

} // namespace qx::kubernetes
