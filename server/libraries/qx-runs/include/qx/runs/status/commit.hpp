#pragma once
// The two follow-ups of a status update: the commit of transactions whose runs are all Done and whose
// inputs are settled, and the cascade of a status to the runs downstream of the updated ones.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/objects/enums.hpp"
#include "qx/queries/status_writes.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/runs/status/status_update.hpp"

namespace qx::runs {

namespace asio = boost::asio;

// After runs became Done: commits (sets to Committed) every run of each transaction of the runs'
// executions, and of the executions that consume what the runs produce, whose runs are all Done and
// whose inputs are settled; repeated for the consumers of newly committed runs until nothing more
// commits. `applied` are the ids of `runs` that were updated. One statement per round, and one round
// unless the commit completes what other executions wait on; the commit lock first unless held.
boost::asio::awaitable<Result<void>>
commit_finished_transactions(RunsConnection& db, std::span<const records::LogicalFunctionRunDB> runs,
                             std::span<const objects::LogicalFunctionRunId> applied, CommitLock commit_lock);

// What the commits after a Done update start from: the applied runs (each once) and their executions,
// in the order of `runs`.
struct CommitStart {
  std::vector<std::string> producers;
  std::vector<std::string> executions;
};
CommitStart commit_start(std::span<const records::LogicalFunctionRunDB> runs,
                         std::span<const objects::LogicalFunctionRunId> applied);

// The first round of the commits, to go out behind the marking status write of the runs (and under
// the commit lock) in its round trip: the statements with their settings, and the round's place among
// them. It commits nothing unless that write wrote every run of `start`, as the mark says.
struct FirstCommitRound {
  std::vector<FollowingWrite> writes;
  std::size_t round = 0;
};
FirstCommitRound first_commit_round_after(const CommitStart& start, const queries::status_writes::WrittenMark& mark);

// That round's answer, from its rows: none when it checked nothing, its write having written fewer runs.
Result<std::optional<queries::status_writes::CommitRound>> first_commit_round_of(const database::PgRows& rows);

// The commits of commit_finished_transactions from `start`, the commit lock held; `first_round` is the
// first round's answer when it was already sent.
boost::asio::awaitable<Result<void>> commit_from(RunsConnection& db, CommitStart start,
                                                 std::optional<queries::status_writes::CommitRound> first_round);

// The status a cascade writes downstream of runs updated to `target`: ReScheduled for ReScheduled,
// OnHold for Failed, Canceled for Canceled, Yanked for Yanked; none for the other statuses.
std::optional<objects::LogicalFunctionRunStatus> downstream_status(objects::LogicalFunctionRunStatus target);

// Writes `downstream` on every run that consumes, directly or through further runs, what the applied
// runs produce. Runs already final (Committed, Canceled, Yanked) are neither written nor walked
// through.
boost::asio::awaitable<Result<void>> on_hold_cascade(RunsConnection& db,
                                                     std::span<const objects::LogicalFunctionRunId> applied,
                                                     objects::LogicalFunctionRunStatus downstream);

} // namespace qx::runs
