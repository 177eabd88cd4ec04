/*
 * Builds and queues the messages that the cron and stage triggers have in common, with a
 * TriggerKind supplying what differs between them. Callbacks are issued first, as requests with an
 * internal token, then placed in a payload, and the payload goes to the bridge's queue. Stops are
 * built here in full; for starts, the callers prepare the worker input and this code serializes
 * and wraps it. Failures come back as results, and a worker whose message was not put is logged
 * and left out of the kept ones.
 */
#include "scheduler/triggers/trigger_messages.hpp"

#include <exception>
#include <unordered_map>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"
#include "qx/execution/error_codes.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/dxo/tree.hpp"
#include "qx/objects/id.hpp"

namespace qx::execution::scheduler {

namespace dxo = objects::dxo;

std::string worker_id_text(const objects::WorkerId& id) { return std::string(id.text()); }

// The config text is encoded as a JSON string, not embedded as an object: {"a":1} becomes
// "{\"a\":1}" with the outer quotes included. Without a config the result is the bare word null,
// so a reader can tell the two apart.
std::string worker_config_json(const std::optional<objects::WorkerConfig>& config) {
  if (!config)
    return "null";
  return boost::json::serialize(boost::json::string(config->view()));
}

namespace trigger_messages {

// Issues a request for a route with exactly one path parameter, whose name and value the caller
// gives. If the token cannot be issued, that error is passed on unchanged.
Result<common::HttpRequest> callback(CallbackTarget target, common::HttpMethod method, std::string_view route,
                                     std::string_view parameter, std::string value, bool content_type_json, bool body) {
  const common::PathParam params[] = {{std::string(parameter), std::move(value)}};
  std::unordered_map<std::string, std::string> headers;
  if (content_type_json)
    headers.emplace("content-type", "application/json");
  auto request = common::issue_internal_token(target.jwt, target.internal_endpoint, std::move(method), route, params,
                                              std::move(headers), body);
  if (!request)
    return fail(std::move(request).error());
  return std::move(*request);
}

// Turns an issued request into the form stored in a worker input. Method, headers and body are
// copied; parsing the URL is the one step that can fail.
Result<records::HttpRequest> input_callback(const common::HttpRequest& request) {
  auto url = records::AbsoluteUrl::parse(request.url.buffer());
  if (!url)
    return fail(InlineError::at(ApiError::InternalError, url.error().message(), codes::trigger_request_url_invalid));
  return records::HttpRequest{std::move(*url), request.method.name(), request.headers, request.body};
}

// Start and stop share this payload. A start carries the serialized worker input as context, while
// a stop passes nullopt.
bridge::OrchestratorMessage supervisor_message(std::string_view worker, std::string worker_id,
                                               objects::MessageAction action, common::HttpRequest responder,
                                               std::optional<dxo::Node> context) {
  bridge::RequestMessagePayload payload;
  payload.klass = bridge::WorkerClass::Ephemeral;
  payload.worker = std::string(worker);
  payload.worker_id = std::move(worker_id);
  payload.action = action;
  payload.callback = std::move(responder);
  payload.context = std::move(context);
  return bridge::OrchestratorRequestMessagePayload{std::move(payload)};
}

// Drops what the queue returns on success, so callers see just whether the message was put.
asio::awaitable<Result<void>> put_message(const bridge::BridgeProviderHandle& bridge, std::string id,
                                          bridge::OrchestratorMessage message) {
  auto queued = co_await bridge->messaging().put(std::move(id), std::move(message));
  if (!queued)
    co_return fail(std::move(queued).error());
  co_return Result<void>{};
}

std::string fresh_queue_id() { return objects::Id::new_id().to_text(); }

void warn_skipped(std::string_view log_target, std::string_view event, const TriggerWorker& worker,
                  const QxError& reason) {
  common::log_target(log_target).warn("{} worker_id={} reason={}", event, worker_id_text(worker.id), reason.message());
}

// On success the worker is moved into the kept list, so the caller must not read it afterwards. On
// failure it stays out of the list, which keeps the frame from updating its status, and a warning
// gives the reason.
void keep_if_put(std::vector<TriggerWorker>& kept, TriggerWorker& worker, const Result<void>& put,
                 std::string_view log_target, std::string_view event) {
  if (put)
    kept.push_back(std::move(worker));
  else
    warn_skipped(log_target, event, worker, put.error());
}

// The YAML conversion reports trouble by throwing; it is caught here so that it becomes a failure
// of one message instead of unwinding through the tick.
std::expected<dxo::Node, std::string> input_yaml(const records::WorkerInput& input) {
  try {
    return records::to_yaml_node(input);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

Result<common::HttpRequest> responder_callback(CallbackTarget target, const std::string& worker_id) {
  return callback(target, common::HttpMethod::post(), responder_route, "worker_id", worker_id, false, true);
}

// Serializes the input before the payload is made, so an input that cannot be written as YAML
// yields an error naming the kind of trigger and no message.
Result<bridge::OrchestratorMessage> supervisor_start(const TriggerKind& kind, std::string worker_id,
                                                     common::HttpRequest responder, const records::WorkerInput& input) {
  auto context = input_yaml(input);
  if (!context)
    return fail(InlineError::at(ApiError::InternalError,
                                fmt::format("Failed to serialize {} input: {}", kind.input_name, context.error()),
                                codes::trigger_input_not_serializable));
  return supervisor_message(kind.worker_name, std::move(worker_id), objects::MessageAction::Start, std::move(responder),
                            std::move(*context));
}

// Without supervisor messages the stop is a plain StopRequest with no callback; with them it is a
// Stop payload that carries a responder.
asio::awaitable<Result<void>> put_stop_message(const TriggerKind& kind, const bridge::BridgeProviderHandle& bridge,
                                               CallbackTarget target, const TriggerWorker& worker, bool supervised) {
  std::string worker_id = worker_id_text(worker.id);
  if (!supervised) {
    // The request takes a copy of the id, because the string itself is moved into the put below as
    // the queue id.
    bridge::StopRequest request{kind.worker_kind, worker_id};
    bridge::OrchestratorMessage message = kind.cluster_stop(std::move(request));
    co_return co_await put_message(bridge, std::move(worker_id), std::move(message));
  }
  QX_CO_TRY(auto responder, responder_callback(target, worker_id));
  // A supervised stop is queued under a new id, while starts and cluster stops use the worker's
  // id. The worker is still identified by the id inside the payload.
  std::string queue_id = fresh_queue_id();
  bridge::OrchestratorMessage message = supervisor_message(
      kind.worker_name, std::move(worker_id), objects::MessageAction::Stop, std::move(responder), std::nullopt);
  co_return co_await put_message(bridge, std::move(queue_id), std::move(message));
}

} // namespace trigger_messages

} // namespace qx::execution::scheduler
