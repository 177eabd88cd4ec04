#pragma once
// The catalog relations the lookups read, each with the record its rows decode into. The current
// tables and views keep the columns of their history tables under their own names. They are defined,
// and their columns checked against their records, once, in relations.cpp.

#include "qx/queries/key_conditions.hpp"
#include "qx/records/access_rows.hpp"
#include "qx/records/rows/collections.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/identity.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/records/rows/tables.hpp"
#include "qx/records/rows/transactions.hpp"
#include "qx/records/rows/triggers.hpp"
#include "qx/schema/row_decoders.hpp"

// The relations of the catalog records, instantiated once, in relations.cpp.
namespace qx::queries {
extern template struct Relation<objects::dxo::TableDB>;
extern template struct Relation<objects::dxo::TableDBWithNames>;
extern template struct Relation<objects::dxo::FunctionDB>;
extern template struct Relation<objects::dxo::FunctionDBWithNames>;
extern template struct Relation<objects::dxo::DependencyDB>;
extern template struct Relation<objects::dxo::DependencyDBWithNames>;
extern template struct Relation<objects::dxo::TriggerDB>;
extern template struct Relation<objects::dxo::TriggerDBWithNames>;
extern template struct Relation<objects::dxo::LogicalFunctionRunInputDB>;
extern template struct Relation<objects::dxo::LogicalFunctionRunDB>;
extern template struct Relation<objects::dxo::PhysicalFunctionRunDB>;
extern template struct Relation<objects::dxo::TransactionDB>;
extern template struct Relation<objects::dxo::PermissionDB>;
extern template struct Relation<objects::dxo::RoleDB>;
extern template struct Relation<objects::dxo::UserDB>;
extern template struct Relation<objects::dxo::UserRoleDB>;
extern template struct Relation<objects::dxo::SessionDB>;
extern template struct Relation<objects::dxo::GroupDB>;
extern template struct Relation<objects::dxo::ActiveProjectDB>;
extern template struct Relation<objects::dxo::ActiveCollectionDB>;
extern template struct Relation<objects::dxo::ActiveCollectionDBWithNames>;
extern template struct Relation<objects::dxo::BundleDB>;
extern template struct Relation<objects::dxo::FunctionPatchDB>;
extern template struct Relation<objects::dxo::LogicalTableDataVersionDB>;
extern template struct Relation<objects::dxo::LogicalTableDataVersionPointerDB>;
extern template struct Relation<objects::dxo::LogicalFunctionRunPointerDB>;
} // namespace qx::queries

namespace qx::queries::relations {

namespace dxo = objects::dxo;

extern const Relation<dxo::TableDB> tables;
extern const Relation<dxo::TableDB> tables_current;
extern const Relation<dxo::TableDBWithNames> tables_with_names;
extern const Relation<dxo::TableDBWithNames> tables_current_with_names;

extern const Relation<dxo::FunctionDB> functions;
extern const Relation<dxo::FunctionDB> functions_current;
extern const Relation<dxo::FunctionDBWithNames> functions_with_names;
extern const Relation<dxo::FunctionDBWithNames> functions_current_with_names;

extern const Relation<dxo::DependencyDB> dependencies;
extern const Relation<dxo::DependencyDBWithNames> dependencies_with_names;
extern const Relation<dxo::DependencyDBWithNames> dependencies_current_with_names;

extern const Relation<dxo::TriggerDB> triggers;
extern const Relation<dxo::TriggerDBWithNames> triggers_with_names;
extern const Relation<dxo::TriggerDBWithNames> triggers_current_with_names;

extern const Relation<dxo::LogicalFunctionRunInputDB> logical_function_run_inputs;
extern const Relation<dxo::LogicalFunctionRunDB> logical_function_runs;
extern const Relation<dxo::PhysicalFunctionRunDB> physical_function_runs;
extern const Relation<dxo::TransactionDB> transactions;
extern const Relation<dxo::PermissionDB> permissions;
extern const Relation<dxo::RoleDB> roles;
extern const Relation<dxo::UserDB> users;
extern const Relation<dxo::UserRoleDB> users_roles;
extern const Relation<dxo::SessionDB> sessions;
extern const Relation<dxo::GroupDB> groups;
extern const Relation<dxo::ActiveProjectDB> projects_active;
extern const Relation<dxo::ActiveCollectionDB> collections_active;
extern const Relation<dxo::ActiveCollectionDBWithNames> collections_with_names;
extern const Relation<dxo::BundleDB> bundles;

extern const Relation<dxo::FunctionPatchDB> function_patches;
extern const Relation<dxo::LogicalTableDataVersionDB> logical_table_data_versions_active;
extern const Relation<dxo::LogicalTableDataVersionPointerDB> logical_table_data_version_pointers;
extern const Relation<dxo::LogicalFunctionRunPointerDB> logical_function_run_pointers;

} // namespace qx::queries::relations
