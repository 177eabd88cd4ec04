#include "qx/records/assemblies.hpp"

namespace qx::records {

Result<std::vector<Execution>> assemble_executions(const std::vector<ExecutionDBWithStatus>& rows) {
  return assemble_rows(rows, execution_from_row);
}

Result<std::vector<LogicalTableDataVersionPointerDB>>
plan_data_version_pointers(const std::vector<LogicalTableDataVersionDB>& versions) {
  return convert_each(versions, [](const LogicalTableDataVersionDB& version) {
    using R = LogicalTableDataVersionPointerDB;
    LogicalTableDataVersionPointerDBBuilder builder;
    builder.set(&R::project_id, version.project_id)
        .set(&R::logical_table_data_version_id, version.id)
        .set(&R::status, LogicalPointerStatus::Pending)
        .set(&R::physical_table_data_version_id, std::optional<PhysicalTableDataVersionId>())
        .set(&R::set_on, AtTime(version.triggered_on.value()))
        .set(&R::set_by_id, version.triggered_by_id)
        .set(&R::reason, LogicalPointerReason::InitialMint);
    return builder.build();
  });
}

Builder<ExecutionTableDataVersionRead> execution_table_data_version_from(const PhysicalTableDataVersionDB& version,
                                                                         const PhysicalFunctionRunDB& run,
                                                                         StorageVersion storage_version) {
  using R = ExecutionTableDataVersionRead;
  auto builder = convert_into<R>(version);
  builder.set(&R::triggered_by_id, run.triggered_by_id)
      .set(&R::started_on, run.started_on)
      .set(&R::ended_on, run.ended_on)
      .set(&R::status, run.status)
      .set(&R::storage_version, storage_version);
  return builder;
}

Result<std::vector<SchemaField>> schema_fields(const std::vector<std::pair<std::string, std::string>>& columns) {
  return convert_each(columns, [](const std::pair<std::string, std::string>& column) {
    Builder<SchemaField> builder;
    builder.set(&SchemaField::name, column.first).set(&SchemaField::type_, column.second);
    return builder.build();
  });
}

} // namespace qx::records
