#include "qx/records/assemblies.hpp"

namespace qx::records {

Result<std::vector<Execution>> assemble_executions(const std::vector<ExecutionDBWithStatus>& rows) {
  return assemble_rows(rows, execution_from_row);
}

Result<std::vector<SchemaField>> schema_fields(const std::vector<std::pair<std::string, std::string>>& columns) {
  return convert_each(columns, [](const std::pair<std::string, std::string>& column) {
    Builder<SchemaField> builder;
    builder.set(&SchemaField::name, column.first).set(&SchemaField::type_, column.second);
    return builder.build();
  });
}

} // namespace qx::records
