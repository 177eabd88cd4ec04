#pragma once
// Records assembled from plain values through their record's builder and the common item loop: one
// record per item in order, and the first failing build ends the assembly with its builder error
// (nothing partial is answered).

#include <string>
#include <utility>
#include <vector>

#include "qx/error.hpp"
#include "qx/records/read_records.hpp"

namespace qx::records {

// The fields of a table's schema, in column order, from (name, type) pairs.
Result<std::vector<SchemaField>> schema_fields(const std::vector<std::pair<std::string, std::string>>& columns);

} // namespace qx::records
