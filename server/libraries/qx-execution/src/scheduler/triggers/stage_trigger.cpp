// Stage trigger workers: the runtime keeps them up beside a function's stage folder; the tick only
// puts their start and stop messages, the start carrying the function version's storage locations.

#include <utility>

#include "qx/execution/error_codes.hpp"
#include "qx/objects/clock.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/queries/statement.hpp"
#include "qx/runs/worker_input/message_builder.hpp"
#include "qx/storage/location.hpp"
#include "qx/storage/storage.hpp"
#include "scheduler/triggers/trigger_messages.hpp"

namespace qx::execution::scheduler {

namespace {

namespace stagemsg = trigger_messages;

// The stage side of the values the shared helpers vary on; it differs from the cron one in names,
// texts and the payload that wraps a stop.
constexpr stagemsg::TriggerKind stage_kind{
    .worker_kind = bridge::WorkerKind::StageTrigger,
    .log_target = "qx_services::scheduler::layers::request::stage_trigger",
    .worker_name = "stagetrigger",
    .input_name = "stage trigger",
    .skipped_stop = "request: skipping stage-trigger stop; will retry next tick",
    .skipped_start = "request: skipping stage-trigger start; will retry next tick",
    .cluster_stop = stagemsg::cluster_stop_as<bridge::OrchestratorStageTriggerRequestMessagePayload>,
};

// Fixes what the stage callbacks share: the path parameter is the worker's function version id and
// no JSON content type is set. The caller picks the method, the route and whether there is a body.
Result<common::HttpRequest> stage_callback(CallbackTarget target, common::HttpMethod method, std::string_view route,
                                           const TriggerWorker& worker, bool body) {
  return stagemsg::callback(target, std::move(method), route, "function_version_id",
                            std::string(worker.function_version_id.text()), false, body);
}

// A storage location as workers take it: the URI of the mount that holds it.
Result<records::Location> trigger_worker_location(const storage::Storage& storage, storage::LocationParts parts) {
  // Which id is set in the parts, bundle, stage or checkpoint, tells the builder what to locate,
  // so callers set one of them beside the base path and the collection.
  const storage::V1LocationBuilder builder(std::move(parts));
  // The built path is internal to the storage; it is turned into an external URI next and then
  // parsed as an absolute URL. Each of the three can fail, and a failure leaves the worker without
  // a start message.
  auto path = QX_TRY(builder.build(std::nullopt));
  auto external = QX_TRY(storage.to_external_uri(path));
  auto uri = records::AbsoluteUrl::parse(external.uri);
  if (!uri)
    return fail(InlineError::at(ApiError::InternalError, uri.error().message(), codes::stage_location_invalid));
  return records::Location{std::move(*uri), std::nullopt};
}

// The start for a bridge that takes no supervisor messages. All it takes from the function version
// is the decorator; no storage location is resolved and no state or status callback is made on
// this path.
Result<bridge::OrchestratorMessage> stage_cluster_start(CallbackTarget target, const TriggerWorker& worker,
                                                        const records::FunctionDBWithBundlePath& version,
                                                        const std::string& worker_id, common::HttpRequest responder,
                                                        common::HttpRequest trigger) {
  auto request = QX_TRY(stagemsg::cluster_start_request<bridge::StageTriggerStartRequest>(
      stage_kind, target, worker, worker_id, std::move(responder), std::move(trigger)));
  request.decorator = version.decorator;
  return bridge::OrchestratorStageTriggerRequestMessagePayload{std::move(request)};
}

// The start for a bridge that takes supervisor messages. The worker gets everything in its input:
// three storage locations, and three callbacks to trigger the function, read its state and read
// its status. One that cannot be made fails the message, so a worker is not started with part of
// its input.
Result<bridge::OrchestratorMessage> stage_supervisor_start(const storage::Storage& storage, CallbackTarget target,
                                                           const TriggerWorker& worker,
                                                           const records::FunctionDBWithBundlePath& version,
                                                           std::string worker_id, common::HttpRequest responder,
                                                           const common::HttpRequest& trigger) {
  auto bundle = QX_TRY(trigger_worker_location(storage, {.base_path = std::string(version.bundle_base_path.view()),
                                                         .collection = worker.collection_id,
                                                         .bundle = version.bundle_id}));
  // The stage and the checkpoint below share the stage base path and the same stage id. They
  // differ only in the field that carries the id, so swapping the fields would swap the two
  // locations without any error.
  auto stage = QX_TRY(trigger_worker_location(storage, {.base_path = std::string(version.stage_base_path.view()),
                                                        .collection = worker.collection_id,
                                                        .stage = version.stage_id}));
  auto checkpoint = QX_TRY(trigger_worker_location(storage, {.base_path = std::string(version.stage_base_path.view()),
                                                             .collection = worker.collection_id,
                                                             .checkpoint = version.stage_id}));
  // Both are GET requests on the same function version, but the status callback is issued with the
  // body flag and the state callback without it.
  auto state = QX_TRY(stage_callback(target, common::HttpMethod::get(), stagemsg::state_route, worker, false));
  auto status = QX_TRY(stage_callback(target, common::HttpMethod::get(), stagemsg::status_route, worker, true));
  // The worker input holds requests in their record form, so each callback is converted; the
  // conversion fails if its URL does not parse as absolute.
  auto fn_trigger = QX_TRY(stagemsg::input_callback(trigger));
  auto fn_state = QX_TRY(stagemsg::input_callback(state));
  auto fn_status = QX_TRY(stagemsg::input_callback(status));
  // The ids and names come from the worker row, while the definition time comes from the function
  // version. The worker's config goes in as JSON text, or null when it has none.
  records::StageTriggerInput input{records::StageTriggerInfo{
      .worker_id = worker.id,
      .project_id = worker.project_id,
      .collection_id = worker.collection_id,
      .collection = worker.collection,
      .function_version_id = worker.function_version_id,
      .function_defined_on = version.defined_on,
      .function = worker.function,
      .function_bundle = std::move(bundle),
      .function_stage = std::move(stage),
      .function_checkpoint = std::move(checkpoint),
      .scheduled_on = objects::AtTime(objects::unique_utc_now()),
      .fn_trigger = std::move(fn_trigger),
      .fn_state = std::move(fn_state),
      .fn_status = std::move(fn_status),
      .config = worker_config_json(worker.worker_config),
  }};
  const records::WorkerInput worker_input{
      records::Variant<"StageTrigger", records::StageTriggerInput>{std::move(input)}};
  return stagemsg::supervisor_start(stage_kind, std::move(worker_id), std::move(responder), worker_input);
}

// Makes the callbacks both modes need, finds the worker's function version, then builds the form
// the bridge takes. It does no I/O on the database: the versions must have been loaded for the
// batch beforehand.
Result<bridge::OrchestratorMessage> stage_start_message(const storage::Storage& storage, CallbackTarget target,
                                                        const TriggerWorker& worker,
                                                        const FunctionVersionsById& versions, bool supervised) {
  const std::string worker_id = worker_id_text(worker.id);
  auto responder = QX_TRY(stagemsg::responder_callback(target, worker_id));
  auto trigger = QX_TRY(stage_callback(target, common::HttpMethod::post(), stagemsg::execute_route, worker, true));
  // The loaded rows may lack a version that a worker names. That is reported as this worker's
  // failure, naming the id, rather than dereferencing the end iterator.
  auto version = versions.find(worker.function_version_id);
  if (version == versions.end())
    return fail(InlineError::at(ApiError::InternalError,
                                fmt::format("stage trigger worker references unknown function_version_id {}",
                                            worker.function_version_id.text()),
                                codes::stage_unknown_function_version));
  if (!supervised)
    return stage_cluster_start(target, worker, version->second, worker_id, std::move(responder), std::move(trigger));
  // The worker id is copied into this call, while the trigger is passed by reference because it is
  // only converted into the input.
  return stage_supervisor_start(storage, target, worker, version->second, worker_id, std::move(responder), trigger);
}

} // namespace

// The message is complete before the queue is touched, so a missing version or a bad location puts
// nothing. The queue id is the worker's own id, as for a cron start.
asio::awaitable<Result<void>> build_stage_trigger_start_message(const bridge::BridgeProviderHandle& bridge,
                                                                const storage::Storage& storage, CallbackTarget target,
                                                                const TriggerWorker& worker,
                                                                const FunctionVersionsById& versions, bool supervised) {
  QX_CO_TRY(auto message, stage_start_message(storage, target, worker, versions, supervised));
  co_return co_await stagemsg::put_message(bridge, worker_id_text(worker.id), std::move(message));
}

// Returns the shared helper's awaitable without awaiting it, so the bridge and the worker must
// outlive the call until the caller has awaited it.
asio::awaitable<Result<void>> put_stage_trigger_stop_message(const bridge::BridgeProviderHandle& bridge,
                                                             CallbackTarget target, const TriggerWorker& worker,
                                                             bool supervised) {
  return stagemsg::put_stop_message(stage_kind, bridge, target, worker, supervised);
}

// Needs neither storage nor function versions, as a stop carries just the worker's identity. There
// is therefore nothing that can fail for the batch as a whole, and the result is a plain vector.
asio::awaitable<std::vector<TriggerWorker>>
create_stage_trigger_workers_stop(const bridge::BridgeProviderHandle& bridge, CallbackTarget target,
                                  std::vector<TriggerWorker> workers) {
  // Read once, so one batch does not mix the two message forms.
  const bool supervised = bridge->takes_supervisor_messages();
  auto put_one = [&](const TriggerWorker& worker) {
    return put_stage_trigger_stop_message(bridge, target, worker, supervised);
  };
  co_return co_await stagemsg::put_stop_messages(stage_kind, workers, put_one);
}

// Loads the function versions of all the workers in one call, indexes them by id, then builds and
// puts a message per worker. A failed load ends the step with no message put, whereas a single
// message that fails concerns its own worker.
asio::awaitable<Result<std::vector<TriggerWorker>>>
create_stage_trigger_workers_start(const bridge::BridgeProviderHandle& bridge, const storage::Storage& storage,
                                   CallbackTarget target, TickDb& db, std::vector<TriggerWorker> workers) {
  // Ids are not made unique: two workers on the same function version give the same id twice.
  std::vector<objects::FunctionVersionId> ids;
  ids.reserve(workers.size());
  for (const TriggerWorker& worker : workers)
    ids.push_back(worker.function_version_id);
  // A failed load fails the step; the step's span logs it.
  QX_CO_TRY(auto loaded, co_await runs::load_function_versions_with_bundle_path(db, ids));
  FunctionVersionsById versions;
  // Indexed by id, so workers that share a version find the same entry, and a row that came back
  // twice leaves one entry instead of two.
  for (records::FunctionDBWithBundlePath& row : loaded) {
    // The id is copied out before the row is moved; taking the key from the row in the same call
    // that moves it could read a moved-from value.
    auto id = row.id;
    versions.insert_or_assign(std::move(id), std::move(row));
  }
  const bool supervised = bridge->takes_supervisor_messages();
  // Holds the versions map by reference; the map lives in this coroutine's frame until the puts
  // below have been awaited.
  auto put_one = [&](const TriggerWorker& worker) {
    return build_stage_trigger_start_message(bridge, storage, target, worker, versions, supervised);
  };
  co_return co_await stagemsg::put_start_messages(stage_kind, workers, put_one);
}

} // namespace qx::execution::scheduler
