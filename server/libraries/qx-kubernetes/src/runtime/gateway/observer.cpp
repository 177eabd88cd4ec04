// The worker workloads of the cluster as the recovery loop sees them, and their removal.
#include <unordered_map>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "qx/common/logging.hpp"
#include "qx/kubernetes/gateway.hpp"

namespace qx::kubernetes {

namespace {

using bridge::ObservedWorkload;
using bridge::WorkloadPhase;

spdlog::logger& observer_log() {
  static spdlog::logger& log = common::log_target("qx_kubernetes::runtime::gateway::observer");
  return log;
}

QxError backend_error(std::string cause) { return QxError(AreaError::make(observer_error, "BackendError", {cause})); }

// Walks nested keys and returns null as soon as one is missing or its parent is not an object. A
// JSON null at the end still gives a pointer, so callers check the type. The result points into v
// and lives no longer than it.
const json::value* at(const json::value& v, std::initializer_list<std::string_view> keys) {
  const json::value* p = &v;
  for (std::string_view key : keys) {
    if (!p->is_object())
      return nullptr;
    p = p->get_object().if_contains(key);
    if (p == nullptr)
      return nullptr;
  }
  return p;
}

// Returns the first owner of the given kind, or null. observe uses this to tell an object that
// stands alone from one that a controller made.
const json::value* first_owner(const json::value& object, std::string_view kind) {
  const json::value* owners = at(object, {"metadata", "ownerReferences"});
  if (owners == nullptr || !owners->is_array())
    return nullptr;
  for (const json::value& owner : owners->get_array())
    if (const json::value* k = at(owner, {"kind"}); k != nullptr && k->is_string() && k->get_string() == kind)
      return &owner;
  return nullptr;
}

std::optional<std::string> owner_reference_name(const json::value& object, std::string_view kind) {
  const json::value* owner = first_owner(object, kind);
  const json::value* name = owner != nullptr ? at(*owner, {"name"}) : nullptr;
  if (name == nullptr || !name->is_string())
    return std::nullopt;
  return std::string(name->get_string());
}

std::optional<std::string> pod_status_message(const json::value& pod) {
  const json::value* message = at(pod, {"status", "message"});
  if (message == nullptr || !message->is_string())
    return std::nullopt;
  return std::string(message->get_string());
}

// Kubernetes leaves a count out of the status while it is zero, so a missing or non-integer value
// reads as 0.
std::int64_t count_of(const json::value& job, std::string_view key) {
  const json::value* v = at(job, {"status", key});
  return v != nullptr && v->is_int64() ? v->get_int64() : 0;
}

// The record of an object, unless one of its labels does not map (then a warning, and none).
std::optional<ObservedWorkload> record_of(const json::value& object) {
  // Returns nullopt so that one workload with a bad label is left out with a warning while the
  // rest are still reported.
  auto problem = [](const LabelProblem& p) {
    observer_log().warn("recovery.observe: skipping a workload whose label does not map: UnmappedWorkload {{ workload: "
                        "{:?}, label: {:?}, value: {:?} }}",
                        p.object, p.key, p.value);
    return std::nullopt;
  };
  auto worker = read_worker_id_label(object);
  if (!worker)
    return problem(worker.error());
  auto kind = read_decorator_label(object);
  if (!kind)
    return problem(kind.error());
  // Pending is a starting value; observe sets the phase for each kind of object before it stores
  // the record.
  ObservedWorkload w{*worker, object_name(object),   std::nullopt, std::nullopt, std::nullopt,
                     *kind,   WorkloadPhase::Pending};
  return w;
}

} // namespace

// Lists CronJobs, Jobs and pods and reports each worker once, through its outermost object: a Job
// made by a CronJob and a pod made by a Job are passed over. If one of the three listings fails,
// the whole call fails, so a partial list is never taken for the full state.
asio::awaitable<Result<std::vector<ObservedWorkload>>> KubeWorkloadObserver::observe() {
  // Bare keys joined by a comma select objects that carry both labels, whatever the values.
  const std::string selector = fmt::format("{},{}", label_key("worker"), label_key("worker-id"));
  auto jobs = co_await list_objects(cluster_, ObjectKind::Job, selector);
  if (!jobs)
    co_return std::unexpected(backend_error(jobs.error().message()));
  auto cronjobs = co_await list_objects(cluster_, ObjectKind::CronJob, selector);
  if (!cronjobs)
    co_return std::unexpected(backend_error(cronjobs.error().message()));
  auto pods = co_await list_objects(cluster_, ObjectKind::Pod, selector);
  if (!pods)
    co_return std::unexpected(backend_error(pods.error().message()));

  // Maps a Job name to one of its pods by pointers into the pod list, which must therefore stay
  // unchanged while the map is in use. If a Job has several pods, the last one listed is kept.
  std::unordered_map<std::string, const json::value*> pod_of_job;
  for (const json::value& pod : *pods)
    if (auto job = owner_reference_name(pod, "Job"))
      pod_of_job[*job] = &pod;

  std::vector<ObservedWorkload> out;
  for (const json::value& cronjob : *cronjobs)
    if (auto w = record_of(cronjob)) {
      // A CronJob counts as standing from its creation, whether or not one of its runs is active.
      w->phase = WorkloadPhase::Standing;
      w->phase_time = creation_timestamp(cronjob);
      out.push_back(std::move(*w));
    }
  for (const json::value& job : *jobs) {
    // Runs of a CronJob are already covered by its own record above.
    if (first_owner(job, "CronJob") != nullptr)
      continue;
    auto w = record_of(job);
    if (!w)
      continue;
    const json::value* status = at(job, {"status"});
    const json::value* failed_condition = nullptr;
    if (const json::value* conditions = at(job, {"status", "conditions"}); conditions && conditions->is_array())
      for (const json::value& c : conditions->get_array()) {
        const json::value* type = at(c, {"type"});
        const json::value* state = at(c, {"status"});
        // Condition states are the texts "True", "False" and "Unknown" in Kubernetes, not
        // booleans, so a Failed condition that is merely present does not count.
        if (type && type->is_string() && type->get_string() == "Failed" && state && state->is_string() &&
            state->get_string() == "True") {
          failed_condition = &c;
          break;
        }
      }
    // The order of these tests decides the phase. Success comes first, so a Job with failed 1 and
    // succeeded 1, which got through on its second try, is Succeeded.
    if (status != nullptr && count_of(job, "succeeded") >= 1) {
      w->phase = WorkloadPhase::Succeeded;
      w->end_time = parse_time(at(job, {"status", "completionTime"}));
    } else if (failed_condition != nullptr) {
      w->phase = WorkloadPhase::Failed;
      w->end_time = parse_time(at(*failed_condition, {"lastTransitionTime"}));
      if (const json::value* m = at(*failed_condition, {"message"}); m && m->is_string())
        w->message = std::string(m->get_string());
    } else if (status != nullptr && count_of(job, "failed") >= 1) {
      // A failed pod is counted but there is no Failed condition, so the record has neither an end
      // time nor a message.
      w->phase = WorkloadPhase::Failed;
    } else if (auto pod = pod_of_job.find(w->name); pod != pod_of_job.end()) {
      // No final result yet: the state of the Job's pod stands in for that of the Job.
      w->phase = pod_phase(*pod->second);
      w->phase_time = pod_phase_since(*pod->second);
      w->message = pod_status_message(*pod->second);
    } else {
      // The Job has no listed pod yet, so the time of its creation marks the start of the waiting.
      w->phase = WorkloadPhase::Pending;
      w->phase_time = creation_timestamp(job);
    }
    out.push_back(std::move(*w));
  }
  for (const json::value& pod : *pods) {
    // Pods of a Job are skipped even if that Job's own record was dropped for a bad label.
    if (first_owner(pod, "Job") != nullptr)
      continue;
    auto w = record_of(pod);
    if (!w)
      continue;
    w->phase = pod_phase(pod);
    w->phase_time = pod_phase_since(pod);
    w->message = pod_status_message(pod);
    out.push_back(std::move(*w));
  }
  co_return out;
}

// A cron workload is one CronJob. Otherwise the name may belong to a Job or to a bare pod, and the
// reference does not tell which, so both kinds are deleted in turn; an error on the Job ends the
// call before the pod is tried.
asio::awaitable<Result<void>> KubeWorkloadObserver::remove(bridge::WorkloadRef workload) {
  if (workload.kind == bridge::WorkloadKind::Cron) {
    auto deleted = co_await delete_object(cluster_, ObjectKind::CronJob, workload.name);
    if (!deleted)
      co_return std::unexpected(backend_error(deleted.error().message()));
    co_return Result<void>{};
  }
  auto job = co_await delete_object(cluster_, ObjectKind::Job, workload.name);
  if (!job)
    co_return std::unexpected(backend_error(job.error().message()));
  auto pod = co_await delete_object(cluster_, ObjectKind::Pod, workload.name);
  if (!pod)
    co_return std::unexpected(backend_error(pod.error().message()));
  co_return Result<void>{};
}

// --- worker logs ----------------------------------------------------------------------------------

asio::awaitable<std::expected<std::unique_ptr<bridge::LogStream>, bridge::LogBridgeError>>
KubeWorkerHarvester::log_files(const bridge::WorkerLogQuery& query) {
  // Differs from tail just in the last argument; of the query, both use the worker alone.
  co_return open_worker_log_stream(cluster_, query.worker, false);
}

asio::awaitable<std::expected<std::unique_ptr<bridge::LogStream>, bridge::LogBridgeError>>
KubeWorkerHarvester::tail(const bridge::WorkerLogQuery& query) {
  co_return open_worker_log_stream(cluster_, query.worker, true);
}

} // namespace qx::kubernetes
