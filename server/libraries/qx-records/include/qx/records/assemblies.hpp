#pragma once
// Records assembled from rows and from an execution plan, each through its record's builder and the
// common item loop: one record per item in order, and the first failing build ends the assembly
// with its builder error (nothing partial is answered).

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qx/objects/config_enums.hpp"
#include "qx/records/builders.hpp"
#include "qx/records/conversions.hpp"
#include "qx/records/item_loops.hpp"
#include "qx/records/plan.hpp"
#include "qx/records/read_records.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/transactions.hpp"
#include "qx/records/transactions.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

// The records of rows: `from_row` gives the builder of a row's record, which is then built.
template <class Rows, class FromRow> auto assemble_rows(const Rows& rows, FromRow from_row) {
  return convert_each(rows, [&](const auto& row) { return from_row(row).build(); });
}

// The execution listings: one execution per row, in the rows' order, each with a count for every run
// status.
Result<std::vector<Execution>> assemble_executions(const std::vector<ExecutionDBWithStatus>& rows);

// The fields of a table's schema, in column order, from (name, type) pairs.
Result<std::vector<SchemaField>> schema_fields(const std::vector<std::pair<std::string, std::string>>& columns);

} // namespace qx::records
