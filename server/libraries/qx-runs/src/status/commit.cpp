/*
 * Carries a status change on logical runs further, either by committing finished transactions in
 * rounds or by passing a status down to the runs that read the changed ones. Both walks start from
 * the applied ids without duplicates and grow through database queries, with a set of what was
 * already seen to keep work from repeating. The rounds run whole in commit_finished_transactions,
 * or split: the caller gets the input from first_commit_round, runs that round itself and hands
 * its result to commit_after_first_round.
 */
#include "qx/runs/status/commit.hpp"

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/daos/run_status.hpp"
#include "qx/runs/status/status_locks.hpp"
#include "qx/runs/status/status_update.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {
using objects::LogicalFunctionRunId;
using objects::LogicalFunctionRunStatus;

constexpr std::string_view commit_run_entity = "Logical Function Run";

spdlog::logger& commit_log() {
  static spdlog::logger& log = common::log_target("qx_services::execution::layers::commit");
  return log;
}

spdlog::logger& cascade_log() {
  static spdlog::logger& log = common::log_target("qx_services::execution::layers::on_hold_cascade");
  return log;
}

// Appends the items not seen before, in their order, and marks them seen in the same step, so a
// repeat within one list is dropped too.
void add_new_texts(std::vector<std::string>& into, std::unordered_set<std::string>& seen,
                   const std::vector<std::string>& items) {
  for (const std::string& item : items)
    if (seen.insert(item).second)
      into.push_back(item);
}
} // namespace

// Failed is the one target that changes on the way down, to OnHold; the other three pass on as
// they are. No value means there is nothing to pass on, as for Done.
std::optional<LogicalFunctionRunStatus> downstream_status(LogicalFunctionRunStatus target) {
  switch (target) {
  case LogicalFunctionRunStatus::ReScheduled: return LogicalFunctionRunStatus::ReScheduled;
  case LogicalFunctionRunStatus::Failed: return LogicalFunctionRunStatus::OnHold;
  case LogicalFunctionRunStatus::Canceled: return LogicalFunctionRunStatus::Canceled;
  case LogicalFunctionRunStatus::Yanked: return LogicalFunctionRunStatus::Yanked;
  default: return std::nullopt;
  }
}

namespace {
// What the rounds start from: the applied runs, and their executions in the order of `runs`.
struct CommitStart {
  std::vector<std::string> producers;
  std::vector<std::string> executions;
  std::unordered_set<std::string> seen_executions;
};

// An applied id that is missing from `runs` still becomes a producer but adds no execution. With
// r1 and r2 in E1, r3 in E2, and r1 and r2 applied, the producers are r1 and r2 and the only
// execution is E1.
CommitStart commit_start(std::span<const records::LogicalFunctionRunDB> runs,
                         std::span<const LogicalFunctionRunId> applied) {
  CommitStart out;
  std::unordered_set<std::string> applied_texts;
  for (const LogicalFunctionRunId& id : applied)
    if (applied_texts.emplace(id.text()).second)
      out.producers.emplace_back(id.text());
  for (const records::LogicalFunctionRunDB& run : runs)
    if (applied_texts.contains(std::string(run.id.text())) &&
        out.seen_executions.insert(std::string(run.execution_id.text())).second)
      out.executions.emplace_back(run.execution_id.text());
  return out;
}

// The rounds, from the first (run here, or already run and given) until nothing more commits.
asio::awaitable<Result<void>> commit_rounds(RunsConnection& db, CommitStart start,
                                            std::optional<queries::status_writes::CommitRound> first) {
  spdlog::logger& log = commit_log();
  // A transaction of another execution may wait only on what these runs produce: it is checked too,
  // and again whenever a round commits more runs. Committing a Done run settles no input and completes
  // no transaction, so a later round checks only the executions it adds; a round finds those itself.
  std::vector<std::string>& producers = start.producers;
  std::unordered_set<std::string>& seen_executions = start.seen_executions;
  // Copied before the next line moves the list away; both start out equal, and later `seen` only
  // grows while `unchecked` is refilled each round.
  std::vector<std::string> seen(start.executions);
  std::vector<std::string> unchecked = std::move(start.executions);
  for (;;) {
    queries::status_writes::CommitRound round;
    if (first) {
      round = std::move(*first);
      // A moved-from optional still holds a value, so without the reset the next pass would take
      // the spent round again instead of querying.
      first.reset();
    } else {
      QX_CO_TRY(round, co_await queries::commit_round(db, producers, unchecked, seen));
    }
    // Must come before the consumers are looked at: an execution this round already checked is
    // then not queued a second time.
    for (const std::string& e : round.checked)
      if (seen_executions.insert(e).second)
        seen.push_back(e);
    log.debug("execution.commit: LFR(s) eligible to commit commit_count={}", round.committed.size());
    if (round.committed.empty())
      break;
    // The round's one statement stands for the chunks its ids once took.
    queries::warn_chunked_query(commit_run_entity, round.committed.size());
    log.debug("execution.commit: committed LFR(s) committed_count={}", round.committed.size());
    unchecked.clear();
    // If E1 is seen and the round names E1 and E2 as consumers, only E2 is left to check next.
    for (const std::string& e : round.consumers)
      if (seen_executions.insert(e).second) {
        seen.push_back(e);
        unchecked.push_back(e);
      }
    if (unchecked.empty())
      break;
    // The producers serve the first query only; later rounds go by the executions just added.
    producers.clear();
  }
  co_return Result<void>{};
}
} // namespace

