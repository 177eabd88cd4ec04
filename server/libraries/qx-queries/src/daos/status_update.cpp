#include "qx/queries/daos/status_update.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/status_writes.hpp"
#include "qx/records/run_status.hpp"

namespace qx::queries {

namespace asio = boost::asio;

namespace {

// ---- the commit and the cascade that follow a status write ----------------------------------------

using objects::LogicalFunctionRunId;
using objects::LogicalFunctionRunStatus;

// The entity the chunking warnings of the status writes name.
constexpr std::string_view status_run_entity = "Logical Function Run";

spdlog::logger& commit_log() {
  static spdlog::logger& log = common::log_target("qx_services::execution::layers::commit");
  return log;
}

spdlog::logger& cascade_log() {
  static spdlog::logger& log = common::log_target("qx_services::execution::layers::on_hold_cascade");
  return log;
}

void add_new_texts(std::vector<std::string>& into, std::unordered_set<std::string>& seen,
                   const std::vector<std::string>& items) {
  for (const std::string& item : items)
    if (seen.insert(item).second)
      into.push_back(item);
}

// The status a cascade writes downstream of runs updated to `target`: ReScheduled for ReScheduled,
// OnHold for Failed, Canceled for Canceled, Yanked for Yanked; none for the other statuses.
std::optional<LogicalFunctionRunStatus> downstream_status(LogicalFunctionRunStatus target) {
  switch (target) {
  case LogicalFunctionRunStatus::ReScheduled: return LogicalFunctionRunStatus::ReScheduled;
  case LogicalFunctionRunStatus::Failed: return LogicalFunctionRunStatus::OnHold;
  case LogicalFunctionRunStatus::Canceled: return LogicalFunctionRunStatus::Canceled;
  case LogicalFunctionRunStatus::Yanked: return LogicalFunctionRunStatus::Yanked;
  default: return std::nullopt;
  }
}

// What the rounds start from: the applied runs, and their executions in the order of `runs`.
struct CommitStart {
  std::vector<std::string> producers;
  std::vector<std::string> executions;
  std::unordered_set<std::string> seen_executions;
};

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
asio::awaitable<Result<void>> commit_rounds(CatalogConnection& db, CommitStart start,
                                            std::optional<status_writes::CommitRound> first) {
  spdlog::logger& log = commit_log();
  // A transaction of another execution may wait only on what these runs produce: it is checked too,
  // and again whenever a round commits more runs. Committing a Done run settles no input and completes
  // no transaction, so a later round checks only the executions it adds; a round finds those itself.
  std::vector<std::string>& producers = start.producers;
  std::unordered_set<std::string>& seen_executions = start.seen_executions;
  std::vector<std::string> seen(start.executions);
  std::vector<std::string> unchecked = std::move(start.executions);
  for (;;) {
    status_writes::CommitRound round;
    if (first) {
      round = std::move(*first);
      first.reset();
    } else {
      QX_CO_TRY(round, co_await commit_round(db, producers, unchecked, seen));
    }
    for (const std::string& e : round.checked)
      if (seen_executions.insert(e).second)
        seen.push_back(e);
    log.debug("execution.commit: LFR(s) eligible to commit commit_count={}", round.committed.size());
    if (round.committed.empty())
      break;
    // The round's one statement stands for the chunks its ids once took.
    warn_chunked_query(status_run_entity, round.committed.size());
    log.debug("execution.commit: committed LFR(s) committed_count={}", round.committed.size());
    unchecked.clear();
    for (const std::string& e : round.consumers)
      if (seen_executions.insert(e).second) {
        seen.push_back(e);
        unchecked.push_back(e);
      }
    if (unchecked.empty())
      break;
    producers.clear();
  }
  co_return Result<void>{};
}

// After runs became Done: commits (sets to Committed) every run of each transaction of the runs'
// executions, and of the executions that consume what the runs produce, whose runs are all Done and
// whose inputs are settled; repeated for the consumers of newly committed runs until nothing more
// commits. `applied` are the ids of `runs` that were updated. One statement per round, and one round
// unless the commit completes what other executions wait on; the commit lock first unless held.
asio::awaitable<Result<void>> commit_finished_transactions(CatalogConnection& db,
                                                           std::span<const records::LogicalFunctionRunDB> runs,
                                                           std::span<const LogicalFunctionRunId> applied,
                                                           CommitLock commit_lock) {
  CommitStart start = commit_start(runs, applied);
  if (start.executions.empty())
    co_return Result<void>{};
  if (commit_lock == CommitLock::Take)
    QX_CO_CHECK(co_await lock_commits(db));
  co_return co_await commit_rounds(db, std::move(start), std::nullopt);
}

// What the first round of the commit starts from, for a Done write that goes out with that round
// (done_write_with_first_round): the applied runs and their executions in the order of `runs`.
struct FirstCommitRound {
  std::vector<std::string> producers;
  std::vector<std::string> executions;
};

std::optional<FirstCommitRound> first_commit_round(std::span<const records::LogicalFunctionRunDB> runs,
                                                   std::span<const LogicalFunctionRunId> applied) {
  CommitStart start = commit_start(runs, applied);
  if (start.executions.empty())
    return std::nullopt;
  return FirstCommitRound{std::move(start.producers), std::move(start.executions)};
}

// commit_finished_transactions once the Done write ran, wrote every applied run and answered `first`:
// the rounds after it.
asio::awaitable<Result<void>> commit_after_first_round(CatalogConnection& db,
                                                       std::span<const records::LogicalFunctionRunDB> runs,
                                                       std::span<const LogicalFunctionRunId> applied,
                                                       status_writes::CommitRound first) {
  co_return co_await commit_rounds(db, commit_start(runs, applied), std::move(first));
}

// Writes `downstream` on every run that consumes, directly or through further runs, what the applied
// runs produce. Runs already final (Committed, Canceled, Yanked) are neither written nor walked
// through.
asio::awaitable<Result<void>> on_hold_cascade(CatalogConnection& db, std::span<const LogicalFunctionRunId> applied,
                                              LogicalFunctionRunStatus downstream) {
  std::vector<std::string> visited;
  std::unordered_set<std::string> seen;
  for (const LogicalFunctionRunId& id : applied)
    if (seen.emplace(id.text()).second)
      visited.emplace_back(id.text());
  const std::size_t applied_count = visited.size();
  std::vector<std::string> frontier = visited;
  // The readers of the frontier's versions, through the indexes, a statement per step of the walk.
  while (!frontier.empty()) {
    QX_CO_TRY(auto found, co_await downstream_readers(db, frontier, visited));
    std::vector<std::string> next;
    add_new_texts(next, seen, found);
    for (const std::string& id : next)
      visited.push_back(id);
    frontier = std::move(next);
  }
  if (visited.size() == applied_count)
    co_return Result<void>{};
  QX_CO_TRY(auto downstream_ids,
            logical_function_run_ids(std::span<const std::string>(visited).subspan(applied_count)));
  QX_CO_CHECK(co_await update_logical_function_runs_status_unless_final(db, downstream_ids, downstream));
  cascade_log().debug("execution.on_hold_cascade: propagated to downstream LFR(s) downstream_status={} "
                      "downstream_count={}",
                      objects::debug_name(downstream), downstream_ids.size());
  co_return Result<void>{};
}

// ---- the status write -----------------------------------------------------------------------------

using objects::LogicalFunctionRunId;
using objects::LogicalFunctionRunStatus;

spdlog::logger& status_update_log() {
  static spdlog::logger& log = common::log_target("qx_services::execution::layers::update_status");
  return log;
}

// The runs among `applied` that a guarded write did not write (changed since they were read), read
// again, locked, and decided anew; those then written are added to `written`.
asio::awaitable<Result<void>> decide_changed_again(CatalogConnection& db,
                                                   const std::vector<LogicalFunctionRunId>& applied,
                                                   LogicalFunctionRunStatus target, records::ReqCtx& collected,
                                                   std::span<const FollowingWrite>& following,
                                                   std::set<std::string>& written) {
  std::vector<LogicalFunctionRunId> changed;
  for (const LogicalFunctionRunId& id : applied)
    if (!written.contains(std::string(id.text())))
      changed.push_back(id);
  if (changed.empty())
    co_return Result<void>{};
  status_update_log().debug("execution.update_status: LFR(s) changed since read, deciding again changed_count={}",
                            changed.size());
  QX_CO_TRY(auto now, co_await lock_and_read_runs(db, changed));
  std::map<std::string, LogicalFunctionRunStatus> current;
  for (const records::LogicalFunctionRunDB& run : now)
    current.emplace(std::string(run.id.text()), run.status);
  // Decided again in the order of the list; a run no longer visible is left.
  std::vector<records::RunStatus> again;
  for (const LogicalFunctionRunId& id : changed)
    if (auto found = current.find(std::string(id.text())); found != current.end())
      again.push_back({id, found->second});
  QX_CO_TRY(auto reapplied, records::filter_status_update(again, target, collected));
  if (!reapplied.empty()) {
    // Locked now: nothing else writes them before this transaction ends.
    const std::optional<LogicalFunctionRunStatus> unguarded;
    QX_CO_TRY(auto done,
              co_await update_logical_function_runs_status_chunked(db, reapplied, target, unguarded, following));
    written.insert(done.begin(), done.end());
  }
  co_return Result<void>{};
}

// The ids of `applied` that were written, in its order.
std::vector<LogicalFunctionRunId> written_in_order(const std::vector<LogicalFunctionRunId>& applied,
                                                   std::set<std::string>& written) {
  std::vector<LogicalFunctionRunId> out;
  for (const LogicalFunctionRunId& id : applied)
    if (written.erase(std::string(id.text())) > 0)
      out.push_back(id);
  return out;
}

// Writes the target on the applied runs, each guarded by the status its decision was made on. A run
// that another transaction changed since it was read is read again, locked, and decided anew; so no
// interleaving writes a transition the table refuses. The ids written, in the order of `runs`.
asio::awaitable<Result<std::vector<LogicalFunctionRunId>>>
apply_guarded(CatalogConnection& db, std::span<const records::RunStatus> runs,
              const std::vector<LogicalFunctionRunId>& applied, LogicalFunctionRunStatus target,
              records::ReqCtx& collected, std::span<const FollowingWrite> following) {
  std::map<std::string, LogicalFunctionRunStatus> read;
  for (const records::RunStatus& run : runs)
    read.try_emplace(std::string(run.id.text()), run.status);
  // One statement per status read: the guard is that status.
  std::map<LogicalFunctionRunStatus, std::vector<LogicalFunctionRunId>> by_status;
  for (const LogicalFunctionRunId& id : applied)
    by_status[read.at(std::string(id.text()))].push_back(id);
  warn_chunked_query(status_run_entity, applied.size());
  std::set<std::string> written;
  for (const auto& [status, ids] : by_status) {
    // The guard is the status the decision was made on.
    QX_CO_TRY(auto done,
              co_await update_logical_function_runs_status_chunked(db, ids, target, std::optional(status), following));
    written.insert(done.begin(), done.end());
  }
  QX_CO_CHECK(co_await decide_changed_again(db, applied, target, collected, following, written));
  co_return written_in_order(applied, written);
}

// The ids a status write wrote, in the order of the runs, and the commit's first round when it went
// out with the write and decided on what the write wrote.
struct DoneWrite {
  std::vector<LogicalFunctionRunId> applied;
  std::optional<status_writes::CommitRound> first_round;
};

// The status the runs were read with, when the write goes out with the commit's first round
// (write_done_with_first_round): a Done, as a Done report writes it with the commit lock held, of runs
// that were all read with one status and fit one statement. None otherwise.
std::optional<LogicalFunctionRunStatus> one_trip_read_status(std::span<const records::RunStatus> runs,
                                                             const std::vector<LogicalFunctionRunId>& applied,
                                                             LogicalFunctionRunStatus target, CommitLock commit_lock) {
  if (target != LogicalFunctionRunStatus::Done || commit_lock != CommitLock::Held || applied.empty() ||
      applied.size() > MAX_QUERY_PARAMS)
    return std::nullopt;
  std::set<std::string> asked;
  for (const LogicalFunctionRunId& id : applied)
    asked.emplace(id.text());
  std::optional<LogicalFunctionRunStatus> read;
  for (const records::RunStatus& run : runs)
    if (asked.contains(std::string(run.id.text()))) {
      if (read && *read != run.status)
        return std::nullopt;
      read = run.status;
    }
  return read;
}

// The guarded Done write, the writes that follow it and the commit's first round, in one round trip:
// a Done report's turn of the writer then waits for the database twice rather than three times, and
// a run whose transaction commits is written once, Committed. The round decides only when the write
// locked every run as it was read, as the round after a write on its own would, and is kept only
// then. Otherwise (a run changed since it was read) the runs still as read are written Done, what the
// write left is decided again as apply_guarded does, and the commit starts afresh.
asio::awaitable<Result<DoneWrite>>
write_done_with_first_round(CatalogConnection& db, std::span<const records::LogicalFunctionRunDB> rows,
                            std::span<const records::RunStatus> statuses, LogicalFunctionRunStatus read,
                            const std::vector<LogicalFunctionRunId>& applied, records::ReqCtx& collected,
                            std::span<const FollowingWrite> following) {
  constexpr LogicalFunctionRunStatus target = LogicalFunctionRunStatus::Done;
  const std::optional<FirstCommitRound> start = first_commit_round(rows, applied);
  if (!start) {
    QX_CO_TRY(auto guarded, co_await apply_guarded(db, statuses, applied, target, collected, following));
    co_return DoneWrite{std::move(guarded), std::nullopt};
  }
  warn_chunked_query(status_run_entity, applied.size());
  QX_CO_TRY(auto decided,
            co_await done_write_with_first_round(db, start->producers, read, start->executions, following));
  std::set<std::string> written(decided.written.begin(), decided.written.end());
  std::set<std::string> asked;
  for (const LogicalFunctionRunId& id : applied)
    asked.emplace(id.text());
  DoneWrite out;
  if (written == asked)
    out.first_round = std::move(decided);
  std::span<const FollowingWrite> none;
  QX_CO_CHECK(co_await decide_changed_again(db, applied, target, collected, none, written));
  out.applied = written_in_order(applied, written);
  co_return out;
}
} // namespace

asio::awaitable<Result<void>> update_status(CatalogConnection& db, std::span<const records::LogicalFunctionRunDB> runs,
                                            LogicalFunctionRunStatus target, records::ReqCtx& context,
                                            CommitLock commit_lock, std::span<const FollowingWrite> following) {
  spdlog::logger& log = status_update_log();
  std::vector<records::RunStatus> statuses;
  statuses.reserve(runs.size());
  for (const records::LogicalFunctionRunDB& run : runs)
    statuses.push_back({run.id, run.status});
  // Warnings reach the answer only when the whole step succeeds.
  records::ReqCtx collected;
  auto filtered = records::filter_status_update(statuses, target, collected);
  auto failed = [&](const QxError& error) {
    log.error("execution.update_status failed target_status={} input_count={} error={}", objects::debug_name(target),
              runs.size(), error.message());
  };
  if (!filtered) {
    failed(filtered.error());
    co_return std::unexpected(std::move(filtered).error());
  }
  log.debug("execution.update_status: filtered transitions input_count={} actionable_count={}", runs.size(),
            filtered->size());
  if (filtered->empty()) {
    log.debug("execution.update_status: no-op (all filtered)");
    records::record_warning(collected, records::UpdateStatusRunError::no_op());
    QX_CO_CHECK(co_await write_following(db, following));
  } else {
    Result<DoneWrite> write;
    if (const auto read = one_trip_read_status(statuses, *filtered, target, commit_lock)) {
      write = co_await write_done_with_first_round(db, runs, statuses, *read, *filtered, collected, following);
    } else {
      auto guarded = co_await apply_guarded(db, statuses, *filtered, target, collected, following);
      if (guarded)
        write = DoneWrite{std::move(*guarded), std::nullopt};
      else
        write = std::unexpected(std::move(guarded).error());
    }
    if (!write) {
      failed(write.error());
      co_return std::unexpected(std::move(write).error());
    }
    const std::vector<LogicalFunctionRunId>& applied = write->applied;
    Result<void> done;
    if (applied.empty()) {
      log.debug("execution.update_status: no-op (all filtered)");
      records::record_warning(collected, records::UpdateStatusRunError::no_op());
    } else {
      log.debug("execution.update_status: updated LFR(s) updated_count={}", applied.size());
      if (target == LogicalFunctionRunStatus::Done && write->first_round)
        done = co_await commit_after_first_round(db, runs, applied, std::move(*write->first_round));
      else if (target == LogicalFunctionRunStatus::Done)
        done = co_await commit_finished_transactions(db, runs, applied, commit_lock);
      else if (auto downstream = downstream_status(target))
        done = co_await on_hold_cascade(db, applied, *downstream);
    }
    if (!done) {
      failed(done.error());
      co_return done;
    }
  }
  for (records::Message& warning : collected.warnings)
    context.warnings.push_back(std::move(warning));
  co_return Result<void>{};
}

} // namespace qx::queries
