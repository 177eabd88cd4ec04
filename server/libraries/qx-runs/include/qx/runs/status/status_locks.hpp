#pragma once
// The locks that status writers take before they read what they decide on. Every writer of the
// statuses of an execution's logical runs and attempts (a worker's report, cancel, recover, the
// recovery loop) first holds its execution's lock, and a report or the recovery also the attempt's
// lock; so each decides on what the one before it committed. A commit of finished transactions holds
// the commit lock besides. Locks are transaction-long advisory locks, taken in one order (attempts,
// executions, the commit lock; each set by ascending key) so that two writers never wait on each
// other in a circle. The run status store takes them.

#include "qx/queries/daos/run_status.hpp"

namespace qx::runs {

using queries::attempt_report_locks;
using queries::lock_attempts_with_executions;
using queries::lock_commits;
using queries::lock_executions;

} // namespace qx::runs
