#pragma once
// The locks that status writers take before they read what they decide on. Every writer of the
// statuses of an execution's logical runs and attempts (a worker's report, cancel, recover, the
// recovery loop) first holds its execution's lock, and a report or the recovery also the attempt's
// lock; so each decides on what the one before it committed. A commit of finished transactions holds
// the commit lock besides. Locks are transaction-long advisory locks, taken in one order (attempts,
// executions, the commit lock; each set by ascending key) so that two writers never wait on each
// other in a circle.

#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/queries/statement.hpp"

namespace qx::runs {

namespace asio = boost::asio;

using StatusLockConnection = database::DomainConnection<database::Apiserver>;

// One text[] parameter in PostgreSQL's array syntax: a list of any length is one bound value.
objects::SqlValue text_array_value(std::span<const std::string> items);

// The locks of the executions.
boost::asio::awaitable<Result<void>> lock_executions(StatusLockConnection& db,
                                                     std::span<const objects::ExecutionId> executions);

// The attempts' own locks, then those of the executions they belong to (an attempt not found takes
// only its own).
boost::asio::awaitable<Result<void>>
lock_attempts_with_executions(StatusLockConnection& db, std::span<const objects::PhysicalFunctionRunId> attempts);

// The statement of the attempt's locks and its execution's (and the commit lock when asked), for a
// report that takes them within its first statement.
queries::Sql attempt_report_locks(const objects::PhysicalFunctionRunId& attempt, bool with_commit_lock);

// The commit lock, for a commit whose caller does not hold it yet.
boost::asio::awaitable<Result<void>> lock_commits(StatusLockConnection& db);

} // namespace qx::runs
