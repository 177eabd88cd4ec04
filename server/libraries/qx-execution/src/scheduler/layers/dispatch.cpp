// The dispatch tick: every message still locked in the queue is handed over to the worker runtime
// (committed) or discarded (rolled back), one after the other in the queue's order; a message that
// fails never fails the tick. The workers of the messages that what the tick read ahead shows ready
// are marked in one statement before the messages are handled. The messages are listed before the
// tick's transaction begins.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "qx/bridge/provider.hpp"
#include "qx/common/log_span.hpp"
#include "qx/common/logging.hpp"
#include "qx/execution/error_codes.hpp"
#include "qx/execution/scheduler/scheduler.hpp"
#include "qx/queries/daos/scheduler.hpp"
#include "qx/queries/status_writes.hpp"
#include "qx/runs/logical/run_queries.hpp"
#include "qx/runs/worker_input/message_builder.hpp"

namespace qx::execution {

namespace {

namespace dxo = objects::dxo;

spdlog::logger& dispatch_log() {
  static spdlog::logger& logger = common::log_target("qx_services::scheduler::layers::dispatch");
  return logger;
}

QxError dispatch_failure(InlineCode site, std::string message) {
  return QxError::from_located_error(InlineError::at(ApiError::InternalError, std::move(message), site));
}

enum class WorkerKindOfMessage : std::uint8_t { Function, CronTrigger, StageTrigger };

struct KindNames {
  std::string_view log;
  std::string_view display;
};

KindNames kind_names(WorkerKindOfMessage kind) {
  switch (kind) {
  case WorkerKindOfMessage::Function: return {"function_runner", "FunctionRunner"};
  case WorkerKindOfMessage::CronTrigger: return {"cron_trigger", "CronTrigger"};
  case WorkerKindOfMessage::StageTrigger: return {"stage_trigger", "StageTrigger"};
  }
  return {"function_runner", "FunctionRunner"};
}

// The earliest-triggered logical run of the attempt's execution and function.
asio::awaitable<Result<records::LogicalFunctionRunDB>> logical_run_of(tower::ApiConnection& db,
                                                                      const records::PhysicalFunctionRunDB& attempt) {
  const objects::ExecutionId executions[] = {attempt.execution_id};
  QX_CO_TRY(auto rows, co_await runs::chunked_live_query_instance(db, executions));
  const runs::RunsByExecutionAndFunction runs = runs::chunked_live_query_collect(rows);
  if (auto by_execution = runs.find(attempt.execution_id); by_execution != runs.end())
    if (auto found = by_execution->second.find(attempt.function_id); found != by_execution->second.end())
      co_return found->second;
  co_return std::unexpected(queries::logical_run_not_found());
}

// The attempts of the tick's function messages with their logical runs, by the attempt's id, read
// in one statement before the messages are handled; what it did not find is read per message, whose
// failure is then that message's own.
using AttemptsRead = std::map<std::string, queries::status_writes::ReportedAttempt, std::less<>>;

// The attempt that a function start message starts, read once per message; none for any other
// message, and for one whose input does not read (its handler answers that).
std::optional<std::string> attempt_of(const bridge::QueuedMessage& queued) {
  const auto* request = std::get_if<bridge::OrchestratorRequestMessagePayload>(&queued.message);
  if (request == nullptr)
    return std::nullopt;
  const bridge::RequestMessagePayload& payload = request->payload;
  if (payload.worker != "function" || payload.action != objects::MessageAction::Start || !payload.context)
    return std::nullopt;
  // The variant's tag is left unread: a record reads its content whatever its tag says.
  auto input = dxo::read<records::FunctionInput>(*payload.context);
  if (!input)
    return std::nullopt;
  return std::string(input->info.function_run_id.text());
}

std::vector<std::string> attempts_of(std::span<const std::optional<std::string>> named) {
  std::vector<std::string> ids;
  for (const std::optional<std::string>& attempt : named)
    if (attempt)
      ids.push_back(*attempt);
  return ids;
}

asio::awaitable<Result<AttemptsRead>> read_attempts(tower::ApiConnection& db, std::vector<std::string> ids) {
  AttemptsRead out;
  QX_CO_TRY(auto read, co_await runs::attempts_with_runs(db, ids, "Physical Function Run"));
  for (queries::status_writes::ReportedAttempt& attempt : read) {
    std::string id(attempt.attempt.id.text());
    out.insert_or_assign(std::move(id), std::move(attempt));
  }
  co_return out;
}

// Returns the logical run to Scheduled, only from what the decision was made on: Requested, with this
// attempt still the one dispatched. A run that moved on meanwhile (cancelled, recovered, or requested
// again for a newer attempt) is left as it is. The outcome is only logged; false when the statement
// failed (the transaction then needs the message's savepoint undone).
asio::awaitable<bool> roll_back_lfr(tower::ApiConnection& db, const std::string& worker_id,
                                    const objects::LogicalFunctionRunId& lfr,
                                    const objects::PhysicalFunctionRunId& attempt) {
  const Result<std::uint64_t> done = co_await queries::run_back_to_scheduled(db, lfr, attempt);
  if (!done)
    dispatch_log().error("Failed to rollback LFR status to Scheduled: {} worker_id={} lfr_id={}",
                         done.error().display(), worker_id, lfr.text());
  else if (*done > 0)
    dispatch_log().error("Rolled back LFR status to Scheduled for locked message [{}] for LFR [{}] in DB", worker_id,
                         lfr.text());
  else
    dispatch_log().warn("dispatch: LFR moved on since it was read; left as it is worker_id={} lfr_id={}", worker_id,
                        lfr.text());
  co_return done.has_value();
}

// The savepoint of one message: what its handling wrote is undone when it fails, unless what it
// wrote outlasts the failure (the worker's mark before a failed commit, the run sent back).
constexpr std::string_view message_savepoint = "dispatch_message";

struct MessageScope {
  tower::ApiConnection& db;
  bool keep = false;

