/*
 * Declares, for each record that can be listed, the field names on offer, the column behind each,
 * its value type and what a request may do with it: page, filter, match by pattern or sort. A
 * namespace per record holds an alias C for its column struct and an array named fields. QX_FIELD
 * finds columns through C, and QX_LIST_DEFINITION joins alias and array with the record's type
 * path, table and id column into one constant. A new listing therefore needs its alias first, then
 * its array, then its definition.
 */
#include "qx/queries/lists/definitions.hpp"

#include "qx/objects/enums.hpp"
#include "qx/objects/lists/cursor_text.hpp"
#include "qx/objects/permission_type.hpp"
#include "qx/objects/types/basic/boolean.hpp"
#include "qx/objects/types/basic/email.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/integer.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/records/access_rows.hpp"
#include "qx/records/rows/collections.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/executions.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/identity.hpp"
#include "qx/records/rows/permissions.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/records/rows/tables.hpp"
#include "qx/records/rows/transactions.hpp"
#include "qx/records/rows/workers.hpp"
#include "qx/schema/columns.hpp"

namespace qx::objects {

namespace {
// Capabilities, as the tables of the listings mark them.
constexpr std::uint8_t P = list_capability::pagination_by;
// The capabilities are bit flags joined with |, so P | F | L on an id lets a request page by it,
// filter on it and match it by pattern, but not sort by it.
constexpr std::uint8_t F = list_capability::filter;
constexpr std::uint8_t L = list_capability::filter_like;
constexpr std::uint8_t O = list_capability::order_by;

// V and N differ only in whether the column may be null, and the choice follows the column and not
// the type: a group name is N in the transaction listing, and V in the collection listing.
template <class T> constexpr ListValueType V = list_value_type<T>;
template <class T> constexpr ListValueType N = optional_list_value_type<T>; // may be null

// The project of a run, a worker, an execution or a transaction: may be null, and its cursor texts read
// as project names do.
Result<std::unique_ptr<TypedSqlValue>> project_cursor(std::string_view text) {
  // A text that does not read as a project name ends the function here with the error, so no
  // cursor value is built from it.
  auto name = QX_TRY(optional_project_name_from_text(text));
  return std::make_unique<detail::ListSqlValue<ProjectName>>(std::move(name), true);
}
// Name, kind and parser are those of N<ProjectName>; only the cursor function is replaced. Filter
// values thus parse as for any optional project name, while the text of a cursor takes the route
// through project_cursor.
constexpr ListValueType OptionalProject{N<ProjectName>.name, true, N<ProjectName>.kind, N<ProjectName>.parse,
                                        &project_cursor};

// C is looked up where the macro is used, so the same line yields a different table's column in
// each namespace. Naming a member that the record lacks fails to compile. The value type is a
// separate argument that the macro does not compare with the member, so a column that becomes
// nullable needs its V changed to N by hand. The cast is there because | on two std::uint8_t
// values gives an int.
#define QX_FIELD(field_name, member, type, caps)                                                                       \
  ListField { field_name, column<C>(&form_record_t<C>::member).name, type, static_cast<std::uint8_t>(caps) }
// A field whose capabilities the API description does not name.
#define QX_UNANNOUNCED_FIELD(field_name, member, type, caps)                                                           \
  ListField { field_name, column<C>(&form_record_t<C>::member).name, type, static_cast<std::uint8_t>(caps), false }
} // namespace

// ---------------------------------------------------------------------------------------------
// Runs, projects and identities

namespace {
namespace kelvane {
using C = TransactionWithStatusColumns;
// These six fields repeat entries of the transaction listing below, with equal types and
// capabilities, and read the same column struct. A change to one of them usually concerns both
// arrays.
constexpr ListField fields[] = {
    QX_FIELD("id", id, V<TransactionId>, P | F | L),
    QX_FIELD("collection_id", collection_id, V<CollectionId>, F),
    QX_FIELD("execution_id", execution_id, V<ExecutionId>, F | L),
    QX_FIELD("triggered_on", triggered_on, V<TriggeredOn>, F | O),
    QX_FIELD("triggered_by_id", triggered_by_id, V<UserId>, F),
    QX_FIELD("status", status, V<TransactionStatus>, F),
};
} // namespace kelvane

namespace transaction {
using C = TransactionWithStatusColumns;
// Ids and names are fields of their own, so a request can filter on project_id exactly or on
// project by pattern. The start and end are N, yet sortable, so a page may end on a row where they
// are null. The names of execution and group, also N, can be filtered but not sorted by.
constexpr ListField fields[] = {
    QX_FIELD("id", id, V<TransactionId>, P | F | L),
    QX_FIELD("collection_id", collection_id, V<CollectionId>, F),
    QX_FIELD("execution_id", execution_id, V<ExecutionId>, F | L),
    QX_FIELD("triggered_on", triggered_on, V<TriggeredOn>, F | O),
    QX_FIELD("triggered_by_id", triggered_by_id, V<UserId>, F),
    QX_FIELD("group_id", group_id, V<GroupId>, F),
    QX_FIELD("project_id", project_id, V<ProjectId>, F),
    QX_FIELD("started_on", started_on, N<AtTime>, F | O),
    QX_FIELD("ended_on", ended_on, N<AtTime>, F | O),
    QX_FIELD("status", status, V<TransactionStatus>, F),
    QX_FIELD("collection", collection, V<CollectionName>, F | L | O),
    QX_FIELD("execution", execution, N<ExecutionName>, F | L),
    QX_FIELD("triggered_by", triggered_by, V<UserName>, F | L | O),
    QX_FIELD("group", group, N<GroupName>, F | L),
    QX_FIELD("project", project, OptionalProject, F | L | O),
};
} // namespace transaction

namespace execution {
using C = ExecutionWithStatusColumns;
// The start and end only filter here, while the transaction listing also sorts by them;
// triggered_on is the time to sort by. The status is the other way round: sortable here, and
// filter only for transactions.
constexpr ListField fields[] = {
    QX_FIELD("id", id, V<ExecutionId>, P | F | L),
    QX_FIELD("name", name, N<ExecutionName>, F | L),
    QX_FIELD("collection_id", collection_id, V<CollectionId>, F | O),
    QX_FIELD("function_version_id", function_version_id, V<FunctionVersionId>, F),
    QX_FIELD("triggered_on", triggered_on, V<TriggeredOn>, F | O),
    QX_FIELD("trigger_type", trigger_type, V<TriggerType>, F | O),
    QX_FIELD("collection", collection, V<CollectionName>, F | L | O),
    QX_FIELD("function", function, V<FunctionName>, F | L | O),
    QX_FIELD("triggered_by", triggered_by, V<UserName>, F | L | O),
    QX_FIELD("project", project, OptionalProject, F | L | O),
    QX_FIELD("project_id", project_id, V<ProjectId>, F),
    QX_FIELD("started_on", started_on, N<AtTime>, F),
    QX_FIELD("ended_on", ended_on, N<AtTime>, F),
    QX_FIELD("status", status, V<ExecutionStatus>, F | O),
};
} // namespace execution

namespace worker {
using C = WorkerWithNamesColumns;
// Execution, transaction and both run ids are N, so a worker without them is still listed.
// function_version_id is V while function_version_patch_id is N: the version is there for each
// worker, the patch only for some.
constexpr ListField fields[] = {
    QX_FIELD("id", id, V<WorkerId>, P | F),
    QX_FIELD("project_id", project_id, V<ProjectId>, F),
    QX_FIELD("collection_id", collection_id, V<CollectionId>, F | O),
    QX_FIELD("execution_id", execution_id, N<ExecutionId>, F | L | O),
    QX_FIELD("transaction_id", transaction_id, N<TransactionId>, F | L | O),
    QX_FIELD("physical_function_run_id", physical_function_run_id, N<PhysicalFunctionRunId>, F | O),
    QX_FIELD("function_version_id", function_version_id, V<FunctionVersionId>, F | L | O),
    QX_FIELD("message_status", message_status, V<WorkerMessageStatus>, F | O),
    QX_FIELD("started_on", started_on, N<AtTime>, F | O),
    QX_FIELD("ended_on", ended_on, N<AtTime>, F | O),
    QX_FIELD("status", status, V<WorkerStatus>, F | O),
    QX_FIELD("logical_function_run_id", logical_function_run_id, N<LogicalFunctionRunId>, F | O),
    QX_FIELD("collection", collection, V<CollectionName>, F | L | O),
    QX_FIELD("execution", execution, N<ExecutionName>, F | L),
    QX_FIELD("function", function, V<FunctionName>, F | L | O),
    QX_FIELD("worker_type", worker_type, V<WorkerType>, F | O),
    QX_FIELD("function_version_patch_id", function_version_patch_id, N<FunctionVersionId>, F | O),
    QX_FIELD("project", project, OptionalProject, F | L | O),
};
} // namespace worker

namespace project {
using C = ProjectWithNamesColumns;
// The id serves paging alone, so a request that filters on it is outside what this listing
// declares; the name is the field to look a project up by.
constexpr ListField fields[] = {
    QX_FIELD("id", id, V<ProjectId>, P),
    QX_FIELD("name", name, V<ProjectName>, F | L | O),
    QX_FIELD("description", description, V<Description>, F | L | O),
    QX_FIELD("base_path", base_path, V<BasePath>, F | L | O),
};
} // namespace project

namespace collection {
using C = CollectionWithNamesColumns;
// The project is a plain V<ProjectName> here, not OptionalProject as in the run listings, because
// a collection's project is not expected to be null and its cursor needs no special reading.
constexpr ListField fields[] = {
    QX_FIELD("id", id, V<CollectionId>, P),
    QX_FIELD("name", name, V<CollectionName>, F | L | O),
    QX_FIELD("description", description, V<Description>, F | L | O),
    QX_FIELD("collection_type", collection_type, V<CollectionType>, F | O),
    QX_FIELD("project", project, V<ProjectName>, F | L | O),
    QX_FIELD("group", group, V<GroupName>, F | L | O),
};
} // namespace collection

namespace user {
using C = UserWithNamesColumns;
// The email is the one field here that may be null. It can be filtered and matched by pattern but
// not sorted by, so paging in sorted order does not meet its nulls.
constexpr ListField fields[] = {
    QX_FIELD("id", id, V<UserId>, P),
    QX_FIELD("name", name, V<UserName>, F | L | O),
    QX_FIELD("full_name", full_name, V<FullName>, F | L | O),
    QX_FIELD("email", email, N<Email>, F | L),
};
} // namespace user

namespace user_role {
using C = UserRoleWithNamesColumns;
// User, role and added_by are matched by name; the ids behind them are not offered. Both user and
// added_by are of type UserName but read different columns.
constexpr ListField fields[] = {
    QX_FIELD("id", id, V<UserRoleId>, P),
    QX_FIELD("user", user, V<UserName>, F | L | O),
    QX_FIELD("role", role, V<RoleName>, F | L | O),
    QX_FIELD("added_by", added_by, V<UserName>, F | L | O),
};
} // namespace user_role

namespace group {
using C = GroupWithNamesColumns;
// Apart from the id, a group offers the same capabilities on name and description as a role does
// further down.
constexpr ListField fields[] = {
    QX_FIELD("id", id, V<GroupId>, P),
    QX_FIELD("name", name, V<GroupName>, F | L | O),
    QX_FIELD("description", description, V<Description>, F | L | O),
};
} // namespace group
} // namespace

// The record's full type path: its family's definitions module and its name.
#define QX_LIST_DEFINITION(variable, family, record_name, space)                                                       \
  const ListDefinition variable {                                                                                      \
    "qx_objects::dxo::" family "::definitions::" record_name, table_ident<space::C>(),                                 \
        column<space::C>(&form_record_t<space::C>::id).name, space::fields                                             \
  }

// The definitions stand outside the unnamed namespace, as inside it they could not be reached from
// other source files. A const at namespace scope is also internal by default, so a new one needs
// an extern declaration too. The family and record name are pasted into the path as adjacent
// literals: this one becomes qx_objects::dxo::transaction::definitions::KelvaneResponse.
QX_LIST_DEFINITION(kelvane_list_definition, "transaction", "KelvaneResponse", kelvane);
// Shares C with the definition above, hence the same table and id column; only the type path and
// the array of fields differ.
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
// The id takes part in paging only; filters, patterns and sorting work on the name and the
// description.
constexpr ListField fields[] = {
    QX_FIELD("id", id, V<RoleId>, P),
    QX_FIELD("name", name, V<RoleName>, F | L | O),
    QX_FIELD("description", description, V<Description>, F | L | O),
};
} // namespace role

