#pragma once
// Catalog rows into the API records the services answer with, and the pointer rows of the run
// machinery. A conversion fills the target's builder with every field the two records share; the
// caller fills the rest and builds.

#include <optional>

#include "qx/objects/builder.hpp"
#include "qx/records/bodies.hpp"
#include "qx/records/builders.hpp"
#include "qx/records/catalog.hpp"
#include "qx/records/rows/collections.hpp"
#include "qx/records/rows/executions.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/identity.hpp"
#include "qx/records/rows/permissions.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/records/rows/tables.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

Builder<Role> role_from_row(const RoleDBWithNames& row);
Builder<Group> group_from_row(const GroupDBWithNames& row);
Builder<UserRole> user_role_from_row(const UserRoleDBWithNames& row);
Builder<Permission> permission_from_row(const PermissionDBWithNames& row);
Builder<ProjectRead> project_from_row(const ActiveProjectDBWithNames& row);
Builder<Function> function_from_row(const FunctionDBWithNames& row);
// The function's fields set; its tables, triggers, dependencies and workers left to the caller.
Builder<FunctionWithTables> function_with_tables_from(const Function& function);
Builder<TableDB> table_row_builder(const TableDBWithNames& row);
// The execution with a count for every run status, zero for those its runs never reached.
Builder<Execution> execution_from_row(const ExecutionDBWithStatus& row);

// New rows from request bodies: the body's fields go into the row's builder, which keeps its own
// defaults; the caller adds who and when.
Builder<RoleDB>& role_row_from_create(const RoleCreate& body, Builder<RoleDB>& row);
Builder<GroupDB>& group_row_from_create(const GroupCreate& body, Builder<GroupDB>& row);

// The pointer that makes a physical attempt the one that counts for a logical run (or data version),
// with a new identifier.
Result<LogicalFunctionRunPointerDB>
logical_function_run_pointer(ProjectId project_id, LogicalFunctionRunId logical_function_run_id,
                             LogicalPointerStatus status, std::optional<PhysicalFunctionRunId> physical_function_run_id,
                             AtTime set_on, UserId set_by_id, LogicalPointerReason reason);
Result<LogicalTableDataVersionPointerDB>
logical_table_data_version_pointer(ProjectId project_id, LogicalTableDataVersionId logical_table_data_version_id,
                                   LogicalPointerStatus status,
                                   std::optional<PhysicalTableDataVersionId> physical_table_data_version_id,
                                   AtTime set_on, UserId set_by_id, LogicalPointerReason reason);

} // namespace qx::records

// The builders of these conversions, instantiated once, in conversions.cpp.
namespace qx::objects {
extern template class Builder<records::Role>;
extern template class Builder<records::Group>;
extern template class Builder<records::UserRole>;
extern template class Builder<records::Permission>;
extern template class Builder<records::FunctionWithTables>;
extern template class Builder<records::ProjectRead>;
extern template class Builder<records::Function>;
extern template class Builder<records::Execution>;
} // namespace qx::objects
