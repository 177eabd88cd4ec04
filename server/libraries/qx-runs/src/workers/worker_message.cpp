// A worker's input rebuilt on its pull: trigger workers from their row (refused once stopping), a
// function runner through the scheduler's message builder while its attempt is in flight.
#include "qx/runs/workers/worker_message.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "qx/common/log_span.hpp"
#include "qx/common/logging.hpp"
#include "qx/objects/clock.hpp"
#include "qx/queries/daos/workers.hpp"
#include "qx/runs/error_codes.hpp"
#include "qx/runs/worker_input/inputs.hpp"
#include "qx/runs/worker_input/message_builder.hpp"
#include "qx/tower/project_scope.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {

using WorkerMessageCtx = WorkerMessageService::Ctx;

// The target is looked up on the first call only; later calls reuse the same logger through the
// static reference.
spdlog::logger& worker_message_log() {
  static spdlog::logger& log = common::log_target("qx_services::workers::message");
  return log;
}

// Every refusal carries the same code, so callers tell them apart by kind: InternalError for a
// worker row that contradicts itself, NotFound for work that is no longer there to pull.
QxError pull_refused(ApiError kind, std::string message) {
  return QxError::from_located_error(InlineError::at(kind, std::move(message), codes::worker_pull_refused));
}

// Consulted for trigger workers only; a function runner is judged by the status of its run
// instead.
bool stopping_or_stopped(objects::WorkerStatus status) {
  using S = objects::WorkerStatus;
  return status == S::StopScheduled || status == S::StopRequested || status == S::Stopped;
}

// The stored configuration as a JSON string literal, "null" without one.
std::string worker_config_json_text(const std::optional<objects::WorkerConfig>& config) {
  if (!config)
    return "null";
  // The configuration is wrapped as text, not embedded as an object: a stored {"a":1} becomes
  // "{\"a\":1}", quotes included, and the reader has to parse it a second time.
  return boost::json::serialize(boost::json::string(config->view()));
}

// Needs nothing beyond the worker's row. Its time is taken afresh on each pull, whereas a function
// runner's inputs are loaded at the request's time.
records::CronInput cron_input(const records::WorkerDBWithNames& worker) {
  return records::CronInput{
      records::CronInfo{worker.id, worker.collection_id, worker.collection, worker.function_version_id, worker.function,
                        objects::AtTime(objects::unique_utc_now()), worker_config_json_text(worker.worker_config)}};
}

asio::awaitable<Result<records::StreamerInput>>
streamer_input(tower::ApiConnection& db, const storage::Storage& storage, const records::WorkerDBWithNames& worker) {
  // Filled, not braced: the compiler mishandles a braced list inside a coroutine.
  std::vector<objects::FunctionVersionId> versions_wanted;
  versions_wanted.push_back(worker.function_version_id);
  QX_CO_TRY(auto versions, co_await load_function_versions_with_bundle_path(db, versions_wanted));
  co_return build_streamer_input(storage, worker, versions);
}

// Narrows down step by step: the worker must name a run, the run must be in flight, and it must
// still load as dispatchable. Only then are its inputs loaded and the message built, so a refused
// pull costs none of that work.
asio::awaitable<Result<records::FunctionInput>> function_input(tower::ApiConnection& db,
                                                               const storage::Storage& storage,
                                                               const records::WorkerDBWithNames& worker,
                                                               const objects::AtTime& at) {
  // A function runner without a run is an inconsistent row, not a finished one, hence the internal
  // error. The check also has to precede the dereference below.
  if (!worker.physical_function_run_id)
    co_return fail(
        pull_refused(ApiError::InternalError,
                     fmt::format("function-runner worker [{}] has no physical_function_run_id", worker.id.text())));
  const objects::PhysicalFunctionRunId& run_id = *worker.physical_function_run_id;
  QX_CO_TRY(auto run, co_await read_physical_function_run(db, run_id));
  if (!objects::physical_function_run_in_flight(run.status))
    co_return fail(pull_refused(ApiError::NotFound, fmt::format("function run [{}] for worker [{}] is not in flight",
                                                                run.id.text(), worker.id.text())));
  std::vector<objects::PhysicalFunctionRunId> runs_wanted;
  runs_wanted.push_back(run.id);
  QX_CO_TRY(auto dispatchable, co_await load_runs_to_execute(db, runs_wanted));
  // A run can be in flight and still load nothing to execute. This check also guards the erase and
  // the front() below, which are undefined on an empty vector.
  if (dispatchable.empty())
    co_return fail(pull_refused(ApiError::NotFound, fmt::format("no dispatchable function run [{}] for worker [{}]",
                                                                run.id.text(), worker.id.text())));
  // Keeps the first entry only, so inputs are loaded for the one run the message is built from.
  // With three entries two go; with one, begin() + 1 is already the end and nothing is erased.
  dispatchable.erase(dispatchable.begin() + 1, dispatchable.end());
  QX_CO_TRY(auto inputs, co_await load_worker_inputs(db, dispatchable, at));
  co_return co_await build_function_input(db, storage, dispatchable.front(), inputs);
}