  asio::awaitable<Result<void>> undo() {
    keep = false;
    co_return co_await queries::roll_back_to_savepoint(db, message_savepoint);
  }
};

// The branch of a function start from its run's status: a first dispatch of a Requested run, a
// replay of a finished one; none for a run that is running or held, which a stale message never moves.
std::optional<std::string_view> dispatch_branch(objects::LogicalFunctionRunStatus status) {
  using S = objects::LogicalFunctionRunStatus;
  switch (status) {
  case S::Requested: return "initial";
  case S::Done:
  case S::Failed:
  case S::Committed:
  case S::Canceled:
  case S::Yanked: return "replay";
  default: return std::nullopt;
  }
}

// The debug event of a message handed over: a function start's with its attempt and branch.
void log_function_dispatched(const std::string& worker_id, const objects::PhysicalFunctionRunId& attempt,
                             std::string_view branch) {
  dispatch_log().debug("dispatch: function_runner dispatched worker_id={} physical_function_run_id={} branch={}",
                       worker_id, attempt.text(), branch);
}
void log_trigger_dispatched(const std::string& worker_id, KindNames names) {
  dispatch_log().debug("dispatch: {} dispatched worker_id={}", names.log, worker_id);
}

asio::awaitable<Result<void>> dispatch_function(tower::ApiConnection& db, MessageScope& scope,
                                                bridge::MessageQueue& queue, const bridge::QueuedMessage& queued,
                                                const bridge::RequestMessagePayload& request,
                                                const std::string& worker_id, const objects::WorkerId& worker,
                                                const AttemptsRead& read, bool marked_ahead) {
  if (request.action != objects::MessageAction::Start)
    co_return std::unexpected(dispatch_failure(
        codes::dispatch_action_not_supported,
        fmt::format("Function runner [{}] action for locked message [{}] is not supported: {}",
                    bridge::message_action_text(request.action), worker_id, bridge::message_debug(queued.message))));
  if (!request.context)
    co_return std::unexpected(dispatch_failure(codes::dispatch_start_without_context,
                                               fmt::format("Start function locked message [{}] has no context: {}",
                                                           worker_id, bridge::message_debug(queued.message))));
  // The variant's tag is left unread; the rest is the function worker's input.
  auto input = dxo::read<records::FunctionInput>(*request.context);
  if (!input)
    co_return std::unexpected(
        dispatch_failure(codes::dispatch_start_invalid_context,
                         fmt::format("Start function locked message [{}] has invalid context [{}]: {}", worker_id,
                                     records::emit_yaml(*request.context), input.error().detail())));

  const auto found = read.find(input->info.function_run_id.text());
  std::optional<records::PhysicalFunctionRunDB> attempt_read;
  if (found != read.end()) {
    attempt_read = found->second.attempt;
  } else {
    QX_CO_TRY(auto row, co_await runs::read_physical_function_run(db, input->info.function_run_id));
    attempt_read = std::move(row);
  }
  const records::PhysicalFunctionRunDB& attempt = *attempt_read;
  // A message that outlived its attempt (given up by the sweep while the message waited, the run
  // perhaps dispatched again since) must never start it: only a Dispatched attempt is handed over.
  if (attempt.status != objects::PhysicalFunctionRunStatus::Dispatched) {
    dispatch_log().warn("dispatch: attempt of locked message is no longer Dispatched; rolling back worker_id={} "
                        "physical_function_run_id={} pfr_status={}",
                        worker_id, attempt.id.text(), objects::code(attempt.status));
    co_return std::unexpected(
        dispatch_failure(codes::dispatch_attempt_not_dispatched,
                         fmt::format("Start function locked message [{}] for attempt [{}] in unexpected state: {}",
                                     worker_id, attempt.id.text(), objects::code(attempt.status))));
  }
  std::optional<records::LogicalFunctionRunDB> lfr_read;
  if (found != read.end() && found->second.run) {
    lfr_read = found->second.run;
  } else {
    QX_CO_TRY(auto row, co_await logical_run_of(db, attempt));
    lfr_read = std::move(row);
  }
  const records::LogicalFunctionRunDB& lfr = *lfr_read;
  const std::optional<std::string_view> branch = dispatch_branch(lfr.status);
  if (!branch) {
    // A stale message never moves a running or held run back: the run is left as it is.
    dispatch_log().warn("dispatch: LFR in unexpected state for dispatch; rolling back worker_id={} "
                        "physical_function_run_id={} lfr_id={} lfr_status={}",
                        worker_id, attempt.id.text(), lfr.id.text(), objects::code(lfr.status));
    co_return std::unexpected(
        dispatch_failure(codes::dispatch_run_in_unexpected_state,
                         fmt::format("Start function locked message [{}] for LFR [{}] in unexpected state: {}",
                                     worker_id, lfr.id.text(), objects::code(lfr.status))));
  }

  std::optional<std::string> failure;
  Result<void> marked;
  if (!marked_ahead)
    marked = co_await runs::update_worker_message_status(db, worker, runs::unlocked_message_status());
  if (!marked) {
    failure = marked.error().display();
    // The failed statement broke the transaction: undone before anything else is written.
    QX_CO_CHECK(co_await scope.undo());
  } else {
    auto committed = co_await queue.commit(queued);
    if (!committed) {
      failure = committed.error().message();
      // The mark stays: the worker was marked, the message then discarded.
      scope.keep = true;
    }
  }
  if (failure) {
    if (*branch == "initial") {
      if (co_await roll_back_lfr(db, worker_id, lfr.id, attempt.id))
        scope.keep = true;
      else
        QX_CO_CHECK(co_await scope.undo());
    }
    co_return std::unexpected(dispatch_failure(codes::dispatch_function_handover_failed,
                                               fmt::format("Start function locked message [{}] for LFR [{}] "
                                                           "dispatch failed: {}",
                                                           worker_id, lfr.id.text(), *failure)));
  }
  log_function_dispatched(worker_id, attempt.id, *branch);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> dispatch_trigger(tower::ApiConnection& db, MessageScope& scope,
                                               bridge::MessageQueue& queue, const bridge::QueuedMessage& queued,
                                               const std::string& worker_id, const objects::WorkerId& worker,
                                               KindNames names, bool marked_ahead) {
  if (!marked_ahead) {
    auto marked = co_await runs::update_worker_message_status(db, worker, runs::unlocked_message_status());
    if (!marked)
      co_return std::unexpected(dispatch_failure(codes::dispatch_trigger_unlock_failed,
                                                 fmt::format("{} locked message [{}] dispatch failed: {}",
                                                             names.display, worker_id, marked.error().display())));
  }
  auto committed = co_await queue.commit(queued);
  // The mark stays: the worker was marked, the message then discarded.
  scope.keep = !committed;
  if (!committed)
    co_return std::unexpected(dispatch_failure(codes::dispatch_trigger_commit_failed,
                                               fmt::format("{} locked message [{}] dispatch failed: {}", names.display,
                                                           worker_id, committed.error().message())));
  log_trigger_dispatched(worker_id, names);
  co_return Result<void>{};
}

// A trigger worker whose message was rolled back is asked for again by the next request tick: a
// start requested goes back to Scheduled, a stop requested back to stop Scheduled. Only from the
// status its message left, so a worker that moved on meanwhile stays as it is.
// A failure is only logged, and what it wrote undone: the worker then waits as its message left it.
asio::awaitable<Result<void>> ask_for_trigger_again(tower::ApiConnection& db,
                                                    const bridge::RequestMessagePayload& request) {
  auto worker = records::parse_worker_id(request.worker_id);
  if (!worker)
    co_return Result<void>{};
  const bool stop = request.action == objects::MessageAction::Stop;
  if (!stop && request.action != objects::MessageAction::Start)
    co_return Result<void>{};
  Result<void> done;
  if (auto updated = co_await queries::trigger_worker_asked_again(db, *worker, stop); !updated) {
    done = std::unexpected(std::move(updated).error());
  } else if (*updated > 0) {
    dispatch_log().warn("dispatch: trigger worker asked for again by the next request tick worker_id={} action={}",
                        worker->text(), bridge::message_action_text(request.action));
  }
  if (done)
    co_return Result<void>{};
  dispatch_log().error("dispatch: trigger worker could not be asked for again: {} worker_id={}", done.error().display(),
                       worker->text());
  co_return co_await queries::roll_back_to_savepoint(db, message_savepoint);
}

// Whether a message's hand-over needs no statement of its own: a trigger's, or a function start whose
// attempt (still Dispatched) and run (in a state it may be dispatched from) the tick read ahead. The
// workers of these are marked together, before the messages are handled.
std::optional<objects::WorkerId> marked_ahead_worker(const bridge::QueuedMessage& queued,
                                                     const std::optional<std::string>& attempt_named,
                                                     const AttemptsRead& read) {
  auto worker = records::parse_worker_id(queued.id);
  const auto* request = std::get_if<bridge::OrchestratorRequestMessagePayload>(&queued.message);
  if (!worker || request == nullptr)
    return std::nullopt;
  const bridge::RequestMessagePayload& payload = request->payload;
  if (payload.worker == "crontrigger" || payload.worker == "stagetrigger")
    return *worker;
  if (payload.worker != "function" || !attempt_named)
    return std::nullopt;
  const auto found = read.find(*attempt_named);
  if (found == read.end() || !found->second.run ||
      found->second.attempt.status != objects::PhysicalFunctionRunStatus::Dispatched ||
      !dispatch_branch(found->second.run->status))
    return std::nullopt;
  return *worker;
}

// Marks the workers in one statement, on a savepoint; false when it failed (undone: each message then
// marks its own).
asio::awaitable<Result<bool>> mark_ahead(tower::ApiConnection& db, const std::vector<objects::WorkerId>& workers) {
  if (workers.empty())
    co_return false;
  constexpr std::string_view batch_savepoint = "dispatch_batch";
  const queries::UpdateWorkerMessageStatusDB unlocked{runs::unlocked_message_status()};
  auto mark = queries::update_worker_message_status_by_ids(db, unlocked, workers);
  QX_CO_TRY(auto marked, co_await queries::contained(db, batch_savepoint, std::move(mark)));
  if (!marked)
    dispatch_log().debug("dispatch: the workers are marked one by one: {}", marked.error().display());
  co_return marked.has_value();
}

} // namespace

asio::awaitable<LockedMessages> list_locked_messages(bridge::BridgeProvider& bridge) {
  // Awaited into a named value first: g++ 12 destroys an awaited temporary twice inside an aggregate.
  std::vector<bridge::QueuedMessage> messages = co_await bridge.messaging().locked_messages();
  LockedMessages out{std::move(messages)};
  if (const std::size_t locked_count = out.messages.size(); locked_count > 0)
    dispatch_log().debug("scheduler.dispatch_tick: {} locked message(s) to process locked_count={}", locked_count,
                         locked_count);
  co_return out;
}

asio::awaitable<Result<void>> dispatch_locked_messages(tower::ApiConnection& db, bridge::BridgeProvider& bridge,
                                                       const std::vector<bridge::QueuedMessage>& locked) {
  bridge::MessageQueue& queue = bridge.messaging();
  spdlog::logger& log = dispatch_log();
  const std::size_t locked_count = locked.size();
  std::size_t rollback_count = 0;
  std::vector<std::optional<std::string>> attempts_named;
  attempts_named.reserve(locked.size());
  for (const bridge::QueuedMessage& queued : locked)
    attempts_named.push_back(attempt_of(queued));
  // Read on a savepoint: when the read fails, each message reads its own.
  AttemptsRead read;
  if (std::vector<std::string> attempts = attempts_of(attempts_named); !attempts.empty()) {
    constexpr std::string_view read_savepoint = "dispatch_read";
    auto read_all = read_attempts(db, std::move(attempts));
    QX_CO_TRY(auto read_outcome, co_await queries::contained(db, read_savepoint, std::move(read_all)));
    if (read_outcome)
      read = std::move(*read_outcome);
  }

  std::vector<bool> ahead(locked.size(), false);
  std::vector<objects::WorkerId> ahead_workers;
  for (std::size_t i = 0; i < locked.size(); ++i)
    if (auto worker = marked_ahead_worker(locked[i], attempts_named[i], read)) {
      ahead[i] = true;
      ahead_workers.push_back(*worker);
    }
  QX_CO_TRY(const bool marked, co_await mark_ahead(db, ahead_workers));
  if (!marked)
    ahead.assign(locked.size(), false);

  for (std::size_t i = 0; i < locked.size(); ++i) {
    const bridge::QueuedMessage& queued = locked[i];
    auto worker = records::parse_worker_id(queued.id);
    const auto* request = std::get_if<bridge::OrchestratorRequestMessagePayload>(&queued.message);
    if (!worker || request == nullptr) {
      log.warn("Scheduled locked message [{}] is not a OrchestratorRequestMessagePayload: {}", queued.id,
               bridge::message_debug(queued.message));
      continue;
    }
    const std::string worker_id(worker->text());
    const bridge::RequestMessagePayload& payload = request->payload;
    // Each message on a savepoint of its own: a statement that fails fails that message alone. Without
    // one the connection is gone; the messages left stay locked for the next tick.
    if (auto set = co_await queries::set_savepoint(db, message_savepoint); !set) {
      log.error("dispatch: no savepoint for the next message; the rest stay locked: {}", set.error().display());
      co_return std::unexpected(std::move(set).error());
    }
    MessageScope scope{db};
    std::optional<asio::awaitable<Result<void>>> handler;
    std::string_view kind_log;
    bool trigger = false;
    if (payload.worker == "function") {
      kind_log = "function_runner";
      handler.emplace(dispatch_function(db, scope, queue, queued, payload, worker_id, *worker, read, ahead[i]));
    } else if (payload.worker == "crontrigger") {
      trigger = true;
      const KindNames names = kind_names(WorkerKindOfMessage::CronTrigger);
      kind_log = names.log;
      handler.emplace(dispatch_trigger(db, scope, queue, queued, worker_id, *worker, names, ahead[i]));
    } else if (payload.worker == "stagetrigger") {
      trigger = true;
      const KindNames names = kind_names(WorkerKindOfMessage::StageTrigger);
      kind_log = names.log;
      handler.emplace(dispatch_trigger(db, scope, queue, queued, worker_id, *worker, names, ahead[i]));
    }
    Result<void> handled;
    if (handler) {
      // The handler's span names the message's worker and kind; its failure is logged in it.
      auto fields = [&] { return fmt::format("worker_id={} kind={}", worker_id, kind_log); };
      handled = co_await common::step_span("scheduler.unlock_worker", fields, log, std::move(*handler));
    } else {
      handled = std::unexpected(dispatch_failure(
          codes::dispatch_unknown_worker, fmt::format("Scheduled locked message [{}] has unknown worker [{}]: {}",
                                                      worker_id, payload.worker, "VariantNotFound")));
    }
    if (!handled) {
      if (!scope.keep)
        QX_CO_CHECK(co_await scope.undo());
      log.warn("dispatch: rolling back worker worker_id={} reason={}", worker_id, handled.error().display());
      ++rollback_count;
      auto rolled_back = co_await queue.rollback(queued);
      if (!rolled_back) {
        log.error("dispatch: rollback failed: {} worker_id={}", rolled_back.error().message(), worker_id);
      } else if (trigger) {
        QX_CO_CHECK(co_await ask_for_trigger_again(db, payload));
      }
    }
    QX_CO_CHECK(co_await queries::release_savepoint(db, message_savepoint));
  }
  if (locked_count > 0)
    log.debug("scheduler.dispatch_tick: end locked_count={} rollback_count={}", locked_count, rollback_count);
  co_return Result<void>{};
}

} // namespace qx::execution
