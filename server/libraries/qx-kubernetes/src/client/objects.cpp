// Reads, writes and deletions of the system's objects, stamping and companions.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "qx/common/logging.hpp"
#include "qx/kubernetes/cluster.hpp"
#include "qx/kubernetes/yaml_json.hpp"
#include "qx/objects/base64.hpp"
#include "qx/python/python.hpp"

namespace qx::kubernetes {

namespace {

using Method = KubeClient::Method;
using Case = KubeError::Case;

// The reference is bound on the first call, so the target is looked up once and reused.
spdlog::logger& objects_log() {
  static spdlog::logger& log = common::log_target("qx_kubernetes::client");
  return log;
}

// One row per object kind, tying the error case and its spec to the names used in log lines and
// owner references. The views point at string literals, so copying a row is cheap and leaves
// nothing dangling.
struct KindInfo {
  Case error_case;
  const ErrorSpec* spec;
  std::string_view word; // for the debug line and its field
  std::string_view api_version;
  std::string_view kind;
};

KindInfo info(ObjectKind kind) {
  switch (kind) {
  case ObjectKind::ConfigMap: return {Case::ConfigMap, &kube_configmap_error, "configmap", "v1", "ConfigMap"};
  case ObjectKind::Secret: return {Case::Secret, &kube_secret_error, "secret", "v1", "Secret"};
  case ObjectKind::Pod: return {Case::Pod, &kube_pod_error, "pod", "v1", "Pod"};
  case ObjectKind::Job: return {Case::Job, &kube_job_error, "job", "batch/v1", "Job"};
  case ObjectKind::CronJob: return {Case::CronJob, &kube_cronjob_error, "cronjob", "batch/v1", "CronJob"};
  case ObjectKind::Deployment: return {Case::Deployment, &kube_deployment_error, "deployment", "apps/v1", "Deployment"};
  }
  // Reached only by a value outside the listed enumerators, which is then treated as a Pod.
  return {Case::Pod, &kube_pod_error, "pod", "v1", "Pod"};
}

// Picks the case and spec from the kind, so code shared between kinds, such as apply and
// delete_object, names only the variant. The values are positional; the callers here put the
// namespace first and the cause last.
KubeError error_of(ObjectKind kind, std::string_view variant, std::vector<std::string> values) {
  const KindInfo i = info(kind);
  return kube_error(i.error_case, *i.spec, variant, std::move(values));
}

std::string item_path(ObjectKind kind, const ClusterContext& cluster, std::string_view name) {
  return collection_path(kind, cluster.namespace_) + "/" + std::string(name);
}

// Replaces a missing or non-object metadata with an empty one, so callers can write keys at once.
// The object itself must already be a JSON object, since as_object throws otherwise. The reference
// points into the object and is lost if the outer map is reallocated by a later insertion.
json::object& metadata_of(json::value& object) {
  json::value& metadata = object.as_object()["metadata"];
  if (!metadata.is_object())
    metadata = json::object();
  return metadata.get_object();
}

// The text entries of a ConfigMap's data.
Entries data_entries(const json::value& object) {
  // Stays empty for every shape that does not fit: no object, no data, or data that is not a map.
  // Single values that are not text are left out without an error.
  Entries out;
  if (!object.is_object())
    return out;
  const json::value* data = object.get_object().if_contains("data");
  if (data == nullptr || !data->is_object())
    return out;
  for (const auto& [key, value] : data->get_object())
    if (value.is_string())
      out[std::string(key)] = std::string(value.get_string());
  return out;
}

} // namespace

// --- ConfigMaps and Secrets -----------------------------------------------------------------------

asio::awaitable<std::expected<FamilyListing, KubeError>>
list_configmap_family(const ClusterContext& cluster, std::optional<std::pair<std::string, std::string>> label) {
  // The plain selector is kept beside the escaped one because the error message shows it
  // unescaped.
  const std::string selector = part_of_selector(label);
  const std::string target =
      collection_path(ObjectKind::ConfigMap, cluster.namespace_) + "?labelSelector=" + query_escape(selector);
  auto listed = co_await cluster.client->request(Method::Get, target);
  if (!listed)
    co_return std::unexpected(
        error_of(ObjectKind::ConfigMap, "ListFailed", {cluster.namespace_, selector, listed.error().message()}));
  // Collecting into a map orders the listing by name whatever order the server used. If a name
  // came twice, the later item would replace the earlier.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> sorted;
  // A response without an items array counts as an empty family, not as a failure.
  if (const json::value* items = listed->is_object() ? listed->get_object().if_contains("items") : nullptr;
      items != nullptr && items->is_array())
    for (const json::value& item : items->get_array()) {
      const std::string name = object_name(item);
      if (name.empty())
        continue;
      const Entries entries = data_entries(item);
      sorted[name] = std::vector<std::pair<std::string, std::string>>(entries.begin(), entries.end());
    }
  co_return FamilyListing(sorted.begin(), sorted.end());
}

// Separates three outcomes: an absent ConfigMap gives an empty optional, one without text data
// gives an empty Entries, and any other failure gives ReadFailed. Callers rely on the first two
// being distinct.
asio::awaitable<std::expected<std::optional<Entries>, KubeError>> configmap_get_or_retry(const ClusterContext& cluster,
                                                                                         std::string name) {
  const std::string target = item_path(ObjectKind::ConfigMap, cluster, name);
  std::shared_ptr<KubeClient> client = cluster.client;
  // The request is wrapped in a callable so that a fresh one can be issued for each attempt. It
  // holds its own copies of the client pointer and the target.
  auto operation = [client, target]() { return client->request(Method::Get, target); };
  auto got = co_await retry_while_unreachable(fmt::format("reading configmap '{}'", name), operation);
  if (!got) {
    // Both the status and the reason must match. A 404 with another reason is reported as
    // ReadFailed, so it is not mistaken for an absent object.
    if (got.error().status_is(404) && got.error().reason == "NotFound")
      co_return std::optional<Entries>();
    co_return std::unexpected(
        error_of(ObjectKind::ConfigMap, "ReadFailed", {cluster.namespace_, name, got.error().message()}));
  }
  co_return std::optional<Entries>(data_entries(*got));
}

// Makes a single attempt, unlike configmap_get_or_retry, but signals absence the same way with an
// empty optional. The returned values are decoded bytes, not base64.
asio::awaitable<std::expected<std::optional<Entries>, KubeError>> secret_read(const ClusterContext& cluster,
                                                                              std::string name) {
  auto got = co_await cluster.client->request(Method::Get, item_path(ObjectKind::Secret, cluster, name));
  if (!got) {
    if (got.error().status_is(404) && got.error().reason == "NotFound")
      co_return std::optional<Entries>();
    co_return std::unexpected(
        error_of(ObjectKind::Secret, "ReadFailed", {cluster.namespace_, name, got.error().message()}));
  }
  Entries out;
  if (got->is_object()) {
    const json::object& secret = got->get_object();
    if (const json::value* data = secret.if_contains("data"); data != nullptr && data->is_object())
      for (const auto& [key, value] : data->get_object())
        if (value.is_string()) {
          auto bytes = objects::base64_decode(value.get_string());
          // One undecodable value fails the whole read, so a caller does not receive a Secret with
          // an entry silently left out.
          if (!bytes)
            co_return std::unexpected(
                error_of(ObjectKind::Secret, "ReadFailed",
                         {cluster.namespace_, name, "Error deserializing response: " + bytes.error()}));
          out[std::string(key)] = std::move(*bytes);
        }
    // Read after data so that it wins on a shared key, and taken as plain text without decoding.
    // With data a: "eA==" and stringData a: "y", the first pass stores "x" and this one replaces
    // it with "y".
    if (const json::value* data = secret.if_contains("stringData"); data != nullptr && data->is_object())
      for (const auto& [key, value] : data->get_object())
        if (value.is_string())
          out[std::string(key)] = std::string(value.get_string());
  }
  co_return std::optional<Entries>(std::move(out));
}

namespace {

// Looks the object up first, then creates it with POST or replaces it with PUT. The body is built
// anew from the arguments, so labels, annotations and data entries that exist only on the stored
// object are gone after a replace.
asio::awaitable<std::expected<void, KubeError>> apply(const ClusterContext& cluster, ObjectKind kind, ApplyArgs args) {
  const bool secret = kind == ObjectKind::Secret;
  const std::string path = item_path(kind, cluster, args.name);
  auto existing = co_await cluster.client->request(Method::Get, path);
  bool present = true;
  if (!existing) {
    // Only a 404 means the object is absent. Any other failure stops here, because choosing
    // between create and replace would be a guess.
    if (!existing.error().status_is(404))
      co_return std::unexpected(
          error_of(kind, "QueryFailed", {cluster.namespace_, args.name, existing.error().message()}));
    present = false;
  }

  json::object metadata;
  metadata["name"] = args.name;
  metadata["namespace"] = cluster.namespace_;
  json::object labels;
  for (const auto& [key, value] : args.labels)
    labels[key] = value;
  metadata["labels"] = std::move(labels);
  if (present) {
    const json::value* old = existing->is_object() ? existing->get_object().if_contains("metadata") : nullptr;
    if (old != nullptr && old->is_object()) {
      // Sending the version that was read lets the API server refuse the PUT with a conflict if
      // the object changed in between. Without it, a concurrent write could be overwritten
      // unnoticed.
      if (const json::value* rv = old->get_object().if_contains("resourceVersion"))
        metadata["resourceVersion"] = *rv;
      // The PUT replaces the metadata, so existing owners must be copied over or the object would
      // lose them and no longer be collected with its owner. For an object already present,
      // args.owner is not used.
      if (const json::value* owners = old->get_object().if_contains("ownerReferences"))
        metadata["ownerReferences"] = *owners;
    }
  } else if (args.owner) {
    metadata["ownerReferences"] = json::array{*args.owner};
  }
  LabelPairs extra = secret ? secret_family_labels(args.family) : configmap_family_labels(args.family);
  // Runs after the caller's labels are in place, so the stamped and family labels win over a
  // caller's label with the same key.
  QX_CO_CHECK(co_await stamp_resource(cluster, metadata, std::move(extra), args.version));

  json::object data;
  // Kubernetes expects the data of a Secret in base64 and that of a ConfigMap as plain text. Both
  // travel in the same field, so the kind alone decides the encoding.
  for (const auto& [key, value] : args.content)
    data[key] = secret ? objects::base64_encode(value) : value;
  json::object object;
  object["apiVersion"] = "v1";
  object["kind"] = secret ? "Secret" : "ConfigMap";
  object["metadata"] = std::move(metadata);
  object["data"] = std::move(data);

  if (!present) {
    // If another writer creates the same name after the lookup, the server rejects this POST and
    // the caller sees CreateFailed; there is no second try as a replace.
    auto created =
        co_await cluster.client->request(Method::Post, collection_path(kind, cluster.namespace_), json::value(object));
    if (!created)
      co_return std::unexpected(
          error_of(kind, "CreateFailed", {cluster.namespace_, args.name, created.error().message()}));
    co_return std::expected<void, KubeError>{};
  }
  auto replaced = co_await cluster.client->request(Method::Put, path, json::value(object));
  if (!replaced)
    co_return std::unexpected(
        error_of(kind, "ReplaceFailed", {cluster.namespace_, args.name, replaced.error().message()}));
  co_return std::expected<void, KubeError>{};
}

} // namespace

asio::awaitable<std::expected<void, KubeError>> configmap_apply(const ClusterContext& cluster, ApplyArgs args) {
  co_return co_await apply(cluster, ObjectKind::ConfigMap, std::move(args));
}

// The content is passed as plain values, since apply does the base64 encoding; encoding beforehand
// would do it twice.
asio::awaitable<std::expected<void, KubeError>> secret_apply(const ClusterContext& cluster, ApplyArgs args) {
  co_return co_await apply(cluster, ObjectKind::Secret, std::move(args));
}

// --- deletion -------------------------------------------------------------------------------------

asio::awaitable<std::expected<void, KubeError>> delete_object(const ClusterContext& cluster, ObjectKind kind,
                                                              std::string name) {
  std::optional<json::value> options;
  // With foreground propagation, Kubernetes deletes the dependents that block their owner before
  // the workload itself disappears. ConfigMaps and Secrets are deleted without options, leaving
  // the server's default in force.
  if (kind != ObjectKind::ConfigMap && kind != ObjectKind::Secret)
    options = json::object{{"kind", "DeleteOptions"}, {"apiVersion", "v1"}, {"propagationPolicy", "Foreground"}};
  auto deleted = co_await cluster.client->request(Method::Delete, item_path(kind, cluster, name), std::move(options));
  if (deleted)
    co_return std::expected<void, KubeError>{};
  // An object that is already gone counts as deleted, so a deletion can be repeated. Here any 404
  // is enough; the reason is not examined.
  if (deleted.error().status_is(404)) {
    const KindInfo i = info(kind);
    objects_log().debug("{}.delete: already deleted {}={} namespace={}", i.word, i.word, name, cluster.namespace_);
    co_return std::expected<void, KubeError>{};
  }
  co_return std::unexpected(error_of(kind, "DeleteFailed", {cluster.namespace_, name, deleted.error().message()}));
}

// --- workloads ------------------------------------------------------------------------------------

asio::awaitable<std::expected<std::vector<json::value>, KubeError>>
list_objects(const ClusterContext& cluster, ObjectKind kind, std::string selector) {
  // The server does the filtering by label. The items are then copied out in the order received,
  // and a response without an items array gives an empty vector.
  const std::string target = collection_path(kind, cluster.namespace_) + "?labelSelector=" + query_escape(selector);
  auto listed = co_await cluster.client->request(Method::Get, target);
  if (!listed)
    co_return std::unexpected(error_of(kind, "ListFailed", {cluster.namespace_, selector, listed.error().message()}));
  std::vector<json::value> out;
  if (const json::value* items = listed->is_object() ? listed->get_object().if_contains("items") : nullptr;
      items != nullptr && items->is_array())
    for (const json::value& item : items->get_array())
      out.push_back(item);
  co_return out;
}

// Only ever creates: if the name is taken, the POST fails and comes back as ApplyFailed. On
// success the caller gets the object as the server returned it, which is where owner_reference_of
// can find the uid.
asio::awaitable<std::expected<json::value, KubeError>> workload_apply(const ClusterContext& cluster, ObjectKind kind,
                                                                      json::value object) {
  // Anything but an object becomes an empty one, because metadata_of requires an object.
  if (!object.is_object())
    object = json::object();
  // With no version given, stamp_resource resolves the instance's version itself, and a failure
  // there means nothing is sent.
  QX_CO_CHECK(co_await stamp_resource(cluster, metadata_of(object), {}, std::nullopt));
  auto created = co_await cluster.client->request(Method::Post, collection_path(kind, cluster.namespace_), object);
  if (!created)
    co_return std::unexpected(error_of(kind, "ApplyFailed", {cluster.namespace_, created.error().message()}));
  co_return std::move(*created);
}

// Builds the reference that companions carry, from the created object and not from the one
// submitted, since the uid is assigned by the server. Kubernetes identifies an owner by uid, so a
// name alone would not do.
std::expected<json::value, KubeError> owner_reference_of(ObjectKind kind, const json::value& created) {
  const KindInfo i = info(kind);
  // Each kind has its own variant; any kind other than Pod, Job and CronJob takes the Deployment
  // one.
  const std::string_view variant = kind == ObjectKind::Pod       ? "PodMissingOwnerMetadata"
                                   : kind == ObjectKind::Job     ? "JobMissingOwnerMetadata"
                                   : kind == ObjectKind::CronJob ? "CronJobMissingOwnerMetadata"
                                                                 : "DeploymentMissingOwnerMetadata";
  json::object reference{{"apiVersion", i.api_version}, {"kind", i.kind}};
  // The name is checked before the uid, so an object lacking both is reported as missing "name".
  for (std::string_view field : {"name", "uid"}) {
    const json::value* metadata = created.is_object() ? created.get_object().if_contains("metadata") : nullptr;
    const json::value* value =
        metadata != nullptr && metadata->is_object() ? metadata->get_object().if_contains(field) : nullptr;
    if (value == nullptr || !value->is_string())
      return std::unexpected(kube_error(Case::Naming, naming_error, variant, {std::string(field)}));
    reference[field] = *value;
  }
  // Kubernetes allows at most one owner with controller set on an object, which matters where a
  // companion already carries references of its own.
  reference["controller"] = true;
  // Foreground deletion of the owner therefore does not wait for the companions to go first.
  reference["blockOwnerDeletion"] = false;
  return json::value(std::move(reference));
}

// Creates the companions one at a time: ConfigMaps, then Secrets, then the trailing ConfigMap. The
// first failure ends the run without removing those already created; they carry the owner
// reference, so Kubernetes can collect them along with the owner.
asio::awaitable<std::expected<void, KubeError>> create_companions(const ClusterContext& cluster, json::value owner,
                                                                  std::vector<json::value> config_maps,
                                                                  std::vector<json::value> secrets,
                                                                  std::optional<json::value> trailing,
                                                                  std::optional<std::string> version) {
  std::vector<std::pair<ObjectKind, json::value>> all;
  for (json::value& c : config_maps)
    all.emplace_back(ObjectKind::ConfigMap, std::move(c));
  for (json::value& s : secrets)
    all.emplace_back(ObjectKind::Secret, std::move(s));
  // Added last, so it is created only once all the others exist.
  if (trailing)
    all.emplace_back(ObjectKind::ConfigMap, std::move(*trailing));
  for (auto& [kind, object] : all) {
    if (!object.is_object())
      object = json::object();
    // This reference is used across the await below. It stays valid because the vector lives in
    // the coroutine frame and does not grow during the loop.
    json::object& metadata = metadata_of(object);
    json::value& owners = metadata["ownerReferences"];
    // An existing array is kept and extended, so references the companion already has survive.
    if (!owners.is_array())
      owners = json::array();
    owners.get_array().push_back(owner);
    // Passing a version spares a resolution per companion. Without one, each pass of the loop
    // resolves it again.
    QX_CO_CHECK(co_await stamp_resource(cluster, metadata, {}, version));
    auto created = co_await cluster.client->request(Method::Post, collection_path(kind, cluster.namespace_), object);
    if (!created)
      co_return std::unexpected(
          error_of(kind, "CreateFailed", {cluster.namespace_, object_name(object), created.error().message()}));
  }
  co_return std::expected<void, KubeError>{};
}

// Writes labels into the caller's metadata in place: the part-of label, then the version, then the
// extras. The metadata must stay alive while this is suspended. After a failure it already holds
// the part-of label, but no version.
asio::awaitable<std::expected<void, KubeError>> stamp_resource(const ClusterContext& cluster, json::object& metadata,
                                                               LabelPairs extra, std::optional<std::string> version) {
  json::value& labels_value = metadata["labels"];
  if (!labels_value.is_object())
    labels_value = json::object();
  labels_value.get_object()[part_of_key] = part_of_value;
  // A supplied version avoids both the manifest read and the interpreter.
  if (!version) {
    auto resolved = co_await resolve_instance_version(cluster);
    if (!resolved) {
      const CommandError command = CommandError::from(QxError(std::move(resolved).error()));
      co_return std::unexpected(kube_error(Case::Stamp, kube_stamp_error, "ResolveFailed", {command.debug()}));
    }
    version = std::move(*resolved);
  }
  // The resolution may have suspended: look the label map up again.
  json::object& labels = metadata["labels"].as_object();
  labels[label_key("version")] = *version;
  // Written last, so an extra with the key of an earlier label replaces it.
  for (auto& [key, value] : extra)
    labels[key] = value;
  co_return std::expected<void, KubeError>{};
}

// --- the instance manifest ------------------------------------------------------------------------

asio::awaitable<std::expected<std::optional<Manifest>, VersionFailure>>
read_instance_manifest_configmap(const ClusterContext& cluster) {
  // Goes through the retrying read, so an API server that cannot be reached for the moment need
  // not fail the caller.
  auto entries = co_await configmap_get_or_retry(cluster, std::string(manifest_configmap));
  if (!entries)
    co_return std::unexpected(entries.error().error());
  // An absent ConfigMap is a normal answer, an empty optional. One that exists without the
  // manifest entry is an error below, so a damaged manifest is not taken for a missing one.
  if (!*entries)
    co_return std::optional<Manifest>();
  auto entry = (*entries)->find("manifest.yaml");
  if (entry == (*entries)->end())
    co_return std::unexpected(AreaError::make(
        manifest_error, "EntryMissing",
        {fmt::format("{}/{} of instance '{}'", manifest_configmap, "manifest.yaml", cluster.namespace_)}));
  auto manifest = parse_manifest(entry->second);
  if (!manifest)
    co_return std::unexpected(AreaError::make(manifest_error, "ParseFailed", {manifest.error()}));
  co_return std::optional<Manifest>(std::move(*manifest));
}

// Prefers the version recorded in the manifest and asks the Python side only when the manifest's
// ConfigMap does not exist. A manifest that cannot be read or parsed is returned as an error and
// does not lead to the fallback.
asio::awaitable<std::expected<std::string, VersionFailure>> resolve_instance_version(const ClusterContext& cluster) {
  QX_CO_TRY(auto manifest, co_await read_instance_manifest_configmap(cluster));
  if (manifest)
    co_return std::move(manifest->version);
  // Runs the interpreter: not on an I/O thread.
  auto job = []() -> asio::awaitable<Result<std::string>> { co_return python::python_quorilex_version(); };
  // Left empty until one of the two branches has a result to put in it; exactly one of them does.
  std::optional<Result<std::string>> version;
  // With a blocking executor set, the call runs there while this coroutine stays suspended, then
  // continues on its own executor. Without one, the interpreter runs on the current thread and
  // holds it up until done.
  if (cluster.blocking)
    version.emplace(co_await asio::co_spawn(cluster.blocking, job(), asio::use_awaitable));
  else
    version.emplace(python::python_quorilex_version());
  if (!*version)
    co_return std::unexpected(
        AreaError::make(manifest_error, "QuorilexVersionResolveFailed", {version->error().message()}));
  co_return std::move(**version);
}

} // namespace qx::kubernetes
