#pragma once
// What the cron and stage trigger steps share: their callbacks, the messages they put, the warning
// of a worker left out, and the two step loops (concurrent puts to stop, one put after another to
// start). Each kind brings only what differs: its names, its start message and its cluster stop.

#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qx/bridge/messages.hpp"
#include "qx/execution/error_codes.hpp"
#include "qx/execution/scheduler/triggers.hpp"
#include "qx/records/worker_messages.hpp"

namespace qx::execution::scheduler::trigger_messages {

// The four internal routes that trigger workers call.
inline constexpr std::string_view responder_route = "/internal/workers/{worker_id}";
inline constexpr std::string_view execute_route = "/internal/function-versions/{function_version_id}/execute";
inline constexpr std::string_view resolver_route = "/internal/workers/{worker_id}/message";
inline constexpr std::string_view state_route = "/internal/function-versions/{function_version_id}/download-state";
inline constexpr std::string_view status_route = "/internal/function-versions/{function_version_id}/execution-status";

// One callback with its internal token; the failure is the WorkerRequestError.
Result<common::HttpRequest> callback(CallbackTarget target, common::HttpMethod method, std::string_view route,
                                     std::string_view parameter, std::string value, bool content_type_json, bool body);

// The worker's responder: where it reports its status.
Result<common::HttpRequest> responder_callback(CallbackTarget target, const std::string& worker_id);

// The callback as the worker input writes it.
Result<records::HttpRequest> input_callback(const common::HttpRequest& request);

// A message of the local supervisor: ephemeral, no arguments, answered on the responder.
bridge::OrchestratorMessage supervisor_message(std::string_view worker, std::string worker_id,
                                               objects::MessageAction action, common::HttpRequest responder,
                                               std::optional<objects::dxo::Node> context);

// Puts the message under the id; the returned entry is not needed.
asio::awaitable<Result<void>> put_message(const bridge::BridgeProviderHandle& bridge, std::string id,
                                          bridge::OrchestratorMessage message);

// A fresh queue id for stop messages, so a stop never takes the file name of a start.
std::string fresh_queue_id();

// The worker left out of a step: "<event> worker_id=<id> reason=<error>".
void warn_skipped(std::string_view log_target, std::string_view event, const TriggerWorker& worker,
                  const QxError& reason);

// Moves the worker into `kept` when its message was put; else leaves it out with the warning.
void keep_if_put(std::vector<TriggerWorker>& kept, TriggerWorker& worker, const Result<void>& put,
                 std::string_view log_target, std::string_view event);

// The YAML value of a worker input variant; the failure is the serialiser's text.
std::expected<objects::dxo::Node, std::string> input_yaml(const records::WorkerInput& input);

// What tells a trigger kind apart in the frame the kinds share.
struct TriggerKind {
  bridge::WorkerKind worker_kind;
  std::string_view log_target;
  // The worker's name in the supervisor's messages.
  std::string_view worker_name;
  // The input as the failure to serialise it names it.
  std::string_view input_name;
  // The warnings of a worker left out of the stop and the start step.
  std::string_view skipped_stop;
  std::string_view skipped_start;
  // The kind's stop request as the cluster takes it.
  bridge::OrchestratorMessage (*cluster_stop)(bridge::StopRequest request);
};

// The stop request in the kind's cluster message (`Payload`), for TriggerKind::cluster_stop.
template <class Payload> bridge::OrchestratorMessage cluster_stop_as(bridge::StopRequest request) {
  return Payload{std::move(request)};
}

// The cluster's start request with the fields every kind carries: the worker, its names and its
// three callbacks (the resolver made here). The kind adds its own fields.
template <class Request>
Result<Request> cluster_start_request(const TriggerKind& kind, CallbackTarget target, const TriggerWorker& worker,
                                      const std::string& worker_id, common::HttpRequest responder,
                                      common::HttpRequest trigger) {
  auto resolver =
      QX_TRY(callback(target, common::HttpMethod::get(), resolver_route, "worker_id", worker_id, false, false));
  // The kind's own fields, left out here, are set by the caller.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  return Request{
      .worker = kind.worker_kind,
      .worker_id = worker_id,
      .resolver = std::move(resolver),
      .trigger = std::move(trigger),
      .responder = std::move(responder),
      .project_id = worker.project_id,
      .project = worker.project ? std::string(worker.project->view()) : std::string(),
      .collection_id = worker.collection_id,
      .collection = std::string(worker.collection.view()),
      .connection_id = worker.connection_id,
      .connection = worker.connection ? std::string(worker.connection->view()) : std::string(),
      .function_version_id = worker.function_version_id,
      .function = std::string(worker.function.view()),
  };
#pragma GCC diagnostic pop
}

// The supervisor's start message of a worker, carrying its input.
Result<bridge::OrchestratorMessage> supervisor_start(const TriggerKind& kind, std::string worker_id,
                                                     common::HttpRequest responder, const records::WorkerInput& input);

// Puts the stop message of one worker: in a cluster the kind's stop request under the worker's id;
// else the supervisor's stop, answered on the responder, under a fresh id.
asio::awaitable<Result<void>> put_stop_message(const TriggerKind& kind, const bridge::BridgeProviderHandle& bridge,
                                               CallbackTarget target, const TriggerWorker& worker, bool supervised);

// Runs one operation per worker at the same time and waits for all; results in list order.
template <class Make> asio::awaitable<std::vector<Result<void>>> run_all_puts(std::size_t count, Make make) {
  std::vector<Result<void>> out;
  if (count == 0)
    co_return out;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, make(std::size_t{0}), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    ops.push_back(asio::co_spawn(ex, make(i), asio::deferred));
  // Kept whole: g++ 12 destroys structured bindings of a coroutine twice.
  auto done = co_await asio::experimental::make_parallel_group(std::move(ops))
                  .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto& exceptions = std::get<1>(done);
  auto& results = std::get<2>(done);
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (exceptions[i])
      out.push_back(std::unexpected(QxError::from_located_error(InlineError::at(
          ApiError::InternalError, "the message put was interrupted", codes::message_put_interrupted))));
    else
      out.push_back(std::move(results[i]));
  }
  co_return out;
}

// The stop step of a kind: every worker's message put at the same time (`put_one(worker)`); the
// workers whose message was put, in list order, the others left out with the kind's warning.
template <class PutOne>
asio::awaitable<std::vector<TriggerWorker>> put_stop_messages(const TriggerKind& kind,
                                                              std::vector<TriggerWorker>& workers, PutOne put_one) {
  auto put_at = [&](std::size_t i) { return put_one(workers[i]); };
  auto results = co_await run_all_puts(workers.size(), put_at);
  std::vector<TriggerWorker> kept;
  for (std::size_t i = 0; i < workers.size(); ++i)
    keep_if_put(kept, workers[i], results[i], kind.log_target, kind.skipped_stop);
  co_return kept;
}

// The start step of a kind: one worker's message put after another; kept and left out as above.
template <class PutOne>
asio::awaitable<std::vector<TriggerWorker>> put_start_messages(const TriggerKind& kind,
                                                               std::vector<TriggerWorker>& workers, PutOne put_one) {
  std::vector<TriggerWorker> kept;
  for (TriggerWorker& worker : workers) {
    const Result<void> put = co_await put_one(worker);
    keep_if_put(kept, worker, put, kind.log_target, kind.skipped_start);
  }
  co_return kept;
}

} // namespace qx::execution::scheduler::trigger_messages