asio::awaitable<Result<void>> commit_finished_transactions(RunsConnection& db,
                                                           std::span<const records::LogicalFunctionRunDB> runs,
                                                           std::span<const LogicalFunctionRunId> applied,
                                                           CommitLock commit_lock) {
  CommitStart start = commit_start(runs, applied);
  // With no applied run among `runs`, this ends before the lock is taken or a query is sent.
  if (start.executions.empty())
    co_return Result<void>{};
  if (commit_lock == CommitLock::Take)
    QX_CO_CHECK(co_await lock_commits(db));
  co_return co_await commit_rounds(db, std::move(start), std::nullopt);
}

// No value means there is no round to run. The commit lock is not taken here or in
// commit_after_first_round.
std::optional<FirstCommitRound> first_commit_round(std::span<const records::LogicalFunctionRunDB> runs,
                                                   std::span<const LogicalFunctionRunId> applied) {
  CommitStart start = commit_start(runs, applied);
  if (start.executions.empty())
    return std::nullopt;
  return FirstCommitRound{std::move(start.producers), std::move(start.executions)};
}

// The start is built again from `runs` and `applied`, so both must be the ones given to
// first_commit_round; otherwise the seen executions would not match the round passed in.
asio::awaitable<Result<void>> commit_after_first_round(RunsConnection& db,
                                                       std::span<const records::LogicalFunctionRunDB> runs,
                                                       std::span<const LogicalFunctionRunId> applied,
                                                       queries::status_writes::CommitRound first) {
  co_return co_await commit_rounds(db, commit_start(runs, applied), std::move(first));
}

// Walks breadth first and updates once at the end. If B and C read A, and D reads both, applying A
// visits A, B, C, D, and D is taken once.
asio::awaitable<Result<void>> on_hold_cascade(RunsConnection& db, std::span<const LogicalFunctionRunId> applied,
                                              LogicalFunctionRunStatus downstream) {
  std::vector<std::string> visited;
  std::unordered_set<std::string> seen;
  for (const LogicalFunctionRunId& id : applied)
    if (seen.emplace(id.text()).second)
      visited.emplace_back(id.text());
  // Counted after duplicates are dropped, since it marks where the applied runs end in `visited`.
  const std::size_t applied_count = visited.size();
  std::vector<std::string> frontier = visited;
  // The readers of the frontier's versions, through the indexes, a statement per step of the walk.
  while (!frontier.empty()) {
    QX_CO_TRY(auto found, co_await queries::downstream_readers(db, frontier, visited));
    std::vector<std::string> next;
    add_new_texts(next, seen, found);
    for (const std::string& id : next)
      visited.push_back(id);
    // Only ids new to `seen` go on, so the walk ends even if runs read each other in a circle.
    frontier = std::move(next);
  }
  if (visited.size() == applied_count)
    co_return Result<void>{};
  // Skips the applied runs at the front, which must not get the downstream status themselves.
  QX_CO_TRY(auto downstream_ids,
            queries::logical_function_run_ids(std::span<const std::string>(visited).subspan(applied_count)));
  QX_CO_CHECK(co_await queries::update_logical_function_runs_status_unless_final(db, downstream_ids, downstream));
  cascade_log().debug("execution.on_hold_cascade: propagated to downstream LFR(s) downstream_status={} "
                      "downstream_count={}",
                      objects::debug_name(downstream), downstream_ids.size());
  co_return Result<void>{};
}

} // namespace qx::runs
