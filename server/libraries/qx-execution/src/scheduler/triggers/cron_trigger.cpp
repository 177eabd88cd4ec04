// Cron trigger workers: the runtime keeps them up and they fire on their schedule; the tick only
// puts their start and stop messages.

#include <utility>

#include "qx/execution/error_codes.hpp"
#include "qx/objects/clock.hpp"
#include "scheduler/triggers/trigger_messages.hpp"

namespace qx::execution::scheduler {

namespace {

namespace trigmsg = trigger_messages;

// The cron side of what the shared trigger helpers vary on. The worker name goes into supervisor
// messages, the input name into the serialization error, and cluster_stop wraps a StopRequest into
// the cron payload.
constexpr trigmsg::TriggerKind cron_kind{
    .worker_kind = bridge::WorkerKind::CronTrigger,
    .log_target = "qx_services::scheduler::layers::request::cron_trigger",
    .worker_name = "crontrigger",
    .input_name = "cron trigger",
    .skipped_stop = "request: skipping cron-trigger stop; will retry next tick",
    .skipped_start = "request: skipping cron-trigger start; will retry next tick",
    .cluster_stop = trigmsg::cluster_stop_as<bridge::OrchestratorCronRequestMessagePayload>,
};

// The start for a bridge that takes no supervisor messages. The schedule travels in the request
// itself, so the worker config must be present and parse; otherwise no message is made for this
// worker.
Result<bridge::OrchestratorMessage> cron_cluster_start(CallbackTarget target, const TriggerWorker& worker,
                                                       const std::string& worker_id, common::HttpRequest responder,
                                                       common::HttpRequest trigger) {
  auto request = QX_TRY(trigmsg::cluster_start_request<bridge::CronStartRequest>(
      cron_kind, target, worker, worker_id, std::move(responder), std::move(trigger)));
  // Checked before the view below, which needs a value. The supervisor start has no such check:
  // there a missing config is sent on as the text null.
  if (!worker.worker_config)
    return fail(InlineError::at(ApiError::InternalError,
                                fmt::format("Cron trigger worker '{}' is missing its worker config", worker_id),
                                codes::cron_worker_config_missing));
  auto config = read_cron_trigger_config(worker.worker_config->view());
  if (!config)
    return fail(InlineError::at(
        ApiError::InternalError,
        fmt::format("Could not parse cron trigger worker config for '{}': {}", worker_id, config.error()),
        codes::cron_worker_config_invalid));
  // Copied into a string of its own, since the parsed config is a local that ends with this
  // function while the request lives on in the message.
  request.schedule = std::string(config->mask.view());
  return bridge::OrchestratorCronRequestMessagePayload{std::move(request)};
}

// The start for a bridge that takes supervisor messages. The two callbacks end up in different
// places: the responder becomes the callback of the message, and the trigger is written into the
// worker input as its task.
Result<bridge::OrchestratorMessage> cron_supervisor_start(const TriggerWorker& worker, std::string worker_id,
                                                          common::HttpRequest responder,
                                                          const common::HttpRequest& trigger) {
  auto task = QX_TRY(trigmsg::input_callback(trigger));
  // The config goes in as unparsed text, so a malformed schedule is not noticed here, unlike in
  // the cluster start.
  records::CronTriggerInput input{records::CronTriggerInfo{
      .worker_id = worker.id,
      .collection_id = worker.collection_id,
      .collection = worker.collection,
      .function_version_id = worker.function_version_id,
      .function = worker.function,
      .scheduled_on = objects::AtTime(objects::unique_utc_now()),
      .task = std::move(task),
      .config = worker_config_json(worker.worker_config),
  }};
  const records::WorkerInput worker_input{records::Variant<"CronTrigger", records::CronTriggerInput>{std::move(input)}};
  return trigmsg::supervisor_start(cron_kind, std::move(worker_id), std::move(responder), worker_input);
}

// Builds both callbacks first, as either form of the message needs them. The responder is keyed by
// the worker id and the trigger by the function version id, so the trigger names what to run and
// the responder names who reports.
Result<bridge::OrchestratorMessage> cron_start_message(CallbackTarget target, const TriggerWorker& worker,
                                                       bool supervised) {
  const std::string worker_id = worker_id_text(worker.id);
  auto responder = QX_TRY(trigmsg::responder_callback(target, worker_id));
  // The two flags at the end ask for a JSON content-type header and a body. The stage trigger's
  // execute callback asks for the body but not the header.
  auto trigger =
      QX_TRY(trigmsg::callback(target, common::HttpMethod::post(), trigmsg::execute_route, "function_version_id",
                               std::string(worker.function_version_id.text()), true, true));
  if (!supervised)
    return cron_cluster_start(target, worker, worker_id, std::move(responder), std::move(trigger));
  return cron_supervisor_start(worker, worker_id, std::move(responder), trigger);
}

} // namespace

// A message that cannot be built returns its failure before anything reaches the queue. A start is
// queued under the worker's own id in both modes.
asio::awaitable<Result<void>> build_cron_start_message(const bridge::BridgeProviderHandle& bridge,
                                                       CallbackTarget target, const TriggerWorker& worker,
                                                       bool supervised) {
  QX_CO_TRY(auto message, cron_start_message(target, worker, supervised));
  co_return co_await trigmsg::put_message(bridge, worker_id_text(worker.id), std::move(message));
}

// Not a coroutine: it hands back the shared helper's awaitable, so the bridge and the worker
// passed by reference must live until that has been awaited.
asio::awaitable<Result<void>> put_cron_stop_message(const bridge::BridgeProviderHandle& bridge, CallbackTarget target,
                                                    const TriggerWorker& worker, bool supervised) {
  return trigmsg::put_stop_message(cron_kind, bridge, target, worker, supervised);
}

asio::awaitable<std::vector<TriggerWorker>> create_cron_trigger_workers_stop(const bridge::BridgeProviderHandle& bridge,
                                                                             CallbackTarget target,
                                                                             std::vector<TriggerWorker> workers) {
  // Asked once per batch, so that all its stop messages take the same form.
  const bool supervised = bridge->takes_supervisor_messages();
  // Captures by reference, which holds because the batch is awaited inside this coroutine, whose
  // frame owns the target and the flag.
  auto put_one = [&](const TriggerWorker& worker) { return put_cron_stop_message(bridge, target, worker, supervised); };
  co_return co_await trigmsg::put_stop_messages(cron_kind, workers, put_one);
}

// The returned workers are the ones the frame then marks as requested, so a worker whose start was
// not put must not be among them. It returns a plain vector: one failed message does not fail the
// step.
asio::awaitable<std::vector<TriggerWorker>>
create_cron_trigger_workers_start(const bridge::BridgeProviderHandle& bridge, CallbackTarget target,
                                  std::vector<TriggerWorker> workers) {
  const bool supervised = bridge->takes_supervisor_messages();
  auto put_one = [&](const TriggerWorker& worker) {
    return build_cron_start_message(bridge, target, worker, supervised);
  };
  co_return co_await trigmsg::put_start_messages(cron_kind, workers, put_one);
}

} // namespace qx::execution::scheduler
