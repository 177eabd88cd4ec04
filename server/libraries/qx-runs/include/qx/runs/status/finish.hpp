#pragma once
// What the finish of an attempt changes besides statuses: the move of the pointers of a run (and of the table data
// versions it produced) to a newer attempt that finished successfully, and what the attempt wrote on its physical table
// data versions.

#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/queries/status_writes.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/records/worker_messages.hpp"
#include "qx/runs/status/status_update.hpp"

namespace qx::runs {

namespace asio = boost::asio;

// The pointers of runs that a report moves to its attempts: after a Done report (`done`), each
// attempt's run whose pointer is bound to another attempt, set before this one was triggered. The new
// pointer rows are set at `at`. The attempts come as the report read them, each with its run and that
// run's current pointer.
struct RunPointerMoves {
  std::vector<records::LogicalFunctionRunPointerDB> rows;
  std::vector<objects::LogicalFunctionRunId> redirected; // the runs whose pointer moves, each once
};
Result<RunPointerMoves> run_pointer_moves(std::span<const queries::status_writes::ReportedAttempt> attempts, bool done,
                                          const objects::AtTime& at);

// Writes the moves, and then moves the pointers of the versions the redirected runs produced to the
// versions their attempts wrote for the same tables, set at `at`. Whether the pointer of a table data
// version moved.
boost::asio::awaitable<Result<bool>>
redirect_at_finish(RunsConnection& db, std::span<const queries::status_writes::ReportedAttempt> attempts,
                   const RunPointerMoves& moves, const objects::AtTime& at);

// The tables the report says were written, in its order; none without a list of written tables.
std::vector<objects::TableName> written_tables(const records::ResponseMessagePayload& report);

// Records on the attempt's physical table data versions what the report says was written: data with
// its statistics, or no data, which carries forward the statistics of the newest earlier version of
// the table that has data. Nothing to do without a list of written tables. `ahead`: the versions of the
// written tables (in the order of written_tables) as read earlier in the transaction, when nothing
// since moved a table's pointers, each taken out of the span; otherwise each is read here.
boost::asio::awaitable<Result<void>>
update_table_data_versions_status(RunsConnection& db, const objects::PhysicalFunctionRunId& attempt,
                                  const records::ResponseMessagePayload& report,
                                  std::optional<std::span<Result<queries::WrittenVersion>>> ahead = std::nullopt);
// The same writes, made from the versions read earlier (one per written table, taken out of the span), for a caller
// that sends them itself (behind a status write) when nothing before them can move a table's pointers. None without a
// list of written tables.
Result<std::vector<FollowingWrite>> table_data_version_writes(const records::ResponseMessagePayload& report,
                                                              std::span<Result<queries::WrittenVersion>> read);

} // namespace qx::runs