namespace permission {
using C = PermissionWithNamesColumns;
// The entity is N, so a permission that names none is still listed; it can be filtered but not
// sorted by. Unlike the role listing, the id can also be filtered on.
constexpr ListField fields[] = {
    QX_FIELD("id", id, V<PermissionId>, P | F),
    QX_FIELD("permission_type", permission_type, V<PermissionType>, F | O),
    QX_FIELD("role", role, V<RoleName>, F | L | O),
    QX_FIELD("entity", entity, N<EntityName>, F | L),
};
} // namespace permission

// The functions listing and the version history share their fields but patch_of.
#define QX_FUNCTION_FIELDS                                                                                             \
  QX_FIELD("id", id, V<FunctionVersionId>, P), QX_FIELD("name", name, V<FunctionName>, F | L | O),                     \
      QX_FIELD("description", description, V<Description>, F | L | O),                                                 \
      QX_FIELD("decorator", decorator, V<Decorator>, F | O),                                                           \
      QX_FIELD("connector", connector, N<Connector>, F | L | O),                                                       \
      QX_FIELD("connection", connection, N<ConnectionKind>, F | L | O),                                                \
      QX_FIELD("defined_on", defined_on, V<AtTime>, F | O), QX_FIELD("status", status, V<FunctionStatus>, F | O),      \
      QX_FIELD("collection", collection, V<CollectionName>, F | L | O),                                                \
      QX_FIELD("defined_by", defined_by, V<UserName>, F | L | O)

