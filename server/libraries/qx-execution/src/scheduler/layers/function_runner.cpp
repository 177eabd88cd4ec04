// The function-runs block of the request tick: the ready runs, the enrichment of their new attempts,
// one function-runner worker and request message per attempt, and the status updates.

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "qx/bridge/provider.hpp"
#include "qx/common/logging.hpp"
#include "qx/execution/error_codes.hpp"
#include "qx/execution/scheduler/scheduler.hpp"
#include "qx/queries/daos/scheduler.hpp"
#include "qx/runs/worker_input/message_builder.hpp"
#include "qx/storage/storage.hpp"

namespace qx::execution {

namespace {

namespace dxo = objects::dxo;

spdlog::logger& function_runner_log() {
  static spdlog::logger& logger = common::log_target("qx_services::scheduler::layers::request::function_runner");
  return logger;
}

constexpr std::string_view run_callback_route = "/internal/function-runs/{function_run_id}/workers/{worker_id}";
constexpr std::string_view message_callback_route = "/internal/workers/{worker_id}/message";

// The run callback (and, for a cluster worker, the message callback) of a new worker.
Result<bridge::Callback> run_callback(const WorkerCreation& creation, const std::string& run_id,
                                      const std::string& worker_id) {
  const common::PathParam params[] = {{"function_run_id", run_id}, {"worker_id", worker_id}};
  auto issued = common::issue_internal_token(creation.jwt, creation.endpoint.authority, common::HttpMethod::post(),
                                             run_callback_route, params, {}, true);
  if (!issued)
    return std::unexpected(QxError(issued.error()));
  return std::move(*issued);
}

Result<bridge::Callback> message_callback(const WorkerCreation& creation, const std::string& worker_id) {
  const common::PathParam params[] = {{"worker_id", worker_id}};
  auto issued = common::issue_internal_token(creation.jwt, creation.endpoint.authority, common::HttpMethod::get(),
                                             message_callback_route, params, {}, false);
  if (!issued)
    return std::unexpected(QxError(issued.error()));
  return std::move(*issued);
}

// The message of one worker, in the form its bridge takes.
asio::awaitable<Result<bridge::OrchestratorMessage>>
worker_message(tower::ApiConnection& db, const WorkerCreation& creation, bool supervised,
               const records::PhysicalFunctionRunToExecute& run, const runs::LoadedRunInputs* loaded,
               const std::string& worker_id, bridge::Callback callback) {
  if (supervised) {
    QX_CO_TRY(auto input, co_await runs::build_function_input(db, creation.storage, run, *loaded));
    std::optional<dxo::Node> context;
    try {
      context = records::to_yaml_node(
          records::WorkerInput{records::Variant<"Function", records::FunctionInput>{std::move(input)}});
    } catch (const std::exception& e) {
      co_return std::unexpected(QxError::from_located_error(
          InlineError::at(ApiError::InternalError, std::string("Failed to serialize function input: ") + e.what(),
                          codes::function_input_not_serializable)));
    }
    bridge::RequestMessagePayload payload{bridge::WorkerClass::Ephemeral,
                                          "function",
                                          worker_id,
                                          objects::MessageAction::Start,
                                          {},
                                          std::move(callback),
                                          std::move(context)};
    co_return bridge::OrchestratorMessage{bridge::OrchestratorRequestMessagePayload{std::move(payload)}};
  }
  QX_CO_TRY(auto resolver, message_callback(creation, worker_id));
  bridge::FunctionStartRequest start{bridge::WorkerKind::Function,
                                     worker_id,
                                     run.decorator,
                                     std::move(resolver),
                                     std::move(callback),
                                     run.project_id,
                                     run.project ? std::string(run.project->str()) : std::string(),
                                     run.collection_id,
                                     std::string(run.collection.str()),
                                     run.connection_id,
                                     run.connection ? std::string(run.connection->str()) : std::string(),
                                     run.function_id,
                                     std::string(run.name.str())};
  co_return bridge::OrchestratorMessage{bridge::OrchestratorFunctionRequestMessagePayload{std::move(start)}};
}

// The message of one run. On the file bridge its input is read from the catalog: a statement that
// fails there is undone with that run alone (the outer failure is the savepoint's own).
asio::awaitable<Result<Result<bridge::OrchestratorMessage>>>
contained_worker_message(tower::ApiConnection& db, const WorkerCreation& creation, bool supervised,
                         const records::PhysicalFunctionRunToExecute& run, const runs::LoadedRunInputs* loaded,
                         const std::string& worker_id, bridge::Callback callback) {
  auto build = worker_message(db, creation, supervised, run, loaded, worker_id, std::move(callback));
  // A run whose reads were all made ahead for the tick sends no statement: nothing to contain.
  if (!supervised || !runs::reads_catalog(run, *loaded)) {
    Result<bridge::OrchestratorMessage> message = co_await std::move(build);
    co_return Result<Result<bridge::OrchestratorMessage>>(std::in_place, std::move(message));
  }
  constexpr std::string_view savepoint = "worker_input";
  co_return co_await queries::contained(db, savepoint, std::move(build));
}

records::WorkerDB function_runner_row(const records::PhysicalFunctionRunToExecute& run, const objects::WorkerId& id) {
  return records::WorkerDB{id,
                           run.project_id,
                           run.collection_id,
                           run.execution_id,
                           run.transaction_id,
                           run.id,
                           run.function_version_id,
                           objects::WorkerMessageStatus::Locked,
                           std::nullopt,
                           std::nullopt,
                           objects::WorkerStatus::Requested,
                           objects::WorkerType::FunctionRunner,
                           objects::Enabled(true),
                           std::nullopt};
}

// Puts the tick's messages after the commit, all at once; a failure is left to the sweep of stale
// dispatched attempts.
tower::PostCommitAction put_worker_messages(std::shared_ptr<bridge::BridgeProvider> bridge,
                                            std::vector<bridge::MessageToPut> messages) {
  return [bridge = std::move(bridge), messages = std::move(messages)]() mutable -> asio::awaitable<void> {
    std::vector<std::string> worker_ids;
    worker_ids.reserve(messages.size());
    for (const bridge::MessageToPut& message : messages)
      worker_ids.push_back(message.id);
    auto put_all = bridge->messaging().put_all(std::move(messages));
    const std::vector<bridge::PutOutcome> puts = co_await std::move(put_all);
    for (std::size_t i = 0; i < puts.size(); ++i)
      if (!puts[i])
        function_runner_log().warn("request: worker message put failed after commit; the stuck-dispatched sweep "
                                   "will re-dispatch the run: {} worker_id={}",
                                   puts[i].error().debug(), worker_ids[i]);
  };
}

// The ids of the ready runs read, in their order.
ReadyCandidates candidates_of(const std::vector<records::LogicalFunctionRunDB>& rows, bool every_run) {
  ReadyCandidates out;
  out.every_run = every_run;
  out.ids.reserve(rows.size());
  for (const records::LogicalFunctionRunDB& row : rows)
    out.ids.push_back(row.id);
  return out;
}

// Where a read after this one goes on walking, when the walk stopped at a tick's worth or some of the
// runs it found were not given to the tick: at the trigger time of the last run given (every run
// walked before it that was not given was blocked), never before where this walk began.
// `last_given` is the last run given to the tick: one at least was, when the walk found any.
std::optional<objects::TriggeredOn> walk_goes_on(const std::vector<records::LogicalFunctionRunDB>& walked,
                                                 std::size_t walked_given, std::uint64_t limit,
                                                 std::optional<objects::TriggeredOn> from,
                                                 const records::LogicalFunctionRunDB* last_given) {
  if (walked.empty() || (walked.size() < limit && walked_given == walked.size()))
    return std::nullopt; // the walk reached the last waiting run, and the tick has all it found
  return from ? std::max(*from, last_given->triggered_on) : last_given->triggered_on;
}

} // namespace

objects::AtTime dispatch_at_time() { return objects::AtTime(objects::unique_utc_now()); }

asio::awaitable<Result<ReadyCandidates>> read_ready_runs(tower::ApiConnection& db, const objects::AtTime& at,
                                                         const SchedulerConfig& config) {
  QX_CO_TRY(auto rows, co_await queries::walk_ready_runs(db, at, config.max_functions_per_tick, std::nullopt));
  ReadyCandidates out = candidates_of(rows, true);
  out.walk_from = walk_goes_on(rows, rows.size(), config.max_functions_per_tick, std::nullopt,
                               rows.empty() ? nullptr : &rows.back());
  co_return out;
}

asio::awaitable<Result<ReadyCandidates>> read_ready_runs_among(tower::ApiConnection& db, const objects::AtTime& at,
                                                               const SchedulerConfig& config,
                                                               std::span<const objects::LogicalFunctionRunId> ids,
                                                               std::optional<objects::TriggeredOn> walk_from) {
  const std::uint64_t limit = config.max_functions_per_tick;
  // Every ready one among the ids: those past a tick's worth are left for the next read.
  std::vector<records::LogicalFunctionRunDB> among;
  if (!ids.empty()) {
    QX_CO_TRY(auto rows, co_await queries::ready_runs_among(db, at, ids));
    among = std::move(rows);
  }
  std::vector<records::LogicalFunctionRunDB> walked;
  if (walk_from) {
    QX_CO_TRY(auto rows, co_await queries::walk_ready_runs(db, at, limit, walk_from));
    walked = std::move(rows);
  }
  // The oldest of both, each run once, up to a tick's worth (of two runs triggered together, the one
  // looked at by its id first).
  ReadyCandidates out;
  out.every_run = false;
  std::set<objects::LogicalFunctionRunId> given;
  std::size_t a = 0, w = 0, walked_given = 0;
  const records::LogicalFunctionRunDB* last_given = nullptr;
  while (out.ids.size() < limit && (a < among.size() || w < walked.size())) {
    const bool from_walk = a == among.size() || (w < walked.size() && walked[w].triggered_on < among[a].triggered_on);
    const records::LogicalFunctionRunDB& row = from_walk ? walked[w++] : among[a++];
    if (given.insert(row.id).second) { // a run found by both is given once
      out.ids.push_back(row.id);
      last_given = &row;
    }
    if (from_walk)
      ++walked_given;
  }
  for (; a < among.size(); ++a)
    if (!given.contains(among[a].id))
      out.left.push_back(among[a].id);
  if (walk_from)
    out.walk_from = walk_goes_on(walked, walked_given, limit, walk_from, last_given);
  co_return out;
}

asio::awaitable<Result<std::vector<records::LogicalFunctionRunDB>>>
fetch_lfr_to_dispatch(tower::ApiConnection& db, const objects::AtTime& at, const SchedulerConfig& config,
                      std::span<const objects::LogicalFunctionRunId> candidates, DispatchSaturated& saturated) {
  const std::uint64_t limit = config.max_functions_per_tick;
  QX_CO_TRY(auto rows, co_await queries::hold_ready_runs(db, at, candidates));
  spdlog::logger& log = function_runner_log();
  if (rows.empty())
    log.debug("scheduler.dispatch_tick: 0 LFRs ready");
  else
    log.debug("scheduler.dispatch_tick: {} LFR(s) ready to dispatch ready_count={}", rows.size(), rows.size());
  if (rows.size() >= limit) {
    log.info("scheduler.dispatch_tick: LFR readiness fetch returned a full batch; the backlog continues on the next "
             "tick limit={}",
             limit);
    saturated.value = true;
  }
  co_return std::move(rows);
}

asio::awaitable<Result<std::vector<records::PhysicalFunctionRunToExecute>>>
enrich_minted_dispatch(tower::ApiConnection& db, const std::vector<runs::MintedDispatch>& minted) {
  if (minted.empty())
    co_return std::vector<records::PhysicalFunctionRunToExecute>{};
  std::vector<objects::PhysicalFunctionRunId> ids;
  ids.reserve(minted.size());
  for (const runs::MintedDispatch& m : minted)
    ids.push_back(m.function_run.id);
  co_return co_await runs::load_runs_to_execute(db, ids);
}

asio::awaitable<Result<std::vector<records::WorkerDB>>>
create_function_runner_workers(tower::ApiConnection& db, const WorkerCreation& creation,
                               const std::vector<records::PhysicalFunctionRunToExecute>& runs,
                               tower::PostCommitActions& post_commit) {
  if (runs.empty())
    co_return std::vector<records::WorkerDB>{};
  const bool supervised = creation.bridge.takes_supervisor_messages();
  std::optional<runs::LoadedRunInputs> loaded;
  if (supervised) {
    QX_CO_TRY(auto inputs, co_await runs::load_worker_inputs(db, runs, creation.at));
    loaded = std::move(inputs);
    // The fallbacks of all the runs in two round trips; when that read fails, each run reads its own.
    constexpr std::string_view savepoint = "worker_fallbacks";
    auto fallbacks = runs::load_fallbacks(db, runs, *loaded);
    QX_CO_TRY(auto read, co_await queries::contained(db, savepoint, std::move(fallbacks)));
    if (!read)
      function_runner_log().debug("request: the runs' fallbacks are read run by run: {}", read.error().display());
    // Likewise the data the versions without data of their own read: once per table and time.
    auto locations = runs::load_data_locations(db, runs, *loaded);
    QX_CO_TRY(auto located, co_await queries::contained(db, "worker_data_locations", std::move(locations)));
    if (!located)
      function_runner_log().debug("request: the runs' data locations are read run by run: {}",
                                  located.error().display());
  }
  spdlog::logger& log = function_runner_log();
  std::vector<records::WorkerDB> rows;
  std::vector<bridge::MessageToPut> messages;
  for (const records::PhysicalFunctionRunToExecute& run : runs) {
    const objects::WorkerId id = objects::WorkerId::new_id();
    const std::string worker_id(id.text());
    const std::string run_id(run.id.text());
    auto skip = [&](QxError reason) {
      log.warn("request: skipping function-run dispatch; will retry next tick pfr_id={} reason={}", run_id,
               reason.display());
    };
    auto callback = run_callback(creation, run_id, worker_id);
    if (!callback) {
      skip(std::move(callback).error());
      continue;
    }
    const runs::LoadedRunInputs* inputs = loaded ? &*loaded : nullptr;
    QX_CO_TRY(auto message, co_await contained_worker_message(db, creation, supervised, run, inputs, worker_id,
                                                              std::move(*callback)));
    if (!message) {
      skip(std::move(message).error());
      continue;
    }
    messages.push_back({worker_id, std::move(*message)});
    rows.push_back(function_runner_row(run, id));
  }
  if (!messages.empty())
    post_commit.push(put_worker_messages(creation.bridge_handle, std::move(messages)));
  if (!rows.empty())
    log.debug("scheduler.request_tick: dispatched {} worker(s) dispatched_count={}", rows.size(), rows.size());
  co_return rows;
}

// The runs were held since the ready-run fetch: no one changed them meanwhile.
asio::awaitable<Result<void>> requested_lfrs(tower::ApiConnection& db,
                                             const std::vector<runs::MintedDispatch>& minted) {
  std::vector<objects::LogicalFunctionRunId> ids;
  for (const runs::MintedDispatch& m : minted)
    ids.push_back(m.logical_function_run.id);
  co_return co_await queries::write_runs_requested(db, ids);
}

// The attempts are the tick's own (minted in it) or held since the fetch of waiting attempts.
asio::awaitable<Result<void>> dispatched_pfrs(tower::ApiConnection& db, const std::vector<records::WorkerDB>& workers,
                                              const objects::AtTime& at) {
  std::vector<objects::PhysicalFunctionRunId> ids;
  for (const records::WorkerDB& w : workers)
    if (w.physical_function_run_id)
      ids.push_back(*w.physical_function_run_id);
  co_return co_await queries::write_attempts_dispatched(db, ids, at);
}

} // namespace qx::execution
