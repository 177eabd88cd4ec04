#pragma once
// What the finish of an attempt changes besides statuses: the move of the pointers of a run (and of the table data
// versions it produced) to a newer attempt that finished successfully, and what the attempt wrote on its physical table
// data versions.

#include <span>

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/queries/status_writes.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/records/worker_messages.hpp"
#include "qx/runs/status/status_update.hpp"

namespace qx::runs {

namespace asio = boost::asio;

// After a Done report (`done`): moves the pointer of each attempt's run to the attempt when it is
// bound to another, older attempt, and then the pointers of the versions the run produced to the
// versions the attempt wrote for the same tables. New pointer rows are set at `at`. The attempts come
// as the report read them, each with its run and that run's current pointer.
boost::asio::awaitable<Result<void>>
redirect_at_finish(RunsConnection& db, std::span<const queries::status_writes::ReportedAttempt> attempts, bool done,
                   const objects::AtTime& at);

// Records on the attempt's physical table data versions what the report says was written: data with
// its statistics, or no data, which carries forward the statistics of the newest earlier version of
// the table that has data. Nothing to do without a list of written tables.
boost::asio::awaitable<Result<void>> update_table_data_versions_status(RunsConnection& db,
                                                                       const objects::PhysicalFunctionRunId& attempt,
                                                                       const records::ResponseMessagePayload& report);

} // namespace qx::runs