namespace function {
using C = FunctionWithNamesColumns;
// The shared macro ends without a comma, so it can fill the braces alone here and be followed by a
// further field below. It resolves its ten members through the C of the namespace it stands in, so
// both records must have all of them, and a field added to the macro appears in both listings.
constexpr ListField fields[] = {QX_FUNCTION_FIELDS};
} // namespace function

namespace function_version {
using C = FunctionVersionWithNamesColumns;
// patch_of is N, since a version that patches no other has nothing to put there. It has the type
// of the id, as it refers to another function version.
constexpr ListField fields[] = {
    QX_FUNCTION_FIELDS,
    QX_FIELD("patch_of", patch_of, N<FunctionVersionId>, F | O),
};
} // namespace function_version
#undef QX_FUNCTION_FIELDS

namespace function_patch {
using C = FunctionPatchColumns;
// Parent, function, collection and author are given as ids, not as names as in the two listings
// above. Pattern matching is allowed on those ids and on defined_on, which the function listings
// only filter and sort.
constexpr ListField fields[] = {
    QX_FIELD("id", id, V<FunctionVersionId>, P),
    QX_FIELD("parent_function_version_id", parent_function_version_id, V<FunctionVersionId>, F | L | O),
    QX_FIELD("function_id", function_id, V<FunctionId>, F | L | O),
    QX_FIELD("collection_id", collection_id, V<CollectionId>, F | L | O),
    QX_FIELD("description", description, V<Description>, F | L),
    QX_FIELD("defined_on", defined_on, V<AtTime>, F | L | O),
    QX_FIELD("defined_by_id", defined_by_id, V<UserId>, F | L | O),
    QX_FIELD("status", status, V<FunctionStatus>, F | O),
};
} // namespace function_patch

