#include "qx/objects/dxo/conversions.hpp"

namespace qx::objects::dxo {

Result<LogicalFunctionRunPointerDB>
logical_function_run_pointer(ProjectId project_id, LogicalFunctionRunId logical_function_run_id,
                             LogicalPointerStatus status, std::optional<PhysicalFunctionRunId> physical_function_run_id,
                             AtTime set_on, UserId set_by_id, LogicalPointerReason reason) {
  using R = LogicalFunctionRunPointerDB;
  Builder<R> b;
  b.set(&R::id, LogicalFunctionRunPointerId::new_id())
      .set(&R::project_id, project_id)
      .set(&R::logical_function_run_id, std::move(logical_function_run_id))
      .set(&R::status, status)
      .set(&R::physical_function_run_id, std::move(physical_function_run_id))
      .set(&R::set_on, set_on)
      .set(&R::set_by_id, set_by_id)
      .set(&R::reason, reason);
  return b.build();
}

Result<LogicalTableDataVersionPointerDB>
logical_table_data_version_pointer(ProjectId project_id, LogicalTableDataVersionId logical_table_data_version_id,
                                   LogicalPointerStatus status,
                                   std::optional<PhysicalTableDataVersionId> physical_table_data_version_id,
                                   AtTime set_on, UserId set_by_id, LogicalPointerReason reason) {
  using R = LogicalTableDataVersionPointerDB;
  Builder<R> b;
  b.set(&R::id, LogicalTableDataVersionPointerId::new_id())
      .set(&R::project_id, project_id)
      .set(&R::logical_table_data_version_id, std::move(logical_table_data_version_id))
      .set(&R::status, status)
      .set(&R::physical_table_data_version_id, std::move(physical_table_data_version_id))
      .set(&R::set_on, set_on)
      .set(&R::set_by_id, set_by_id)
      .set(&R::reason, reason);
  return b.build();
}

} // namespace qx::objects::dxo
