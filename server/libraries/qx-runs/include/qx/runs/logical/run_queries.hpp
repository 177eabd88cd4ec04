#pragma once
// Reads over the run tables that several subsystems share: the logical runs of many executions, the
// one run that stands for each pair of execution and function, and the logical table data version
// pointers in force at a time. Long id lists run in statements of at most 100 ids. The reads are the
// logical runs' store's.

#include <span>

#include "qx/queries/daos/logical_runs.hpp"
#include "qx/records/rows/runs.hpp"

namespace qx::runs {

using queries::attempts_with_runs;
using queries::chunked_live_query_instance;
using queries::runs_of_attempts;
using queries::versioned_list_query_instance;

// Runs by execution, then by function: the run that stands for each pair is the earliest triggered,
// the smaller id on a tie, whatever the order of the rows.
using RunsByExecutionAndFunction = queries::RunsByExecutionAndFunction;
RunsByExecutionAndFunction chunked_live_query_collect(std::span<const records::LogicalFunctionRunDB> rows);

} // namespace qx::runs
