#include "qx/queries/lists/definitions.hpp"

#include "qx/objects/enums.hpp"
#include "qx/objects/permission_type.hpp"
#include "qx/objects/types/basic/boolean.hpp"
#include "qx/objects/types/basic/email.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/integer.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/schema/columns.hpp"

namespace qx::objects {

namespace {
// Capabilities, as the tables of the listings mark them.
constexpr std::uint8_t P = list_capability::pagination_by;
constexpr std::uint8_t F = list_capability::filter;
constexpr std::uint8_t L = list_capability::filter_like;
constexpr std::uint8_t O = list_capability::order_by;

template <class T> constexpr ListValueType V = list_value_type<T>;
template <class T> constexpr ListValueType N = optional_list_value_type<T>; // may be null

#define QX_FIELD(name, Column, type, caps)                                                                             \
  ListField { name, ident(C::Column), type, static_cast<std::uint8_t>(caps) }
} // namespace

// ---------------------------------------------------------------------------------------------
// Runs, projects and identities

namespace {
namespace kelvane {
using C = TransactionWithStatusColumns;
constexpr ListField fields[] = {
    QX_FIELD("id", Id, V<TransactionId>, P | F | L),
    QX_FIELD("collection_id", CollectionId, V<CollectionId>, F),
    QX_FIELD("execution_id", ExecutionId, V<ExecutionId>, F | L),
    QX_FIELD("triggered_on", TriggeredOn, V<TriggeredOn>, F | O),
    QX_FIELD("triggered_by_id", TriggeredById, V<UserId>, F),
    QX_FIELD("status", Status, V<TransactionStatus>, F),
};
} // namespace kelvane

namespace transaction {
using C = TransactionWithStatusColumns;
constexpr ListField fields[] = {
    QX_FIELD("id", Id, V<TransactionId>, P | F | L),
    QX_FIELD("collection_id", CollectionId, V<CollectionId>, F),
    QX_FIELD("execution_id", ExecutionId, V<ExecutionId>, F | L),
    QX_FIELD("triggered_on", TriggeredOn, V<TriggeredOn>, F | O),
    QX_FIELD("triggered_by_id", TriggeredById, V<UserId>, F),
    QX_FIELD("group_id", GroupId, V<GroupId>, F),
    QX_FIELD("project_id", ProjectId, V<ProjectId>, F),
    QX_FIELD("started_on", StartedOn, N<AtTime>, F | O),
    QX_FIELD("ended_on", EndedOn, N<AtTime>, F | O),
    QX_FIELD("status", Status, V<TransactionStatus>, F),
    QX_FIELD("collection", Collection, V<CollectionName>, F | L | O),
    QX_FIELD("execution", Execution, N<ExecutionName>, F | L),
    QX_FIELD("triggered_by", TriggeredBy, V<UserName>, F | L | O),
    QX_FIELD("group", Group, N<GroupName>, F | L),
    QX_FIELD("project", Project, N<ProjectName>, F | L | O),
};
} // namespace transaction

namespace execution {
using C = ExecutionWithStatusColumns;
constexpr ListField fields[] = {
    QX_FIELD("id", Id, V<ExecutionId>, P | F | L),
    QX_FIELD("name", Name, N<ExecutionName>, F | L),
    QX_FIELD("collection_id", CollectionId, V<CollectionId>, F | O),
    QX_FIELD("function_version_id", FunctionVersionId, V<FunctionVersionId>, F),
    QX_FIELD("triggered_on", TriggeredOn, V<TriggeredOn>, F | O),
    QX_FIELD("trigger_type", TriggerType, V<TriggerType>, F | O),
    QX_FIELD("collection", Collection, V<CollectionName>, F | L | O),
    QX_FIELD("function", Function, V<FunctionName>, F | L | O),
    QX_FIELD("triggered_by", TriggeredBy, V<UserName>, F | L | O),
    QX_FIELD("project", Project, N<ProjectName>, F | L | O),
    QX_FIELD("project_id", ProjectId, V<ProjectId>, F),
    QX_FIELD("started_on", StartedOn, N<AtTime>, F),
    QX_FIELD("ended_on", EndedOn, N<AtTime>, F),
    QX_FIELD("status", Status, V<ExecutionStatus>, F | O),
};
} // namespace execution

namespace worker {
using C = WorkerWithNamesColumns;
constexpr ListField fields[] = {
    QX_FIELD("id", Id, V<WorkerId>, P | F),
    QX_FIELD("project_id", ProjectId, V<ProjectId>, F),
    QX_FIELD("collection_id", CollectionId, V<CollectionId>, F | O),
    QX_FIELD("execution_id", ExecutionId, N<ExecutionId>, F | L | O),
    QX_FIELD("transaction_id", TransactionId, N<TransactionId>, F | L | O),
    QX_FIELD("physical_function_run_id", PhysicalFunctionRunId, N<PhysicalFunctionRunId>, F | O),
    QX_FIELD("function_version_id", FunctionVersionId, V<FunctionVersionId>, F | L | O),
    QX_FIELD("message_status", MessageStatus, V<WorkerMessageStatus>, F | O),
    QX_FIELD("started_on", StartedOn, N<AtTime>, F | O),
    QX_FIELD("ended_on", EndedOn, N<AtTime>, F | O),
    QX_FIELD("status", Status, V<WorkerStatus>, F | O),
    QX_FIELD("logical_function_run_id", LogicalFunctionRunId, N<LogicalFunctionRunId>, F | O),
    QX_FIELD("collection", Collection, V<CollectionName>, F | L | O),
    QX_FIELD("execution", Execution, N<ExecutionName>, F | L),
    QX_FIELD("function", Function, V<FunctionName>, F | L | O),
    QX_FIELD("worker_type", WorkerType, V<WorkerType>, F | O),
    QX_FIELD("function_version_patch_id", FunctionVersionPatchId, N<FunctionVersionId>, F | O),
    QX_FIELD("project", Project, N<ProjectName>, F | L | O),
};
} // namespace worker

namespace project {
using C = ProjectWithNamesColumns;
constexpr ListField fields[] = {
    QX_FIELD("id", Id, V<ProjectId>, P),
    QX_FIELD("name", Name, V<ProjectName>, F | L | O),
    QX_FIELD("description", Description, V<Description>, F | L | O),
    QX_FIELD("base_path", BasePath, V<BasePath>, F | L | O),
};
} // namespace project

namespace collection {
using C = CollectionWithNamesColumns;
constexpr ListField fields[] = {
    QX_FIELD("id", Id, V<CollectionId>, P),
    QX_FIELD("name", Name, V<CollectionName>, F | L | O),
    QX_FIELD("description", Description, V<Description>, F | L | O),
    QX_FIELD("collection_type", CollectionType, V<CollectionType>, F | O),
    QX_FIELD("project", Project, V<ProjectName>, F | L | O),
    QX_FIELD("group", Group, V<GroupName>, F | L | O),
};
} // namespace collection

namespace user {
using C = UserWithNamesColumns;
constexpr ListField fields[] = {
    QX_FIELD("id", Id, V<UserId>, P),
    QX_FIELD("name", Name, V<UserName>, F | L | O),
    QX_FIELD("full_name", FullName, V<FullName>, F | L | O),
    QX_FIELD("email", Email, N<Email>, F | L),
};
} // namespace user

namespace user_role {
using C = UserRoleWithNamesColumns;
constexpr ListField fields[] = {
    QX_FIELD("id", Id, V<UserRoleId>, P),
    QX_FIELD("user", User, V<UserName>, F | L | O),
    QX_FIELD("role", Role, V<RoleName>, F | L | O),
    QX_FIELD("added_by", AddedBy, V<UserName>, F | L | O),
};
} // namespace user_role

namespace group {
using C = GroupWithNamesColumns;
constexpr ListField fields[] = {
    QX_FIELD("id", Id, V<GroupId>, P),
    QX_FIELD("name", Name, V<GroupName>, F | L | O),
    QX_FIELD("description", Description, V<Description>, F | L | O),
};
} // namespace group
} // namespace

// The record's full type path: its family's definitions module and its name.
#define QX_LIST_DEFINITION(variable, family, record_name, space)                                                       \
  const ListDefinition variable {                                                                                      \
    "qx_objects::dxo::" family "::definitions::" record_name, table_ident<space::C>(), ident(space::C::Id),            \
        space::fields                                                                                                  \
  }

QX_LIST_DEFINITION(kelvane_list_definition, "transaction", "KelvaneResponse", kelvane);
QX_LIST_DEFINITION(transaction_list_definition, "transaction", "Transaction", transaction);
QX_LIST_DEFINITION(execution_list_definition, "execution", "Execution", execution);
QX_LIST_DEFINITION(worker_list_definition, "worker", "Worker", worker);
QX_LIST_DEFINITION(project_list_definition, "project", "ProjectRead", project);
QX_LIST_DEFINITION(collection_list_definition, "collection", "CollectionRead", collection);
QX_LIST_DEFINITION(user_list_definition, "user", "UserRead", user);
QX_LIST_DEFINITION(user_role_list_definition, "user_role", "UserRole", user_role);
QX_LIST_DEFINITION(group_list_definition, "group", "Group", group);

// ---------------------------------------------------------------------------------------------
// Catalog entities

namespace {
namespace role {
using C = RoleWithNamesColumns;
constexpr ListField fields[] = {
    QX_FIELD("id", Id, V<RoleId>, P),
    QX_FIELD("name", Name, V<RoleName>, F | L | O),
    QX_FIELD("description", Description, V<Description>, F | L | O),
};
} // namespace role

namespace permission {
using C = PermissionWithNamesColumns;
constexpr ListField fields[] = {
    QX_FIELD("id", Id, V<PermissionId>, P | F),
    QX_FIELD("permission_type", PermissionType, V<PermissionType>, F | O),
    QX_FIELD("role", Role, V<RoleName>, F | L | O),
    QX_FIELD("entity", Entity, N<EntityName>, F | L),
};
} // namespace permission

// The functions listing and the version history share their fields but patch_of.
#define QX_FUNCTION_FIELDS                                                                                             \
  QX_FIELD("id", Id, V<FunctionVersionId>, P), QX_FIELD("name", Name, V<FunctionName>, F | L | O),                     \
      QX_FIELD("description", Description, V<Description>, F | L | O),                                                 \
      QX_FIELD("decorator", Decorator, V<Decorator>, F | O),                                                           \
      QX_FIELD("connector", Connector, N<Connector>, F | L | O),                                                       \
      QX_FIELD("connection", Connection, N<ConnectionKind>, F | L | O),                                                \
      QX_FIELD("defined_on", DefinedOn, V<AtTime>, F | O), QX_FIELD("status", Status, V<FunctionStatus>, F | O),       \
      QX_FIELD("collection", Collection, V<CollectionName>, F | L | O),                                                \
      QX_FIELD("defined_by", DefinedBy, V<UserName>, F | L | O)

namespace function {
using C = FunctionWithNamesColumns;
constexpr ListField fields[] = {QX_FUNCTION_FIELDS};
} // namespace function

namespace function_version {
using C = FunctionVersionWithNamesColumns;
constexpr ListField fields[] = {
    QX_FUNCTION_FIELDS,
    QX_FIELD("patch_of", PatchOf, N<FunctionVersionId>, F | O),
};
} // namespace function_version
#undef QX_FUNCTION_FIELDS

namespace function_patch {
using C = FunctionPatchColumns;
constexpr ListField fields[] = {
    QX_FIELD("id", Id, V<FunctionVersionId>, P),
    QX_FIELD("parent_function_version_id", ParentFunctionVersionId, V<FunctionVersionId>, F | L | O),
    QX_FIELD("function_id", FunctionId, V<FunctionId>, F | L | O),
    QX_FIELD("collection_id", CollectionId, V<CollectionId>, F | L | O),
    QX_FIELD("description", Description, V<Description>, F | L),
    QX_FIELD("defined_on", DefinedOn, V<AtTime>, F | L | O),
    QX_FIELD("defined_by_id", DefinedById, V<UserId>, F | L | O),
    QX_FIELD("status", Status, V<FunctionStatus>, F | O),
};
} // namespace function_patch

namespace table {
using C = TableWithNamesColumns;
constexpr ListField fields[] = {
    QX_FIELD("id", Id, V<TableVersionId>, P),
    QX_FIELD("name", Name, V<TableName>, F | L | O),
    QX_FIELD("collection", Collection, V<CollectionName>, F | L | O),
    QX_FIELD("function", Function, V<FunctionName>, F | L | O),
};
} // namespace table

namespace table_data_version {
using C = TableDataVersionWithNamesColumns;
constexpr ListField fields[] = {
    QX_FIELD("id", Id, V<LogicalTableDataVersionId>, P | F | L),
    QX_FIELD("collection_id", CollectionId, V<CollectionId>, F | O),
    QX_FIELD("table_id", TableId, V<TableId>, F | O),
    QX_FIELD("execution_id", ExecutionId, V<ExecutionId>, F | L | O),
    QX_FIELD("transaction_id", TransactionId, V<TransactionId>, F | L | O),
    QX_FIELD("producer_logical_function_run_id", ProducerLogicalFunctionRunId, N<LogicalFunctionRunId>, F | O),
    QX_FIELD("function_param_pos", FunctionParamPos, N<TableFunctionParamPos>, F | O),
    QX_FIELD("created_at", TriggeredOn, V<TriggeredOn>, F | O),
    QX_FIELD("triggered_by_id", TriggeredById, V<UserId>, F | O),
    QX_FIELD("collection", Collection, V<CollectionName>, F | L | O),
    QX_FIELD("execution", Execution, N<ExecutionName>, F | L),
    QX_FIELD("physical_table_data_version_id", PhysicalTableDataVersionId, N<PhysicalTableDataVersionId>, F | O),
    QX_FIELD("name", Name, N<TableName>, F | L | O),
    QX_FIELD("table_version_id", TableVersionId, N<TableVersionId>, F | O),
    QX_FIELD("function_version_id", FunctionVersionId, N<FunctionVersionId>, F | L | O),
    QX_FIELD("function_version_patch_id", FunctionVersionPatchId, N<FunctionVersionId>, F | O),
    QX_FIELD("data_changed", HasData, V<DataChanged>, F),
    QX_FIELD("schema_data_changed", SchemaChanged, V<SchemaDataChanged>, F),
    QX_FIELD("schema_hash", SchemaHash, N<SchemaHash>, F),
    QX_FIELD("physical_function_run_id", PhysicalFunctionRunId, N<PhysicalFunctionRunId>, F | O),
    QX_FIELD("started_on", StartedOn, N<AtTime>, F | O),
    QX_FIELD("ended_on", EndedOn, N<AtTime>, F | O),
    QX_FIELD("status", Status, N<LogicalFunctionRunStatus>, F | O),
    QX_FIELD("physical_status", PhysicalStatus, N<PhysicalFunctionRunStatus>, F | O),
    QX_FIELD("function", Function, N<FunctionName>, F | L | O),
};
} // namespace table_data_version

namespace function_run {
using C = FunctionRunWithNamesColumns;
constexpr ListField fields[] = {
    QX_FIELD("id", Id, V<LogicalFunctionRunId>, P | F),
    QX_FIELD("project_id", ProjectId, V<ProjectId>, F),
    QX_FIELD("collection_id", CollectionId, V<CollectionId>, F | O),
    QX_FIELD("execution_id", ExecutionId, V<ExecutionId>, F | L | O),
    QX_FIELD("transaction_id", TransactionId, V<TransactionId>, F | L | O),
    QX_FIELD("function_id", FunctionId, V<FunctionId>, F | O),
    QX_FIELD("function_version_id", FunctionVersionId, V<FunctionVersionId>, F | O),
    QX_FIELD("triggered_on", TriggeredOn, V<TriggeredOn>, F | O),
    QX_FIELD("triggered_by_id", TriggeredById, V<UserId>, F | O),
    QX_FIELD("status", Status, V<LogicalFunctionRunStatus>, F | O),
    QX_FIELD("name", Name, V<FunctionName>, F | L | O),
    QX_FIELD("collection", Collection, V<CollectionName>, F | L | O),
    QX_FIELD("execution", Execution, N<ExecutionName>, F | L),
    QX_FIELD("project", Project, N<ProjectName>, F | L | O),
    QX_FIELD("physical_function_run_id", PhysicalFunctionRunId, N<PhysicalFunctionRunId>, F | O),
    QX_FIELD("started_on", StartedOn, N<AtTime>, F | O),
    QX_FIELD("ended_on", EndedOn, N<AtTime>, F | O),
    QX_FIELD("physical_status", PhysicalStatus, N<PhysicalFunctionRunStatus>, F | O),
    QX_FIELD("function_version_patch_id", FunctionVersionPatchId, N<FunctionVersionId>, F | O),
};
} // namespace function_run
} // namespace

QX_LIST_DEFINITION(role_list_definition, "role", "Role", role);
QX_LIST_DEFINITION(permission_list_definition, "permission", "Permission", permission);
QX_LIST_DEFINITION(function_list_definition, "function", "Function", function);
QX_LIST_DEFINITION(function_version_list_definition, "function", "FunctionVersion", function_version);
QX_LIST_DEFINITION(function_patch_list_definition, "function", "FunctionPatchRecord", function_patch);
QX_LIST_DEFINITION(table_list_definition, "table", "Table", table);
QX_LIST_DEFINITION(table_data_version_list_definition, "table", "TableDataVersion", table_data_version);
QX_LIST_DEFINITION(function_run_list_definition, "function_run", "FunctionRun", function_run);

#undef QX_LIST_DEFINITION
#undef QX_FIELD

} // namespace qx::objects
