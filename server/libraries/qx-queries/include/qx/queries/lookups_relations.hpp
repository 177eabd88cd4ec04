/*
 * Declares shared, read-only descriptions of catalog relations and ties each to a record type
 * through its template argument. The lookup templates take such an object, select its columns from
 * its name, turn a typed key into a condition on one of its columns, and hand its entity to the
 * fetch so that a failure is reported for it. The rows come back as the template argument's
 * record, so choosing an object settles both what is read and what type the caller gets. The
 * connection is always a separate argument.
 */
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
// Sources that include this header rely on the one explicit instantiation instead of emitting the
// template's members themselves. A record type added here without a matching instantiation can
// leave undefined symbols at link time.
extern template struct Relation<records::TableDB>;
extern template struct Relation<records::TableDBWithNames>;
extern template struct Relation<records::FunctionDB>;
extern template struct Relation<records::FunctionDBWithNames>;
extern template struct Relation<records::DependencyDB>;
extern template struct Relation<records::DependencyDBWithNames>;
extern template struct Relation<records::TriggerDB>;
extern template struct Relation<records::TriggerDBWithNames>;
extern template struct Relation<records::LogicalFunctionRunInputDB>;
extern template struct Relation<records::LogicalFunctionRunDB>;
extern template struct Relation<records::PhysicalFunctionRunDB>;
extern template struct Relation<records::TransactionDB>;
extern template struct Relation<records::PermissionDB>;
extern template struct Relation<records::RoleDB>;
extern template struct Relation<records::UserDB>;
extern template struct Relation<records::UserRoleDB>;
extern template struct Relation<records::SessionDB>;
extern template struct Relation<records::GroupDB>;
extern template struct Relation<records::ActiveProjectDB>;
extern template struct Relation<records::ActiveProjectDBWithNames>;
extern template struct Relation<records::ActiveCollectionDB>;
extern template struct Relation<records::ActiveCollectionDBWithNames>;
extern template struct Relation<records::BundleDB>;
extern template struct Relation<records::FunctionPatchDB>;
extern template struct Relation<records::LogicalTableDataVersionDB>;
extern template struct Relation<records::LogicalTableDataVersionPointerDB>;
extern template struct Relation<records::LogicalFunctionRunPointerDB>;
} // namespace qx::queries

namespace qx::queries::relations {

// A lookup by key alone adds no choice of version, so over a history relation it can match several
// rows for one entity. A table defined on day 1 and again on day 5, asked for as of day 3, needs
// the history and its ranking, which yields the day 1 row.
extern const Relation<records::TableDB> tables;
// Has the same record type as the history above because Versioned<R> takes one R for both its
// current and its history relation.
extern const Relation<records::TableDB> tables_current;
extern const Relation<records::TableDBWithNames> tables_with_names;
extern const Relation<records::TableDBWithNames> tables_current_with_names;

extern const Relation<records::FunctionDB> functions;
extern const Relation<records::FunctionDB> functions_current;
extern const Relation<records::FunctionDBWithNames> functions_with_names;
extern const Relation<records::FunctionDBWithNames> functions_current_with_names;

// The plain record has no current counterpart here, unlike the one with names, so only the latter
// can fill both halves of a Versioned.
extern const Relation<records::DependencyDB> dependencies;
extern const Relation<records::DependencyDBWithNames> dependencies_with_names;
extern const Relation<records::DependencyDBWithNames> dependencies_current_with_names;

extern const Relation<records::TriggerDB> triggers;
extern const Relation<records::TriggerDBWithNames> triggers_with_names;
extern const Relation<records::TriggerDBWithNames> triggers_current_with_names;

extern const Relation<records::LogicalFunctionRunInputDB> logical_function_run_inputs;
extern const Relation<records::LogicalFunctionRunDB> logical_function_runs;
extern const Relation<records::PhysicalFunctionRunDB> physical_function_runs;
// The live namespace has an object of the same name that adds an order column; live_select_by
// takes that one, while select_one_by takes this bare relation.
extern const Relation<records::TransactionDB> transactions;
extern const Relation<records::PermissionDB> permissions;
extern const Relation<records::RoleDB> roles;
extern const Relation<records::UserDB> users;
extern const Relation<records::UserRoleDB> users_roles;
extern const Relation<records::SessionDB> sessions;
extern const Relation<records::GroupDB> groups;
extern const Relation<records::ActiveProjectDB> projects_active;
extern const Relation<records::ActiveProjectDBWithNames> projects_with_names;
extern const Relation<records::ActiveCollectionDB> collections_active;
extern const Relation<records::ActiveCollectionDBWithNames> collections_with_names;
extern const Relation<records::BundleDB> bundles;

extern const Relation<records::FunctionPatchDB> function_patches;
extern const Relation<records::LogicalTableDataVersionDB> logical_table_data_versions_active;
extern const Relation<records::LogicalTableDataVersionPointerDB> logical_table_data_version_pointers;
// Its record type differs from that of logical_function_runs, so the two cannot be swapped in a
// typed fetch without a compile error.
extern const Relation<records::LogicalFunctionRunPointerDB> logical_function_run_pointers;

} // namespace qx::queries::relations
