#pragma once
// The number of logical function runs in each status, as run summaries (a transaction, an
// execution) carry it in "function_run_status_count".

#include <map>

#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/integer.hpp"

namespace qx::objects {

using StatusCountMap = std::map<LogicalFunctionRunStatus, StatusCount>;

// The catalog lists only the statuses that occur; answers show all eleven. Missing statuses get a
// count of zero; counts already present stay as they are.
StatusCountMap complete_status_counts(StatusCountMap counts);

} // namespace qx::objects
