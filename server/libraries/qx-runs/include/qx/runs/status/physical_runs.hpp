#pragma once
// Changes of attempts (physical function runs): the chunked update that the callback, the scheduler
// and the recovery loop write with, and the abandon step of recover, which fails the attempts still
// in flight of Requested runs before those runs are rescheduled.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/objects/builder.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/queries/statement.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/runs/status/status_update.hpp"

namespace qx::runs {

namespace asio = boost::asio;

// The change written to attempts. started_on keeps a start already set; the optional fields are
// written only when present; status always.
struct UpdatePhysicalFunctionRunDB {
  std::optional<objects::AtTime> dispatched_on;
  std::optional<objects::AtTime> started_on;
  std::optional<objects::AtTime> ended_on;
  objects::PhysicalFunctionRunStatus status;
  std::optional<objects::EpochMs> ended_on_hour_ms;
  std::optional<objects::EpochMs> ended_on_day_ms;
  std::optional<objects::EpochMs> ended_on_week_ms;
  std::optional<objects::EpochMs> ended_on_month_ms;
  std::optional<objects::TableVersionCount> metric_table_versions;
  std::optional<objects::RowCount> metric_rows;
  std::optional<objects::ByteCount> metric_data_bytes;
};
QX_RECORD(UpdatePhysicalFunctionRunDB,
          (dispatched_on, started_on, ended_on, status, ended_on_hour_ms, ended_on_day_ms, ended_on_week_ms,
           ended_on_month_ms, metric_table_versions, metric_rows, metric_data_bytes))

// Every field but status may stay unset (absent).
struct UpdatePhysicalFunctionRunDBBuilder : objects::Builder<UpdatePhysicalFunctionRunDB> {
  UpdatePhysicalFunctionRunDBBuilder();
};

// The change that ends an attempt in failure at `ended_on`: status Failed, the end time and the starts of
// its hour, day, week (weeks start on Monday) and month in UTC, which the metrics aggregations read. The
// dispatch and start times and the metrics stay unset, so the update leaves them as they stand. Fails
// only where a bucket start would leave the calendar range (the earliest representable week).
Result<UpdatePhysicalFunctionRunDB> failed_run_end(const objects::AtTime& ended_on);

// The change as the assignments of an UPDATE of physical_function_runs, in column order.
std::vector<std::pair<std::string_view, queries::Sql>>
physical_run_assignments(const UpdatePhysicalFunctionRunDB& change);

// Writes the change on the attempts, one statement per chunk of at most MAX_QUERY_PARAMS ids in list
// order; the rows changed, summed. An empty list runs nothing. With `still_in`, only the attempts
// still in that status change: one that moved on since it was read keeps its row.
boost::asio::awaitable<Result<std::uint64_t>>
update_physical_function_runs_chunked(RunsConnection& db, std::span<const objects::PhysicalFunctionRunId> ids,
                                      const UpdatePhysicalFunctionRunDB& change,
                                      std::optional<objects::PhysicalFunctionRunStatus> still_in = std::nullopt);

// Fails, at `at`, the Requested, Dispatched or Running attempts of the Requested runs among `runs`
// (an attempt belongs to the run of its execution and function). Changes no logical run.
boost::asio::awaitable<Result<void>>
recover_abandon(RunsConnection& db, std::span<const records::LogicalFunctionRunDB> runs, const objects::AtTime& at);

} // namespace qx::runs
