#pragma once
// The inputs of logical function runs with the latest status pointer of each required table data
// version.

#include <optional>

#include "qx/error.hpp"
#include "qx/queries/identifiers.hpp"

namespace qx::queries {

// FROM logical_function_run_inputs, joined with the required logical_table_data_versions, the latest
// pointer of that version as "lp" (set at or before `at` when given; ties on set_on go to the greater
// id) and the producing run as "producer_lfr". Inputs whose version was produced by the reading run
// itself, and inputs whose version has no pointer (by `at`), have no row. The select list is the
// caller's.
Select lfr_inputs_latest_pointer_query(std::optional<objects::SqlDateTime> at = std::nullopt);

// The input's producing run exists and is neither done nor committed.
Sql producer_unfinished_condition();

} // namespace qx::queries