namespace table {
using C = TableWithNamesColumns;
// The id is a TableVersionId, not a TableId, so a row stands for one version of a table. The
// function is V here, while the data version listing below has to allow for a null one.
constexpr ListField fields[] = {
    QX_FIELD("id", id, V<TableVersionId>, P),
    QX_FIELD("name", name, V<TableName>, F | L | O),
    QX_FIELD("collection", collection, V<CollectionName>, F | L | O),
    QX_FIELD("function", function, V<FunctionName>, F | L | O),
};
} // namespace table

namespace table_data_version {
using C = TableDataVersionWithNamesColumns;
// Some field names differ from the member they read: created_at reads triggered_on, data_changed
// reads has_data and schema_data_changed reads schema_changed. Renaming a member leaves the
// offered name alone, while renaming the field changes what requests must send. The physical ids,
// times and statuses are N, so a data version without a physical run is still listed. The
// unannounced fields keep their filter and sort flags and differ only in the last argument of
// ListField.
constexpr ListField fields[] = {
    QX_FIELD("id", id, V<LogicalTableDataVersionId>, P | F | L),
    QX_FIELD("collection_id", collection_id, V<CollectionId>, F | O),
    QX_FIELD("table_id", table_id, V<TableId>, F | O),
    QX_FIELD("execution_id", execution_id, V<ExecutionId>, F | L | O),
    QX_FIELD("transaction_id", transaction_id, V<TransactionId>, F | L | O),
    QX_FIELD("producer_logical_function_run_id", producer_logical_function_run_id, N<LogicalFunctionRunId>, F | O),
    QX_UNANNOUNCED_FIELD("function_param_pos", function_param_pos, N<TableFunctionParamPos>, F | O),
    QX_UNANNOUNCED_FIELD("created_at", triggered_on, V<TriggeredOn>, F | O),
    QX_UNANNOUNCED_FIELD("triggered_by_id", triggered_by_id, V<UserId>, F | O),
    QX_FIELD("collection", collection, V<CollectionName>, F | L | O),
    QX_FIELD("execution", execution, N<ExecutionName>, F | L),
    QX_FIELD("physical_table_data_version_id", physical_table_data_version_id, N<PhysicalTableDataVersionId>, F | O),
    QX_FIELD("name", name, N<TableName>, F | L | O),
    QX_FIELD("table_version_id", table_version_id, N<TableVersionId>, F | O),
    QX_FIELD("function_version_id", function_version_id, N<FunctionVersionId>, F | L | O),
    QX_FIELD("function_version_patch_id", function_version_patch_id, N<FunctionVersionId>, F | O),
    QX_FIELD("data_changed", has_data, V<DataChanged>, F),
    QX_FIELD("schema_data_changed", schema_changed, V<SchemaDataChanged>, F),
    QX_FIELD("schema_hash", schema_hash, N<SchemaHash>, F),
    QX_FIELD("physical_function_run_id", physical_function_run_id, N<PhysicalFunctionRunId>, F | O),
    QX_FIELD("started_on", started_on, N<AtTime>, F | O),
    QX_FIELD("ended_on", ended_on, N<AtTime>, F | O),
    QX_FIELD("status", status, N<LogicalFunctionRunStatus>, F | O),
    QX_FIELD("physical_status", physical_status, N<PhysicalFunctionRunStatus>, F | O),
    QX_FIELD("function", function, N<FunctionName>, F | L | O),
};
} // namespace table_data_version

