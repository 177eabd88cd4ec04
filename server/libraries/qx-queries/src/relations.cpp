// The catalog relations and the lookups, histories and walks built on them. Defined here, once:
// each definition checks at compile time that its record's fields are the relation's columns, a check
// too costly to repeat in every file that names a relation. Being constant, they are initialised
// before any code runs.

#include "qx/queries/lookups.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/queries/versions.hpp"
#include "qx/queries/walks.hpp"

namespace qx::queries {

template struct Relation<objects::dxo::TableDB>;
template struct Relation<objects::dxo::TableDBWithNames>;
template struct Relation<objects::dxo::FunctionDB>;
template struct Relation<objects::dxo::FunctionDBWithNames>;
template struct Relation<objects::dxo::DependencyDB>;
template struct Relation<objects::dxo::DependencyDBWithNames>;
template struct Relation<objects::dxo::TriggerDB>;
template struct Relation<objects::dxo::TriggerDBWithNames>;
template struct Relation<objects::dxo::LogicalFunctionRunInputDB>;
template struct Relation<objects::dxo::LogicalFunctionRunDB>;
template struct Relation<objects::dxo::PhysicalFunctionRunDB>;
template struct Relation<objects::dxo::TransactionDB>;
template struct Relation<objects::dxo::PermissionDB>;
template struct Relation<objects::dxo::RoleDB>;
template struct Relation<objects::dxo::UserDB>;
template struct Relation<objects::dxo::UserRoleDB>;
template struct Relation<objects::dxo::SessionDB>;
template struct Relation<objects::dxo::GroupDB>;
template struct Relation<objects::dxo::ActiveProjectDB>;
template struct Relation<objects::dxo::ActiveCollectionDB>;
template struct Relation<objects::dxo::ActiveCollectionDBWithNames>;
template struct Relation<objects::dxo::BundleDB>;
template struct Relation<objects::dxo::FunctionPatchDB>;
template struct Relation<objects::dxo::LogicalTableDataVersionDB>;
template struct Relation<objects::dxo::LogicalTableDataVersionPointerDB>;
template struct Relation<objects::dxo::LogicalFunctionRunPointerDB>;

namespace relations {
constexpr Relation<dxo::TableDB> tables = relation<dxo::TableDB, objects::TableColumns>();
constexpr Relation<dxo::TableDB> tables_current = relation<dxo::TableDB, objects::TableColumns>("tables_current");
constexpr Relation<dxo::TableDBWithNames> tables_with_names =
    relation<dxo::TableDBWithNames, objects::TableWithNamesColumns>();
constexpr Relation<dxo::TableDBWithNames> tables_current_with_names =
    relation<dxo::TableDBWithNames, objects::TableWithNamesColumns>("tables_current__with_names");
constexpr Relation<dxo::FunctionDB> functions = relation<dxo::FunctionDB, objects::FunctionColumns>();
constexpr Relation<dxo::FunctionDB> functions_current =
    relation<dxo::FunctionDB, objects::FunctionColumns>("functions_current");
constexpr Relation<dxo::FunctionDBWithNames> functions_with_names =
    relation<dxo::FunctionDBWithNames, objects::FunctionWithNamesColumns>();
constexpr Relation<dxo::FunctionDBWithNames> functions_current_with_names =
    relation<dxo::FunctionDBWithNames, objects::FunctionWithNamesColumns>("functions_current__with_names");
constexpr Relation<dxo::DependencyDB> dependencies = relation<dxo::DependencyDB, objects::DependencyColumns>();
constexpr Relation<dxo::DependencyDBWithNames> dependencies_with_names =
    relation<dxo::DependencyDBWithNames, objects::DependencyWithNamesColumns>();
constexpr Relation<dxo::DependencyDBWithNames> dependencies_current_with_names =
    relation<dxo::DependencyDBWithNames, objects::DependencyWithNamesColumns>("dependencies_current__with_names");
constexpr Relation<dxo::TriggerDB> triggers = relation<dxo::TriggerDB, objects::TriggerColumns>();
constexpr Relation<dxo::TriggerDBWithNames> triggers_with_names =
    relation<dxo::TriggerDBWithNames, objects::TriggerWithNamesColumns>();
constexpr Relation<dxo::TriggerDBWithNames> triggers_current_with_names =
    relation<dxo::TriggerDBWithNames, objects::TriggerWithNamesColumns>("triggers_current__with_names");
constexpr Relation<dxo::LogicalFunctionRunInputDB> logical_function_run_inputs =
    relation<dxo::LogicalFunctionRunInputDB, objects::LogicalFunctionRunInputColumns>();
constexpr Relation<dxo::LogicalFunctionRunDB> logical_function_runs =
    relation<dxo::LogicalFunctionRunDB, objects::LogicalFunctionRunColumns>();
constexpr Relation<dxo::PhysicalFunctionRunDB> physical_function_runs =
    relation<dxo::PhysicalFunctionRunDB, objects::PhysicalFunctionRunColumns>();
constexpr Relation<dxo::TransactionDB> transactions = relation<dxo::TransactionDB, objects::TransactionColumns>();
constexpr Relation<dxo::PermissionDB> permissions = relation<dxo::PermissionDB, objects::PermissionColumns>();
constexpr Relation<dxo::RoleDB> roles = relation<dxo::RoleDB, objects::RoleColumns>();
constexpr Relation<dxo::UserDB> users = relation<dxo::UserDB, objects::UserColumns>();
constexpr Relation<dxo::UserRoleDB> users_roles = relation<dxo::UserRoleDB, objects::UserRoleColumns>();
constexpr Relation<dxo::SessionDB> sessions = relation<dxo::SessionDB, objects::SessionColumns>();
constexpr Relation<dxo::GroupDB> groups = relation<dxo::GroupDB, objects::GroupColumns>();
constexpr Relation<dxo::ActiveProjectDB> projects_active =
    relation<dxo::ActiveProjectDB, objects::ProjectActiveColumns>();
constexpr Relation<dxo::ActiveCollectionDB> collections_active =
    relation<dxo::ActiveCollectionDB, objects::CollectionActiveColumns>();
constexpr Relation<dxo::ActiveCollectionDBWithNames> collections_with_names =
    relation<dxo::ActiveCollectionDBWithNames, objects::CollectionWithNamesColumns>();
constexpr Relation<dxo::BundleDB> bundles = relation<dxo::BundleDB, objects::BundleColumns>();
constexpr Relation<dxo::FunctionPatchDB> function_patches =
    relation<dxo::FunctionPatchDB, objects::FunctionPatchColumns>();
constexpr Relation<dxo::LogicalTableDataVersionDB> logical_table_data_versions_active =
    relation<dxo::LogicalTableDataVersionDB, objects::LogicalTableDataVersionActiveColumns>();
constexpr Relation<dxo::LogicalTableDataVersionPointerDB> logical_table_data_version_pointers =
    relation<dxo::LogicalTableDataVersionPointerDB, objects::LogicalTableDataVersionPointerColumns>();
constexpr Relation<dxo::LogicalFunctionRunPointerDB> logical_function_run_pointers =
    relation<dxo::LogicalFunctionRunPointerDB, objects::LogicalFunctionRunPointerColumns>();
} // namespace relations

namespace live {
constexpr Live<objects::dxo::LogicalFunctionRunInputDB> logical_function_run_inputs{
    relations::logical_function_run_inputs};
constexpr Live<objects::dxo::TransactionDB> transactions{relations::transactions};
constexpr Live<objects::dxo::PermissionDB> permissions{relations::permissions};
constexpr Live<objects::dxo::RoleDB> roles{relations::roles};
constexpr Live<objects::dxo::UserDB> users{relations::users};
constexpr Live<objects::dxo::GroupDB> groups{relations::groups};
constexpr Live<objects::dxo::ActiveProjectDB> projects_active{relations::projects_active};
constexpr Live<objects::dxo::LogicalFunctionRunDB> logical_function_runs{relations::logical_function_runs,
                                                                         "triggered_on"};
constexpr Live<objects::dxo::PhysicalFunctionRunDB> physical_function_runs{relations::physical_function_runs,
                                                                           "triggered_on"};
} // namespace live

namespace versioned {
constexpr Versioned<objects::dxo::TableDB> tables{relations::tables_current, relations::tables, "table_id", "id"};
constexpr Versioned<objects::dxo::TableDBWithNames> tables_with_names{
    relations::tables_current_with_names, relations::tables_with_names, "table_id", "function_param_pos"};
constexpr Versioned<objects::dxo::FunctionDBWithNames> functions_with_names{
    relations::functions_current_with_names, relations::functions_with_names, "function_id", "id"};
constexpr Versioned<objects::dxo::DependencyDBWithNames> dependencies_with_names{
    relations::dependencies_current_with_names, relations::dependencies_with_names, "dependency_id", "dep_pos"};
} // namespace versioned

namespace history {
constexpr KeyedHistory<objects::dxo::FunctionPatchDB> function_patches{
    relations::function_patches, "parent_function_version_id", "defined_on", "defined_on", Direction::Desc};
constexpr KeyedHistory<objects::dxo::LogicalTableDataVersionPointerDB> logical_table_data_version_pointers{
    relations::logical_table_data_version_pointers, "logical_table_data_version_id", "set_on", "set_on",
    Direction::Asc};
constexpr KeyedHistory<objects::dxo::LogicalFunctionRunPointerDB> logical_function_run_pointers{
    relations::logical_function_run_pointers, "logical_function_run_id", "set_on", "set_on", Direction::Asc};
} // namespace history

namespace walks {
constexpr Walk<objects::dxo::TableDB, objects::dxo::DependencyDBWithNames> tables_by_dependencies{
    relations::tables,
    relations::dependencies_with_names,
    {"tables", "tables_current", "table_id", "dependencies__with_names", "dependencies_current__with_names",
     "table_function_id", "dependency_id", "dep_pos", relations::dependencies_with_names.columns}};
constexpr Walk<objects::dxo::FunctionDB, objects::dxo::DependencyDBWithNames> functions_by_dependencies{
    relations::functions,
    relations::dependencies_with_names,
    {"functions", "functions_current", "function_id", "dependencies__with_names", "dependencies_current__with_names",
     "table_function_id", "dependency_id", "dep_pos", relations::dependencies_with_names.columns}};
constexpr Walk<objects::dxo::TableDB, objects::dxo::TriggerDBWithNames> tables_by_triggers{
    relations::tables,
    relations::triggers_with_names,
    {"tables", "tables_current", "table_id", "triggers__with_names", "triggers_current__with_names",
     "trigger_by_function_id", "trigger_id", "id", relations::triggers_with_names.columns}};
constexpr Walk<objects::dxo::FunctionDB, objects::dxo::TriggerDBWithNames> functions_by_triggers{
    relations::functions,
    relations::triggers_with_names,
    {"functions", "functions_current", "function_id", "triggers__with_names", "triggers_current__with_names",
     "trigger_by_function_id", "trigger_id", "id", relations::triggers_with_names.columns}};
} // namespace walks

} // namespace qx::queries
