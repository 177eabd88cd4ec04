// The logs of a worker's pod, container by container, read as the caller pulls them.
#include <deque>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "qx/kubernetes/cluster.hpp"

namespace qx::kubernetes {

namespace {

using bridge::LogBridgeError;
using bridge::LogChunk;

// Fifty equals signs, printed above and below each container's name.
const std::string separator(50, '=');

// A state machine advanced by each call to next. It finishes the open stream first, then opens the
// announced container, then announces the next queued name, and only when all that is empty lists
// the pod again. When not following, one pass is made; when following, passes repeat until the
// pod's phase is final.
class PodLogSource final : public bridge::LogSource {
public:
  // The selector is built from the member worker_, because the parameter has been moved from by
  // then. This needs worker_ to be declared before selector_, as members are initialised in
  // declaration order.
  PodLogSource(ClusterContext cluster, std::string worker, bool follow)
      : cluster_(std::move(cluster)), worker_(std::move(worker)), follow_(follow),
        selector_(part_of_selector(std::pair(label_key("worker-id"), worker_))) {}

  // An empty optional marks the end. An error chunk need not: after a failed read or open, the
  // next call carries on with the remaining containers, while a failed pod listing ends the
  // source.
  asio::awaitable<std::optional<LogChunk>> next() override {
    while (!ended_) {
      if (reading_) {
        auto chunk = co_await reading_->next();
        if (!chunk) {
          reading_.reset();
          co_return LogChunk(std::unexpect, LogBridgeError{LogBridgeError::Kind::Read, chunk.error().message()});
        }
        // A successful result without a chunk means this container's log is finished, and the loop
        // moves on without returning to the caller.
        if (*chunk)
          co_return LogChunk(std::move(**chunk));
        reading_.reset();
        continue;
      }
      if (opening_) {
        const std::string container = std::move(*opening_);
        // Cleared before the request, so a container whose log cannot be opened is reported once
        // and not tried again.
        opening_.reset();
        const std::string target =
            fmt::format("{}/{}/log?container={}&follow={}", collection_path(ObjectKind::Pod, cluster_.namespace_),
                        pod_name_, query_escape(container), follow_ ? "true" : "false");
        auto opened = co_await cluster_.client->stream(target, follow_);
        if (!opened) {
          const KubeError error = kube_error(KubeError::Case::Pod, kube_pod_error, "LogStreamFailed",
                                             {cluster_.namespace_, pod_name_, opened.error().message()});
          co_return LogChunk(std::unexpect, LogBridgeError{LogBridgeError::Kind::Backend, error.message()});
        }
        reading_ = std::move(*opened);
        continue;
      }
      if (!names_.empty()) {
        std::string name = std::move(names_.front());
        names_.pop_front();
        // Later passes list the same containers again, and this lets only new names through. If
        // passes yield "a" and then "a, b", the second streams just "b".
        if (!streamed_.insert(name).second)
          continue;
        // The heading is returned now and the log opened on the next call, so the reader sees
        // which container an open error belongs to.
        opening_ = name;
        co_return LogChunk(fmt::format("{0}\ncontainer: {1}\n{0}\n", separator, name));
      }
      if (passed_) {
        // Every container of this pass is done.
        if (!follow_ || finished_) {
          ended_ = true;
          break;
        }
        co_await pause();
      }
      // A pass: the first pod of the worker and its container names.
      passed_ = true;
      auto pods = co_await list_objects(cluster_, ObjectKind::Pod, selector_);
      if (!pods) {
        ended_ = true;
        co_return LogChunk(std::unexpect, LogBridgeError{LogBridgeError::Kind::Backend, pods.error().message()});
      }
      if (pods->empty()) {
        if (!follow_) {
          ended_ = true;
          co_return LogChunk(fmt::format("no pod found for worker '{}': its logs are no longer retained (the pod was "
                                         "removed after the job's retention window elapsed)\n",
                                         worker_));
        }
        // The wait happens right here, so the flag is cleared to stop the next turn from pausing a
        // second time before it lists again.
        passed_ = false;
        co_await pause();
        continue;
      }
      // Only the first pod listed is read, even if several match the worker.
      const json::value& pod = pods->front();
      pod_name_ = object_name(pod);
      if (pod_name_.empty()) {
        ended_ = true;
        break;
      }
      // Init containers are queued first because they run before the others. Names come from the
      // reported statuses, so a container without one yet is picked up by a later pass when
      // following.
      for (std::string_view list : {"initContainerStatuses", "containerStatuses"}) {
        const json::value* status = pod.is_object() ? pod.get_object().if_contains("status") : nullptr;
        const json::value* entries =
            status != nullptr && status->is_object() ? status->get_object().if_contains(list) : nullptr;
        if (entries != nullptr && entries->is_array())
          for (const json::value& entry : entries->get_array())
            if (const json::value* name = entry.is_object() ? entry.get_object().if_contains("name") : nullptr;
                name != nullptr && name->is_string())
              names_.emplace_back(name->get_string());
      }
      const json::value* phase = nullptr;
      if (const json::value* status = pod.is_object() ? pod.get_object().if_contains("status") : nullptr;
          status != nullptr && status->is_object())
        phase = status->get_object().if_contains("phase");
      // Succeeded and Failed are the final phases of a pod. A missing phase counts as still
      // running.
      finished_ = phase != nullptr && phase->is_string() &&
                  (phase->get_string() == "Succeeded" || phase->get_string() == "Failed");
    }
    co_return std::nullopt;
  }

private:
  // Waits half a second without blocking the thread, which keeps repeated listings from flooding
  // the API server.
  asio::awaitable<void> pause() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
    co_await timer.async_wait(asio::use_awaitable);
  }

  ClusterContext cluster_;
  std::string worker_;
  bool follow_;
  std::string selector_;
  // Names already announced, kept across passes; names_ holds only what is still waiting from the
  // current one.
  std::set<std::string> streamed_;
  std::deque<std::string> names_;
  std::string pod_name_;
  // Set only between the heading of a container and the opening of its log.
  std::optional<std::string> opening_;
  std::unique_ptr<ResponseStream> reading_;
  // Tells whether a listing has been made that found a pod, so the very first one starts without a
  // pause.
  bool passed_ = false;
  bool finished_ = false;
  bool ended_ = false;
};

} // namespace

// The source keeps its own copy of the cluster context, so the stream may outlive the caller's
// reference. Nothing is requested until the stream is first read.
std::unique_ptr<bridge::LogStream> open_worker_log_stream(const ClusterContext& cluster, std::string worker_id,
                                                          bool follow) {
  return std::make_unique<bridge::LogStream>(std::make_unique<PodLogSource>(cluster, std::move(worker_id), follow));
}

} // namespace qx::kubernetes
