#pragma once
// The two follow-ups of a status update: the commit of transactions whose runs are all Done and whose
// inputs are settled, and the cascade of a status to the runs downstream of the updated ones.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/objects/enums.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/runs/status/status_update.hpp"

namespace qx::runs {

namespace asio = boost::asio;

// After runs became Done: commits (sets to Committed) every run of each transaction of the runs'
// executions, and of the executions that consume what the runs produce, whose runs are all Done and
// whose inputs are settled; repeated for the consumers of newly committed runs until nothing more
// commits. `applied` are the ids of `runs` that were updated. One statement per round, and one round
// unless the commit completes what other executions wait on; the commit lock first unless held.
// `first_round`: the answer of the first round, when it went out ahead (commit_round_ahead) for the
// same `runs` and `applied`, under a commit lock held since before it.
boost::asio::awaitable<Result<void>>
commit_finished_transactions(RunsConnection& db, std::span<const records::LogicalFunctionRunDB> runs,
                             std::span<const objects::LogicalFunctionRunId> applied, CommitLock commit_lock,
                             const database::PgRows* first_round = nullptr);

// The first round of that commit, as statements to send ahead, behind the status write of `applied`
// in its round trip (with the plan settings a round goes out with, each failure named as the
// commit's); `round` is where the round's rows come among them. None when no run of `runs` is in
// `applied`. A round decides only from what it reads, so one sent for runs that were not all
// written commits nothing it should not; its answer stands for the first round only when they were.
struct CommitRoundAhead {
  std::vector<FollowingWrite> statements;
  std::size_t round = 0;
};
std::optional<CommitRoundAhead> commit_round_ahead(std::span<const records::LogicalFunctionRunDB> runs,
                                                   std::span<const objects::LogicalFunctionRunId> applied);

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
