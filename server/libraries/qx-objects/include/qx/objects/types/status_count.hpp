#pragma once
// The number of logical function runs in each status, as run summaries (a transaction, an
// execution) carry it in "function_run_status_count".

#include <expected>
#include <map>
#include <string>
#include <type_traits>

#include <boost/json/fwd.hpp>

#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/integer.hpp"

namespace qx::objects {

using StatusCountMap = std::map<LogicalFunctionRunStatus, StatusCount>;

// The catalog lists only the statuses that occur; answers show all eleven. Missing statuses get a
// count of zero; counts already present stay as they are.
StatusCountMap complete_status_counts(StatusCountMap counts);

// Reads the stored map: each key a status in any of its JSON forms, each value a 32-bit count. A
// status named twice keeps the count read last. A failure is the text the JSON reader reports.
std::expected<StatusCountMap, std::string> read_json(const boost::json::value& json,
                                                     std::type_identity<StatusCountMap>);

} // namespace qx::objects
