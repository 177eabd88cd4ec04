/*
 * Builds a table data version from its row, taking creation time and creator from the trigger
 * fields.
 */
#include "qx/objects/dxo/read_records.hpp"

namespace qx::objects::dxo {

Builder<TableDataVersion> table_data_version_from_row(const TableDataVersionDBWithNames& row) {
  using R = TableDataVersion;
  auto builder = convert_into<R>(row);
  // An absent has_data or schema_changed counts as false.
  builder.set(&R::created_at, row.triggered_on.value())
      .set(&R::created_by, row.triggered_by.str())
      .set(&R::data_changed, row.has_data && row.has_data->value())
      .set(&R::schema_data_changed, row.schema_changed && row.schema_changed->value());
  return builder;
}

} // namespace qx::objects::dxo
