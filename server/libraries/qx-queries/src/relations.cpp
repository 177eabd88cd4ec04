// The catalog relations and the lookups, histories and walks built on them. Defined here, once:
// each definition checks at compile time that its record's fields are the relation's columns, a check
// too costly to repeat in every file that names a relation. Being constant, they are initialised
// before any code runs.

#include "qx/queries/lookups.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/queries/versions.hpp"
#include "qx/queries/walks.hpp"

namespace qx::queries {

// Each record type used by a relation below has one explicit instantiation here. The count follows
// record types, not relations: TableDB serves both tables and tables_current but appears once,
// since C++ allows a single explicit instantiation definition per type in a program. A relation
// over a new record type needs its own line.
template struct Relation<records::TableDB>;
template struct Relation<records::TableDBWithNames>;
template struct Relation<records::FunctionDB>;
template struct Relation<records::FunctionDBWithNames>;
template struct Relation<records::DependencyDB>;
template struct Relation<records::DependencyDBWithNames>;
template struct Relation<records::TriggerDB>;
template struct Relation<records::TriggerDBWithNames>;
template struct Relation<records::LogicalFunctionRunInputDB>;
template struct Relation<records::LogicalFunctionRunDB>;
template struct Relation<records::PhysicalFunctionRunDB>;
template struct Relation<records::TransactionDB>;
template struct Relation<records::PermissionDB>;
template struct Relation<records::RoleDB>;
template struct Relation<records::UserDB>;
template struct Relation<records::UserRoleDB>;
template struct Relation<records::SessionDB>;
template struct Relation<records::GroupDB>;
template struct Relation<records::ActiveProjectDB>;
template struct Relation<records::ActiveProjectDBWithNames>;
template struct Relation<records::ActiveCollectionDB>;
template struct Relation<records::ActiveCollectionDBWithNames>;
template struct Relation<records::BundleDB>;
template struct Relation<records::FunctionPatchDB>;
template struct Relation<records::LogicalTableDataVersionDB>;
template struct Relation<records::LogicalTableDataVersionPointerDB>;
template struct Relation<records::LogicalFunctionRunPointerDB>;

namespace relations {
// Called without an argument, relation() takes the name that goes with the column type; called
// with a string, it uses that name instead. A constexpr variable at namespace scope has internal
// linkage unless it was already declared extern, so a new relation also needs such a declaration
// in an included header before other files can use it.
constexpr Relation<records::TableDB> tables = relation<records::TableDB, objects::TableColumns>();
// Shares record and columns with tables, so both must offer the same columns. The two have the
// same C++ type, and the compiler will not notice if one is used in place of the other.
constexpr Relation<records::TableDB> tables_current =
    relation<records::TableDB, objects::TableColumns>("tables_current");
constexpr Relation<records::TableDBWithNames> tables_with_names =
    relation<records::TableDBWithNames, objects::TableWithNamesColumns>();
// The name has a double underscore before with_names and a single one before current. It is only
// text to the compiler, so a misspelling shows up when a query runs, not when this is built.
constexpr Relation<records::TableDBWithNames> tables_current_with_names =
    relation<records::TableDBWithNames, objects::TableWithNamesColumns>("tables_current__with_names");
constexpr Relation<records::FunctionDB> functions = relation<records::FunctionDB, objects::FunctionColumns>();
constexpr Relation<records::FunctionDB> functions_current =
    relation<records::FunctionDB, objects::FunctionColumns>("functions_current");
constexpr Relation<records::FunctionDBWithNames> functions_with_names =
    relation<records::FunctionDBWithNames, objects::FunctionWithNamesColumns>();
constexpr Relation<records::FunctionDBWithNames> functions_current_with_names =
    relation<records::FunctionDBWithNames, objects::FunctionWithNamesColumns>("functions_current__with_names");
// The plain current form of dependencies, and that of triggers, is defined in
// projects_statements.cpp beside the queries that read it.
constexpr Relation<records::DependencyDB> dependencies = relation<records::DependencyDB, objects::DependencyColumns>();
constexpr Relation<records::DependencyDBWithNames> dependencies_with_names =
    relation<records::DependencyDBWithNames, objects::DependencyWithNamesColumns>();
constexpr Relation<records::DependencyDBWithNames> dependencies_current_with_names =
    relation<records::DependencyDBWithNames, objects::DependencyWithNamesColumns>("dependencies_current__with_names");
constexpr Relation<records::TriggerDB> triggers = relation<records::TriggerDB, objects::TriggerColumns>();
constexpr Relation<records::TriggerDBWithNames> triggers_with_names =
    relation<records::TriggerDBWithNames, objects::TriggerWithNamesColumns>();
constexpr Relation<records::TriggerDBWithNames> triggers_current_with_names =
    relation<records::TriggerDBWithNames, objects::TriggerWithNamesColumns>("triggers_current__with_names");
constexpr Relation<records::LogicalFunctionRunInputDB> logical_function_run_inputs =
    relation<records::LogicalFunctionRunInputDB, objects::LogicalFunctionRunInputColumns>();
constexpr Relation<records::LogicalFunctionRunDB> logical_function_runs =
    relation<records::LogicalFunctionRunDB, objects::LogicalFunctionRunColumns>();
constexpr Relation<records::PhysicalFunctionRunDB> physical_function_runs =
    relation<records::PhysicalFunctionRunDB, objects::PhysicalFunctionRunColumns>();
constexpr Relation<records::TransactionDB> transactions =
    relation<records::TransactionDB, objects::TransactionColumns>();
constexpr Relation<records::PermissionDB> permissions = relation<records::PermissionDB, objects::PermissionColumns>();
constexpr Relation<records::RoleDB> roles = relation<records::RoleDB, objects::RoleColumns>();
constexpr Relation<records::UserDB> users = relation<records::UserDB, objects::UserColumns>();
constexpr Relation<records::UserRoleDB> users_roles = relation<records::UserRoleDB, objects::UserRoleColumns>();
constexpr Relation<records::SessionDB> sessions = relation<records::SessionDB, objects::SessionColumns>();
constexpr Relation<records::GroupDB> groups = relation<records::GroupDB, objects::GroupColumns>();
// The project queries add no status test of their own when they read this relation, so its
// contents alone decide what counts as an active project.
constexpr Relation<records::ActiveProjectDB> projects_active =
    relation<records::ActiveProjectDB, objects::ProjectActiveColumns>();
constexpr Relation<records::ActiveProjectDBWithNames> projects_with_names =
    relation<records::ActiveProjectDBWithNames, objects::ProjectWithNamesColumns>();
// The same holds for collections: lookups by name or by project trust this relation to leave out
// retired ones.
constexpr Relation<records::ActiveCollectionDB> collections_active =
    relation<records::ActiveCollectionDB, objects::CollectionActiveColumns>();
constexpr Relation<records::ActiveCollectionDBWithNames> collections_with_names =
    relation<records::ActiveCollectionDBWithNames, objects::CollectionWithNamesColumns>();
constexpr Relation<records::BundleDB> bundles = relation<records::BundleDB, objects::BundleColumns>();
constexpr Relation<records::FunctionPatchDB> function_patches =
    relation<records::FunctionPatchDB, objects::FunctionPatchColumns>();
constexpr Relation<records::LogicalTableDataVersionDB> logical_table_data_versions_active =
    relation<records::LogicalTableDataVersionDB, objects::LogicalTableDataVersionActiveColumns>();
// This relation and the run pointers after it are the source of the two ascending histories
// further down.
constexpr Relation<records::LogicalTableDataVersionPointerDB> logical_table_data_version_pointers =
    relation<records::LogicalTableDataVersionPointerDB, objects::LogicalTableDataVersionPointerColumns>();
constexpr Relation<records::LogicalFunctionRunPointerDB> logical_function_run_pointers =
    relation<records::LogicalFunctionRunPointerDB, objects::LogicalFunctionRunPointerColumns>();
} // namespace relations

namespace live {
// These objects, like the versioned, history and walk ones below, are constant expressions built
// from the relations above. A relation therefore has to be defined earlier in the file than
// anything that takes it.
constexpr Live<records::TransactionDB> transactions{relations::transactions};
constexpr Live<records::PermissionDB> permissions{relations::permissions};
constexpr Live<records::RoleDB> roles{relations::roles};
constexpr Live<records::UserDB> users{relations::users};
constexpr Live<records::GroupDB> groups{relations::groups};
constexpr Live<records::ActiveProjectDB> projects_active{relations::projects_active};
// The two kinds of function run name triggered_on explicitly, while the six entries above leave
// that argument at its default.
constexpr Live<records::LogicalFunctionRunDB> logical_function_runs{relations::logical_function_runs, "triggered_on"};
constexpr Live<records::PhysicalFunctionRunDB> physical_function_runs{relations::physical_function_runs,
                                                                      "triggered_on"};
} // namespace live

namespace versioned {
// The current relation comes first and the one with all versions second. Both have the same type,
// so swapping them would compile and quietly change which rows count as current. The two strings
// are column names and must exist in both relations.
constexpr Versioned<records::TableDB> tables{relations::tables_current, relations::tables, "table_id", "id"};
// The last column depends on the form: the plain tables use id, while the form with names uses
// function_param_pos.
constexpr Versioned<records::TableDBWithNames> tables_with_names{
    relations::tables_current_with_names, relations::tables_with_names, "table_id", "function_param_pos"};
constexpr Versioned<records::FunctionDBWithNames> functions_with_names{
    relations::functions_current_with_names, relations::functions_with_names, "function_id", "id"};
// Uses dep_pos as its last column, the same one the dependency walks below name.
constexpr Versioned<records::DependencyDBWithNames> dependencies_with_names{
    relations::dependencies_current_with_names, relations::dependencies_with_names, "dependency_id", "dep_pos"};
} // namespace versioned

namespace history {
// Patches are listed with the latest defined_on first. The column is passed twice because the two
// parameters are separate, though each history here gives both the same column; check both when
// changing one.
constexpr KeyedHistory<records::FunctionPatchDB> function_patches{
    relations::function_patches, "parent_function_version_id", "defined_on", "defined_on", Direction::Desc};
// Runs the other way from the patches: entries set at 10:00 and 10:05 come back in that order,
// oldest first.
constexpr KeyedHistory<records::LogicalTableDataVersionPointerDB> logical_table_data_version_pointers{
    relations::logical_table_data_version_pointers, "logical_table_data_version_id", "set_on", "set_on",
    Direction::Asc};
// Mirrors the history above, keyed by the run instead of the data version, with the same set_on
// order.
constexpr KeyedHistory<records::LogicalFunctionRunPointerDB> logical_function_run_pointers{
    relations::logical_function_run_pointers, "logical_function_run_id", "set_on", "set_on", Direction::Asc};
} // namespace history

namespace walks {
// Leads from tables to the dependencies joined to them. The braces repeat as text the names of the
// two relations passed just before, so renaming a relation means editing both places. The column
// list is taken from the relation itself, which keeps the rows read in line with
// DependencyDBWithNames. Both sides are the full relations, not the current ones.
constexpr Walk<records::TableDB, records::DependencyDBWithNames> tables_by_dependencies{
    relations::tables,
    relations::dependencies_with_names,
    {"tables", "table_id", "dependencies__with_names", "table_function_id", "dependency_id", "dep_pos",
     relations::dependencies_with_names.columns}};
// Only the starting side differs from the walk above: functions and function_id replace tables and
// table_id. The dependency side must stay identical for the two walks to return the same kind of
// row.
constexpr Walk<records::FunctionDB, records::DependencyDBWithNames> functions_by_dependencies{
    relations::functions,
    relations::dependencies_with_names,
    {"functions", "function_id", "dependencies__with_names", "table_function_id", "dependency_id", "dep_pos",
     relations::dependencies_with_names.columns}};
// On the trigger side the link is trigger_by_function_id, in place of the table_function_id used
// for dependencies, and the last column is id because dep_pos belongs to dependencies.
constexpr Walk<records::TableDB, records::TriggerDBWithNames> tables_by_triggers{
    relations::tables,
    relations::triggers_with_names,
    {"tables", "table_id", "triggers__with_names", "trigger_by_function_id", "trigger_id", "id",
     relations::triggers_with_names.columns}};
// Pairs with tables_by_triggers as the two dependency walks pair with each other, so a change to
// the trigger columns belongs in both.
constexpr Walk<records::FunctionDB, records::TriggerDBWithNames> functions_by_triggers{
    relations::functions,
    relations::triggers_with_names,
    {"functions", "function_id", "triggers__with_names", "trigger_by_function_id", "trigger_id", "id",
     relations::triggers_with_names.columns}};
} // namespace walks

} // namespace qx::queries
