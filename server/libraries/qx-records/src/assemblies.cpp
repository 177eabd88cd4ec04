/*
 * Turns pairs of strings into schema fields, the first string as the name and the second as the
 * type; one builder is made per pair.
 */
#include "qx/records/assemblies.hpp"

#include "qx/records/builders.hpp"
#include "qx/records/item_loops.hpp"

namespace qx::records {

Result<std::vector<SchemaField>> schema_fields(const std::vector<std::pair<std::string, std::string>>& columns) {
  return convert_each(columns, [](const std::pair<std::string, std::string>& column) {
    Builder<SchemaField> builder;
    builder.set(&SchemaField::name, column.first).set(&SchemaField::type_, column.second);
    return builder.build();
  });
}

} // namespace qx::records
