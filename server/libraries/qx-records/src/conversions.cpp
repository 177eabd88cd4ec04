/*
 * Converts between stored rows, API objects and create requests. Most functions copy the fields
 * two types share and hand back a builder that is not yet built, so the caller can add what the
 * source lacks and then build. The two pointer functions at the end go the whole way and return a
 * finished row or the build error.
 */
#include "qx/records/conversions.hpp"

#include "qx/objects/types/status_count.hpp"

namespace qx::objects {
// Instantiates the builders of the API types; those of the stored rows are instantiated beside
// their defaults.
template class Builder<records::Role>;
template class Builder<records::Group>;
template class Builder<records::UserRole>;
template class Builder<records::Permission>;
template class Builder<records::ProjectRead>;
template class Builder<records::Function>;
template class Builder<records::FunctionWithTables>;
template class Builder<records::Execution>;
} // namespace qx::objects

namespace qx::records {

Builder<Role> role_from_row(const RoleDBWithNames& row) { return convert_into<Role>(row); }
Builder<Group> group_from_row(const GroupDBWithNames& row) { return convert_into<Group>(row); }
Builder<UserRole> user_role_from_row(const UserRoleDBWithNames& row) { return convert_into<UserRole>(row); }
Builder<Permission> permission_from_row(const PermissionDBWithNames& row) { return convert_into<Permission>(row); }
Builder<ProjectRead> project_from_row(const ActiveProjectDBWithNames& row) { return convert_into<ProjectRead>(row); }
Builder<Function> function_from_row(const FunctionDBWithNames& row) { return convert_into<Function>(row); }
Builder<FunctionWithTables> function_with_tables_from(const Function& function) {
  return convert_into<FunctionWithTables>(function);
}
// Goes from a row with names back to a plain row builder, so a new row can start from an existing
// one.
Builder<TableDB> table_row_builder(const TableDBWithNames& row) { return convert_into<TableDB>(row); }

// Fills the caller's builder in place and returns that same builder, so the defaults and values it
// holds for fields outside the request stay with it.
Builder<RoleDB>& role_row_from_create(const RoleCreate& body, Builder<RoleDB>& row) { return copy_shared(body, row); }
Builder<GroupDB>& group_row_from_create(const GroupCreate& body, Builder<GroupDB>& row) {
  return copy_shared(body, row);
}

// The status counts need their own step because the row wraps them in a value type, while the
// execution holds plain numbers by status.
Builder<Execution> execution_from_row(const ExecutionDBWithStatus& row) {
  auto execution = convert_into<Execution>(row);
  // Taking the type from the field keeps this local in step with its declaration.
  decltype(Execution::function_run_status_count) counts;
  // The loop runs over the completed counts, not the row's raw ones, and unwraps each count.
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
  // This builder type brings the default for id, which is the one field not set below; a plain
  // Builder would leave it unset.
  LogicalFunctionRunPointerDBBuilder b;
  b.set(&R::project_id, project_id)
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
  // Works like the function run pointer above, with the generated id again coming from the
  // builder's defaults.
  LogicalTableDataVersionPointerDBBuilder b;
  b.set(&R::project_id, project_id)
      .set(&R::logical_table_data_version_id, std::move(logical_table_data_version_id))
      .set(&R::status, status)
      .set(&R::physical_table_data_version_id, std::move(physical_table_data_version_id))
      .set(&R::set_on, set_on)
      .set(&R::set_by_id, set_by_id)
      .set(&R::reason, reason);
  return b.build();
}

} // namespace qx::records
