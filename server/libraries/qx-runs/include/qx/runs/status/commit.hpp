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

// What the first round of commit_finished_transactions starts from, for a caller whose commit lock is
// held and who sends its write of the applied runs' Done with that round
// (queries::done_write_with_first_round): the applied runs and their executions in the order of `runs`.
// None when there is nothing to check.
struct FirstCommitRound {
  std::vector<std::string> producers;
  std::vector<std::string> executions;
};
std::optional<FirstCommitRound> first_commit_round(std::span<const records::LogicalFunctionRunDB> runs,
                                                   std::span<const objects::LogicalFunctionRunId> applied);

// commit_finished_transactions once that write ran, wrote every applied run and answered `first`:
// the rounds after it.
boost::asio::awaitable<Result<void>> commit_after_first_round(RunsConnection& db,
                                                              std::span<const records::LogicalFunctionRunDB> runs,
                                                              std::span<const objects::LogicalFunctionRunId> applied,
                                                              queries::status_writes::CommitRound first);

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
