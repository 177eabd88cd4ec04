#pragma once
// Reads over the run tables that several subsystems share: the logical runs of many executions, the
// one run that stands for each pair of execution and function, and the logical table data version
// pointers in force at a time. Long id lists run in statements of at most 100 ids.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/statement.hpp"
#include "qx/queries/status_writes.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/tower/handler_ctx.hpp"

namespace qx::runs {

namespace asio = boost::asio;

// The logical runs of the executions, newest triggered first within each chunk of ids.
asio::awaitable<Result<std::vector<records::LogicalFunctionRunDB>>>
chunked_live_query_instance(tower::ApiConnection& db, std::span<const objects::ExecutionId> executions);

// Runs by execution, then by function: the run that stands for each pair is the earliest triggered,
// the smaller id on a tie, whatever the order of the rows.
using RunsByExecutionAndFunction =
    std::map<objects::ExecutionId, std::map<objects::FunctionId, records::LogicalFunctionRunDB>>;
RunsByExecutionAndFunction chunked_live_query_collect(std::span<const records::LogicalFunctionRunDB> rows);

// The attempts with the run that stands for each (queries::status_writes::attempts_with_runs), read
// by the attempts' and runs' indexes: the attempts grow by a tick's batch at a time, and the plan the
// connection kept from the first of them would scan them all. A failure names the entity.
asio::awaitable<Result<std::vector<queries::status_writes::ReportedAttempt>>>
attempts_with_runs(tower::ApiConnection& db, std::span<const std::string> attempts, std::string_view entity);

// The run that stands for the execution and function of each attempt, as chunked_live_query_collect
// keeps it, read by those keys alone (one statement, whatever the number of attempts); an attempt
// whose pair has no run, or that does not exist, adds nothing.
asio::awaitable<Result<RunsByExecutionAndFunction>>
runs_of_attempts(tower::ApiConnection& db, std::span<const objects::PhysicalFunctionRunId> attempts);

// For each logical table data version, the pointer row in force at the time (the latest set_on not
// after it, the greater id on a tie) that also passes the extra condition; none for a version
// without such a row. Rows come chunk after chunk, each chunk by set_on ascending.
asio::awaitable<Result<std::vector<records::LogicalTableDataVersionPointerDB>>>
versioned_list_query_instance(tower::ApiConnection& db, std::span<const objects::LogicalTableDataVersionId> versions,
                              const objects::AtTime& at, std::optional<queries::Sql> extra = std::nullopt);

} // namespace qx::runs
