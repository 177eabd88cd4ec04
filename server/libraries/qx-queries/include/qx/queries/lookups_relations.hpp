#pragma once
// The catalog relations the lookups read, each with the record its rows decode into. The current
// tables and views keep the columns of their history tables under their own names.

#include "qx/objects/dxo/access_rows.hpp"
#include "qx/objects/dxo/rows/collections.hpp"
#include "qx/objects/dxo/rows/data_versions.hpp"
#include "qx/objects/dxo/rows/functions.hpp"
#include "qx/objects/dxo/rows/identity.hpp"
#include "qx/objects/dxo/rows/runs.hpp"
#include "qx/objects/dxo/rows/tables.hpp"
#include "qx/objects/dxo/rows/transactions.hpp"
#include "qx/objects/dxo/rows/triggers.hpp"
#include "qx/queries/key_conditions.hpp"

namespace qx::queries::relations {

namespace dxo = objects::dxo;

inline constexpr auto tables = relation<dxo::TableDB, objects::TableColumns>();
inline constexpr auto tables_current = relation<dxo::TableDB, objects::TableColumns>("tables_current");
inline constexpr auto tables_with_names = relation<dxo::TableDBWithNames, objects::TableWithNamesColumns>();
inline constexpr auto tables_current_with_names =
    relation<dxo::TableDBWithNames, objects::TableWithNamesColumns>("tables_current__with_names");

inline constexpr auto functions = relation<dxo::FunctionDB, objects::FunctionColumns>();
inline constexpr auto functions_current = relation<dxo::FunctionDB, objects::FunctionColumns>("functions_current");
inline constexpr auto functions_with_names = relation<dxo::FunctionDBWithNames, objects::FunctionWithNamesColumns>();
inline constexpr auto functions_current_with_names =
    relation<dxo::FunctionDBWithNames, objects::FunctionWithNamesColumns>("functions_current__with_names");

inline constexpr auto dependencies = relation<dxo::DependencyDB, objects::DependencyColumns>();
inline constexpr auto dependencies_with_names =
    relation<dxo::DependencyDBWithNames, objects::DependencyWithNamesColumns>();
inline constexpr auto dependencies_current_with_names =
    relation<dxo::DependencyDBWithNames, objects::DependencyWithNamesColumns>("dependencies_current__with_names");

inline constexpr auto triggers = relation<dxo::TriggerDB, objects::TriggerColumns>();
inline constexpr auto triggers_with_names = relation<dxo::TriggerDBWithNames, objects::TriggerWithNamesColumns>();
inline constexpr auto triggers_current_with_names =
    relation<dxo::TriggerDBWithNames, objects::TriggerWithNamesColumns>("triggers_current__with_names");

inline constexpr auto logical_function_run_inputs =
    relation<dxo::LogicalFunctionRunInputDB, objects::LogicalFunctionRunInputColumns>();
inline constexpr auto logical_function_runs = relation<dxo::LogicalFunctionRunDB, objects::LogicalFunctionRunColumns>();
inline constexpr auto physical_function_runs =
    relation<dxo::PhysicalFunctionRunDB, objects::PhysicalFunctionRunColumns>();
inline constexpr auto transactions = relation<dxo::TransactionDB, objects::TransactionColumns>();
inline constexpr auto permissions = relation<dxo::PermissionDB, objects::PermissionColumns>();
inline constexpr auto roles = relation<dxo::RoleDB, objects::RoleColumns>();
inline constexpr auto users = relation<dxo::UserDB, objects::UserColumns>();
inline constexpr auto users_roles = relation<dxo::UserRoleDB, objects::UserRoleColumns>();
inline constexpr auto sessions = relation<dxo::SessionDB, objects::SessionColumns>();
inline constexpr auto groups = relation<dxo::GroupDB, objects::GroupColumns>();
inline constexpr auto projects_active = relation<dxo::ActiveProjectDB, objects::ProjectActiveColumns>();
inline constexpr auto collections_active = relation<dxo::ActiveCollectionDB, objects::CollectionActiveColumns>();
inline constexpr auto collections_with_names =
    relation<dxo::ActiveCollectionDBWithNames, objects::CollectionWithNamesColumns>();
inline constexpr auto bundles = relation<dxo::BundleDB, objects::BundleColumns>();

inline constexpr auto function_patches = relation<dxo::FunctionPatchDB, objects::FunctionPatchColumns>();
inline constexpr auto logical_table_data_versions_active =
    relation<dxo::LogicalTableDataVersionDB, objects::LogicalTableDataVersionActiveColumns>();
inline constexpr auto logical_table_data_version_pointers =
    relation<dxo::LogicalTableDataVersionPointerDB, objects::LogicalTableDataVersionPointerColumns>();
inline constexpr auto logical_function_run_pointers =
    relation<dxo::LogicalFunctionRunPointerDB, objects::LogicalFunctionRunPointerColumns>();

} // namespace qx::queries::relations
