// Cron trigger workers: the runtime keeps them up and they fire on their schedule; the tick only
// puts their start and stop messages.

#include <utility>

#include "qx/objects/clock.hpp"
#include "scheduler/triggers/trigger_messages.hpp"

namespace qx::execution::scheduler {

namespace {

namespace dxo = objects::dxo;
namespace trigmsg = trigger_messages;

constexpr std::string_view cron_log_target = "qx_services::scheduler::layers::request::cron_trigger";
constexpr std::string_view cron_worker_name = "crontrigger";

Result<common::HttpRequest> cron_responder(CallbackTarget target, const std::string& worker_id) {
  return trigmsg::callback(target, common::HttpMethod::post(), trigmsg::responder_route, "worker_id", worker_id, false,
                           true);
}

Result<bridge::OrchestratorMessage> cron_cluster_start(CallbackTarget target, const TriggerWorker& worker,
                                                       const std::string& worker_id, common::HttpRequest responder,
                                                       common::HttpRequest trigger) {
  auto resolver = QX_TRY(trigmsg::callback(target, common::HttpMethod::get(), trigmsg::resolver_route, "worker_id",
                                           worker_id, false, false));
  if (!worker.worker_config)
    return fail(InlineError::at(ApiError::InternalError,
                                fmt::format("Cron trigger worker '{}' is missing its worker config", worker_id)));
  auto config = read_cron_trigger_config(worker.worker_config->view());
  if (!config)
    return fail(
        InlineError::at(ApiError::InternalError, fmt::format("Could not parse cron trigger worker config for '{}': {}",
                                                             worker_id, config.error())));
  bridge::CronStartRequest request{
      .worker = bridge::WorkerKind::CronTrigger,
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
      .schedule = std::string(config->mask.view()),
  };
  return bridge::OrchestratorCronRequestMessagePayload{std::move(request)};
}

Result<bridge::OrchestratorMessage> cron_supervisor_start(const TriggerWorker& worker, std::string worker_id,
                                                          common::HttpRequest responder,
                                                          const common::HttpRequest& trigger) {
  auto task = QX_TRY(trigmsg::input_callback(trigger));
  dxo::CronTriggerInput input{dxo::CronTriggerInfo{
      .worker_id = worker.id,
      .collection_id = worker.collection_id,
      .collection = worker.collection,
      .function_version_id = worker.function_version_id,
      .function = worker.function,
      .scheduled_on = objects::AtTime(objects::unique_utc_now()),
      .task = std::move(task),
      .config = worker_config_json(worker.worker_config),
  }};
  auto context =
      trigmsg::input_yaml(dxo::WorkerInput{dxo::Variant<"CronTrigger", dxo::CronTriggerInput>{std::move(input)}});
  if (!context)
    return fail(InlineError::at(ApiError::InternalError,
                                fmt::format("Failed to serialize cron trigger input: {}", context.error())));
  return trigmsg::supervisor_message(cron_worker_name, std::move(worker_id), objects::MessageAction::Start,
                                     std::move(responder), std::move(*context));
}

Result<bridge::OrchestratorMessage> cron_start_message(CallbackTarget target, const TriggerWorker& worker,
                                                       bool is_kubernetes) {
  const std::string worker_id = worker_id_text(worker.id);
  auto responder = QX_TRY(cron_responder(target, worker_id));
  auto trigger =
      QX_TRY(trigmsg::callback(target, common::HttpMethod::post(), trigmsg::execute_route, "function_version_id",
                               std::string(worker.function_version_id.text()), true, true));
  if (is_kubernetes)
    return cron_cluster_start(target, worker, worker_id, std::move(responder), std::move(trigger));
  return cron_supervisor_start(worker, worker_id, std::move(responder), trigger);
}

struct CronStopMessage {
  std::string queue_id;
  bridge::OrchestratorMessage message;
};

Result<CronStopMessage> cron_stop_message(CallbackTarget target, const TriggerWorker& worker, bool is_kubernetes) {
  std::string worker_id = worker_id_text(worker.id);
  if (is_kubernetes)
    return CronStopMessage{worker_id, bridge::OrchestratorCronRequestMessagePayload{
                                          bridge::CronStopRequest{bridge::WorkerKind::CronTrigger, worker_id}}};
  auto responder = QX_TRY(cron_responder(target, worker_id));
  return CronStopMessage{trigmsg::fresh_queue_id(),
                         trigmsg::supervisor_message(cron_worker_name, std::move(worker_id),
                                                     objects::MessageAction::Stop, std::move(responder), std::nullopt)};
}

} // namespace

asio::awaitable<Result<void>> build_cron_start_message(const bridge::BridgeProviderHandle& bridge,
                                                       CallbackTarget target, const TriggerWorker& worker,
                                                       bool is_kubernetes) {
  QX_CO_TRY(auto message, cron_start_message(target, worker, is_kubernetes));
  co_return co_await trigmsg::put_message(bridge, worker_id_text(worker.id), std::move(message));
}

asio::awaitable<Result<void>> put_cron_stop_message(const bridge::BridgeProviderHandle& bridge, CallbackTarget target,
                                                    const TriggerWorker& worker, bool is_kubernetes) {
  QX_CO_TRY(auto stop, cron_stop_message(target, worker, is_kubernetes));
  co_return co_await trigmsg::put_message(bridge, std::move(stop.queue_id), std::move(stop.message));
}

asio::awaitable<std::vector<TriggerWorker>> create_cron_trigger_workers_stop(const bridge::BridgeProviderHandle& bridge,
                                                                             CallbackTarget target,
                                                                             std::vector<TriggerWorker> workers) {
  const bool is_kubernetes = bridge->is_kubernetes();
  auto results = co_await trigmsg::run_all_puts(
      workers.size(), [&](std::size_t i) { return put_cron_stop_message(bridge, target, workers[i], is_kubernetes); });
  std::vector<TriggerWorker> kept;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    if (results[i])
      kept.push_back(std::move(workers[i]));
    else
      trigmsg::warn_skipped(cron_log_target, "request: skipping cron-trigger stop; will retry next tick", workers[i],
                            results[i].error());
  }
  co_return kept;
}

asio::awaitable<std::vector<TriggerWorker>>
create_cron_trigger_workers_start(const bridge::BridgeProviderHandle& bridge, CallbackTarget target,
                                  std::vector<TriggerWorker> workers) {
  const bool is_kubernetes = bridge->is_kubernetes();
  std::vector<TriggerWorker> kept;
  for (TriggerWorker& worker : workers) {
    auto put = co_await build_cron_start_message(bridge, target, worker, is_kubernetes);
    if (put)
      kept.push_back(std::move(worker));
    else
      trigmsg::warn_skipped(cron_log_target, "request: skipping cron-trigger start; will retry next tick", worker,
                            put.error());
  }
  co_return kept;
}

} // namespace qx::execution::scheduler
