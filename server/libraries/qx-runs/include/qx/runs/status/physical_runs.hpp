#pragma once
// Changes of attempts (physical function runs): the change that ends one in failure, and the abandon
// step of recover, which fails the attempts still in flight of Requested runs before those runs are
// rescheduled. The chunked update that the callback, the scheduler and the recovery loop write with is
// the run status store's.

#include <span>

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/queries/daos/run_status.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/runs/status/status_update.hpp"

namespace qx::runs {

namespace asio = boost::asio;

// The change written to attempts, and its writes (the run status store's).
using queries::physical_run_assignments;
using queries::update_physical_function_runs_chunked;
using queries::UpdatePhysicalFunctionRunDB;
using queries::UpdatePhysicalFunctionRunDBBuilder;

// The change that ends an attempt in failure at `ended_on`: status Failed, the end time and the starts of
// its hour, day, week (weeks start on Monday) and month in UTC, which the metrics aggregations read. The
// dispatch and start times and the metrics stay unset, so the update leaves them as they stand. Fails
// only where a bucket start would leave the calendar range (the earliest representable week).
Result<UpdatePhysicalFunctionRunDB> failed_run_end(const objects::AtTime& ended_on);

// Fails, at `at`, the Requested, Dispatched or Running attempts of the Requested runs among `runs`
// (an attempt belongs to the run of its execution and function). Changes no logical run.
boost::asio::awaitable<Result<void>>
recover_abandon(RunsConnection& db, std::span<const records::LogicalFunctionRunDB> runs, const objects::AtTime& at);

} // namespace qx::runs
