#pragma once
// The status writer of logical function runs: every requested change of their statuses goes through
// update_status. Each run's transition is applied, skipped (with or without a warning) or refused by
// the transition table, the applied runs are written guarded by the status they were decided on, and
// then a Done update commits the transactions that became complete while a ReScheduled, Failed,
// Canceled or Yanked update carries a status to the downstream runs. All on the caller's connection
// and transaction.

#include <span>

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/objects/enums.hpp"
#include "qx/queries/daos/run_status.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/rows/runs.hpp"

namespace qx::queries {

// Whether the caller of a Done update already holds the commit lock (lock_commits), taken with its
// other locks, or the commit takes it.
enum class CommitLock : bool { Take, Held };

// The status-update step. `runs` are the rows the caller read in the same transaction, after taking
// the locks of their executions; the decision rests on their statuses. Each write is guarded by the
// status read: a run changed since (by a writer that did not hold the lock) is read again under a row
// lock and decided anew. Warnings are added to `context` in the order of the runs, and only when the
// step succeeds. A refused transition fails the step; the request's transaction then drops whatever
// the step wrote. `following` goes out behind the first status write (or on its own, after the
// decision, when the step writes no status); a step refused before it writes sends none of it.
boost::asio::awaitable<Result<void>> update_status(CatalogConnection& db,
                                                   std::span<const records::LogicalFunctionRunDB> runs,
                                                   objects::LogicalFunctionRunStatus target, records::ReqCtx& context,
                                                   CommitLock commit_lock = CommitLock::Take,
                                                   std::span<const FollowingWrite> following = {});

} // namespace qx::queries
