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

// The same rows for the inputs of the runs of one transaction (`transaction`, a value or an outer
// column), each step read by its key: the transaction's runs by the transaction, each run's inputs by
// the run, each input's version by its id, and the version's producer by its id, each a lateral read
// behind OFFSET 0, which the planner keeps in that order whatever the statistics say. The aliases are
// the ones above ("logical_function_run_inputs", "logical_table_data_versions", "lp", "producer_lfr").
Select transaction_inputs_latest_pointer_query(Sql transaction);

// The input's producing run exists and is neither done nor committed.
Sql producer_unfinished_condition();

} // namespace qx::queries
