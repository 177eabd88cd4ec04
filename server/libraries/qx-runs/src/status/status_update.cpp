#include "qx/runs/status/status_update.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/daos/run_status.hpp"
#include "qx/records/run_status.hpp"
#include "qx/runs/status/commit.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {
using objects::LogicalFunctionRunId;
using objects::LogicalFunctionRunStatus;

spdlog::logger& status_update_log() {
  static spdlog::logger& log = common::log_target("qx_services::execution::layers::update_status");
  return log;
}

// The runs among `applied` that a guarded write did not write (changed since they were read), read
// again, locked, and decided anew; those then written are added to `written`.
asio::awaitable<Result<void>> decide_changed_again(RunsConnection& db, const std::vector<LogicalFunctionRunId>& applied,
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
  QX_CO_TRY(auto now, co_await queries::lock_and_read_runs(db, changed));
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
    QX_CO_TRY(auto done, co_await queries::update_logical_function_runs_status_chunked(db, reapplied, target, unguarded,
                                                                                       following));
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
apply_guarded(RunsConnection& db, std::span<const records::RunStatus> runs,
              const std::vector<LogicalFunctionRunId>& applied, LogicalFunctionRunStatus target,
              records::ReqCtx& collected, std::span<const FollowingWrite> following) {
  std::map<std::string, LogicalFunctionRunStatus> read;
  for (const records::RunStatus& run : runs)
    read.try_emplace(std::string(run.id.text()), run.status);
  // One statement per status read: the guard is that status.
  std::map<LogicalFunctionRunStatus, std::vector<LogicalFunctionRunId>> by_status;
  for (const LogicalFunctionRunId& id : applied)
    by_status[read.at(std::string(id.text()))].push_back(id);
  queries::warn_chunked_query("Logical Function Run", applied.size());
  std::set<std::string> written;
  for (const auto& [status, ids] : by_status) {
    // The guard is the status the decision was made on.
    QX_CO_TRY(auto done, co_await queries::update_logical_function_runs_status_chunked(
                             db, ids, target, std::optional(status), following));
    written.insert(done.begin(), done.end());
  }
  QX_CO_CHECK(co_await decide_changed_again(db, applied, target, collected, following, written));
  co_return written_in_order(applied, written);
}

// The ids a status write wrote, in the order of the runs, and the commit's first round when it went
// out with the write and decided on what the write wrote.
struct DoneWrite {
  std::vector<LogicalFunctionRunId> applied;
  std::optional<queries::status_writes::CommitRound> first_round;
};

// The status the runs were read with, when the write goes out with the commit's first round
// (write_done_with_first_round): a Done, as a Done report writes it with the commit lock held, of runs
// that were all read with one status and fit one statement. None otherwise.
std::optional<LogicalFunctionRunStatus> one_trip_read_status(std::span<const records::RunStatus> runs,
                                                             const std::vector<LogicalFunctionRunId>& applied,
                                                             LogicalFunctionRunStatus target, CommitLock commit_lock) {
  if (target != LogicalFunctionRunStatus::Done || commit_lock != CommitLock::Held || applied.empty() ||
      applied.size() > queries::MAX_QUERY_PARAMS)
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
write_done_with_first_round(RunsConnection& db, std::span<const records::LogicalFunctionRunDB> rows,
                            std::span<const records::RunStatus> statuses, LogicalFunctionRunStatus read,
                            const std::vector<LogicalFunctionRunId>& applied, records::ReqCtx& collected,
                            std::span<const FollowingWrite> following) {
  constexpr LogicalFunctionRunStatus target = LogicalFunctionRunStatus::Done;
  const std::optional<FirstCommitRound> start = first_commit_round(rows, applied);
  if (!start) {
    QX_CO_TRY(auto guarded, co_await apply_guarded(db, statuses, applied, target, collected, following));
    co_return DoneWrite{std::move(guarded), std::nullopt};
  }
  queries::warn_chunked_query("Logical Function Run", applied.size());
  QX_CO_TRY(auto decided,
            co_await queries::done_write_with_first_round(db, start->producers, read, start->executions, following));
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

asio::awaitable<Result<void>> update_status(RunsConnection& db, std::span<const records::LogicalFunctionRunDB> runs,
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
    QX_CO_CHECK(co_await queries::write_following(db, following));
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

} // namespace qx::runs
