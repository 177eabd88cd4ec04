/*
 * Converts database rows into builders of the records that are read back. The explicit
 * instantiations generate the members of Builder for these record types in this translation unit.
 * Each function returns the builder unfinished, so the caller can still set fields before
 * building.
 */
#include "qx/records/read_records.hpp"

namespace qx::objects {
template class Builder<records::FunctionVersion>;
template class Builder<records::FunctionPatchRecord>;
template class Builder<records::Table>;
template class Builder<records::FunctionRunRead>;
template class Builder<records::TableDataVersion>;
template class Builder<records::SchemaField>;
} // namespace qx::objects

namespace qx::records {

Builder<FunctionVersion> function_version_from_row(const FunctionVersionDBWithNames& row) {
  return convert_into<FunctionVersion>(row);
}
Builder<FunctionPatchRecord> function_patch_from_row(const FunctionPatchDB& row) {
  return convert_into<FunctionPatchRecord>(row);
}
Builder<Table> table_from_row(const TableDBWithNames& row) { return convert_into<Table>(row); }
Builder<FunctionRunRead> function_run_from_row(const FunctionRun& row) { return convert_into<FunctionRunRead>(row); }

Builder<TableDataVersion> table_data_version_from_row(const TableDataVersionDBWithNames& row) {
  using R = TableDataVersion;
  // convert_into runs first, and the four fields set afterwards are those taken from differently
  // named or typed columns. The two flags are optional in the row: an unset one reads as false,
  // the same as a stored false.
  auto builder = convert_into<R>(row);
  builder.set(&R::created_at, row.triggered_on.value())
      .set(&R::created_by, row.triggered_by.str())
      .set(&R::data_changed, row.has_data && row.has_data->value())
      .set(&R::schema_data_changed, row.schema_changed && row.schema_changed->value());
  return builder;
}

} // namespace qx::records
