#pragma once
// Where the pages of the run listings are found for less than their views cost to read whole: the
// listing's own table, with what the catalog keeps of the values computed from its runs, then with the
// names its view joins, cheapest first; and the groups of the names they order by. A list whose
// statement reads a column of none reads its whole view.

#include <span>

#include "qx/queries/lists/params.hpp"

namespace qx::objects {

ListKeys execution_key_sources();
ListKeys transaction_key_sources();
ListKeys function_run_key_sources();
ListKeys worker_key_sources();
// A table's versions are read whole and sorted: their list is narrowed to one table.
ListKeys table_data_version_key_sources();

} // namespace qx::objects