asio::awaitable<Result<records::WorkerInput>> input_of_worker(tower::ApiConnection& db, const storage::Storage& storage,
                                                              const records::WorkerDBWithNames& worker,
                                                              const objects::AtTime& at) {
  using objects::WorkerType;
  // Function runners leave before the stopping check, so a stop scheduled on the worker does not
  // by itself refuse their pull.
  if (worker.worker_type == WorkerType::FunctionRunner) {
    QX_CO_TRY(auto function, co_await function_input(db, storage, worker, at));
    co_return records::WorkerInput{records::Variant<"Function", records::FunctionInput>{std::move(function)}};
  }
  if (stopping_or_stopped(worker.status))
    co_return fail(
        pull_refused(ApiError::NotFound, fmt::format("trigger worker [{}] is stopping or stopped", worker.id.text())));
  if (worker.worker_type == WorkerType::CronTrigger)
    co_return records::WorkerInput{records::Variant<"Cron", records::CronInput>{cron_input(worker)}};
  // Whatever is neither a function runner nor a cron trigger is answered as a streamer, so a new
  // worker type would land here unless it gets a branch of its own.
  QX_CO_TRY(auto streamer, co_await streamer_input(db, storage, worker));
  co_return records::WorkerInput{records::Variant<"Streamer", records::StreamerInput>{std::move(streamer)}};
}

asio::awaitable<Result<records::WorkerInput>> resolve_steps(tower::ApiConnection& db, const storage::Storage& storage,
                                                            const objects::WorkerId& id, const objects::AtTime& at) {
  QX_CO_TRY(auto worker, co_await queries::worker_with_names(db, id));
  QX_CO_TRY(auto input, co_await input_of_worker(db, storage, worker, at));
  // The status moves to Unlocked only after the input has been built, so a refused or failed pull
  // leaves it as it was. If this update fails, the caller gets the error and not the input.
  QX_CO_CHECK(co_await update_worker_message_status(db, worker.id, objects::WorkerMessageStatus::Unlocked));
  co_return input;
}

// The worker is read twice: here to learn which project to scope the connection to, then again
// with its names by worker_resolve, inside that scope.
asio::awaitable<Result<records::WorkerInput>> worker_message_steps(WorkerMessageCtx& ctx) {
  const objects::WorkerId& id = ctx.request.params.worker_id;
  QX_CO_TRY(auto worker, co_await queries::worker_row(*ctx.connection, id));
  QX_CO_CHECK(co_await tower::apply_project_scope(ctx.connection, worker.project_id));
  const objects::AtTime at(ctx.request.context.time);
  co_return co_await worker_resolve(*ctx.connection, ctx.template provided<storage::Storage>(), id, at);
}

} // namespace

asio::awaitable<Result<records::WorkerInput>> worker_resolve(tower::ApiConnection& db, const storage::Storage& storage,
                                                             const objects::WorkerId& worker,
                                                             const objects::AtTime& at) {
  // The call only creates the coroutine, since an asio awaitable does not run until awaited. The
  // steps therefore execute inside the span, and the arguments, held by reference, must stay alive
  // until it ends.
  auto resolve = resolve_steps(db, storage, worker, at);
  co_return co_await common::step_span("scheduler.resolve_worker_message", "", worker_message_log(),
                                       std::move(resolve));
}

WorkerMessageService worker_message_service(std::shared_ptr<database::ServingPool> pool,
                                            std::shared_ptr<storage::Storage> storage) {
  return WorkerMessageService(std::move(pool), std::move(storage), worker_message_steps);
}

} // namespace qx::runs

QX_SERVICE_ENVELOPE(qx::runs::WorkerMessageService);