namespace function_run {
using C = FunctionRunWithNamesColumns;
// The logical status is V and the physical one N: a run has its logical state from the start, and
// physical_function_run_id, physical_status and the times may be null beside it. Both statuses can
// be filtered and sorted by separately. The project uses OptionalProject, so its cursor texts go
// through project_cursor.
constexpr ListField fields[] = {
    QX_FIELD("id", id, V<LogicalFunctionRunId>, P | F),
    QX_FIELD("project_id", project_id, V<ProjectId>, F),
    QX_FIELD("collection_id", collection_id, V<CollectionId>, F | O),
    QX_FIELD("execution_id", execution_id, V<ExecutionId>, F | L | O),
    QX_FIELD("transaction_id", transaction_id, V<TransactionId>, F | L | O),
    QX_FIELD("function_id", function_id, V<FunctionId>, F | O),
    QX_FIELD("function_version_id", function_version_id, V<FunctionVersionId>, F | O),
    QX_FIELD("triggered_on", triggered_on, V<TriggeredOn>, F | O),
    QX_FIELD("triggered_by_id", triggered_by_id, V<UserId>, F | O),
    QX_FIELD("status", status, V<LogicalFunctionRunStatus>, F | O),
    QX_FIELD("name", name, V<FunctionName>, F | L | O),
    QX_FIELD("collection", collection, V<CollectionName>, F | L | O),
    QX_FIELD("execution", execution, N<ExecutionName>, F | L),
    QX_FIELD("project", project, OptionalProject, F | L | O),
    QX_FIELD("physical_function_run_id", physical_function_run_id, N<PhysicalFunctionRunId>, F | O),
    QX_FIELD("started_on", started_on, N<AtTime>, F | O),
    QX_FIELD("ended_on", ended_on, N<AtTime>, F | O),
    QX_FIELD("physical_status", physical_status, N<PhysicalFunctionRunStatus>, F | O),
    QX_FIELD("function_version_patch_id", function_version_patch_id, N<FunctionVersionId>, F | O),
};
} // namespace function_run
} // namespace

// The unnamed namespace reopened above is the same one as before, so these names share a scope
// with the first group and a record's namespace name must not be used twice for different records.
QX_LIST_DEFINITION(role_list_definition, "role", "Role", role);
QX_LIST_DEFINITION(permission_list_definition, "permission", "Permission", permission);
// The family and the space are separate arguments: this and the next two definitions share the
// function family, but each has its own namespace, and so its own table and fields.
QX_LIST_DEFINITION(function_list_definition, "function", "Function", function);
QX_LIST_DEFINITION(function_version_list_definition, "function", "FunctionVersion", function_version);
QX_LIST_DEFINITION(function_patch_list_definition, "function", "FunctionPatchRecord", function_patch);
QX_LIST_DEFINITION(table_list_definition, "table", "Table", table);
// The table family likewise holds two records, and this one pages by the id of a logical data
// version, not by that of a table version.
QX_LIST_DEFINITION(table_data_version_list_definition, "table", "TableDataVersion", table_data_version);
QX_LIST_DEFINITION(function_run_list_definition, "function_run", "FunctionRun", function_run);

#undef QX_LIST_DEFINITION
#undef QX_FIELD
#undef QX_UNANNOUNCED_FIELD

} // namespace qx::objects
