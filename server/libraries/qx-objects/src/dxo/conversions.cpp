/*
 * Turns database rows and loose values into builders or finished records. The execution conversion
 * hands back an open builder, so its caller can still set fields before building, while the two
 * pointer functions build their record themselves and pass on whatever result the build gives.
 * Nothing here writes to a database.
 */
#include "qx/objects/dxo/conversions.hpp"

#include "qx/objects/types/status_count.hpp"

namespace qx::objects::dxo {

Builder<Execution> execution_from_row(const ExecutionDBWithStatus& row) {
  auto execution = convert_into<Execution>(row);
  decltype(Execution::function_run_status_count) counts;
  // The row's counts go through complete_status_counts first and are then unwrapped one by one
  // with value(), so the field gets plain counts instead of wrapped ones.
  for (const auto& [status, count] : complete_status_counts(row.function_run_status_count.value))
    counts.emplace(status, count.value());
  execution.set(&Execution::function_run_status_count, std::move(counts));
  return execution;
}

Result<LogicalFunctionRunPointerDB>
logical_function_run_pointer(ProjectId project_id, LogicalFunctionRunId logical_function_run_id,
                             LogicalPointerStatus status, std::optional<PhysicalFunctionRunId> physical_function_run_id,
                             AtTime set_on, UserId set_by_id, LogicalPointerReason reason) {
  using R = LogicalFunctionRunPointerDB;
  Builder<R> b;
  // The id is made here on each call, so two calls with equal arguments describe two separate
  // pointers. An empty physical_function_run_id is set like any other value, not skipped.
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
