#pragma once
// The statements of functions: the versions a reference names (now or at a time), the name checks,
// what a function read shows, the topology a registration or update reads as of its time, and the
// bundle a registration marks ready. Each reads or writes what its name says; every value is bound.
// "Live" is active or frozen; "at" a time reads the version then in force.

#include <span>
#include <string>
#include <utility>

#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/tagged.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/statement.hpp"

namespace qx::queries {

// ---- function versions ---------------------------------------------------------------------------

// The current version of the live function of the collection.
Result<SqlStatement> live_current_function(const objects::CollectionIdName& collection,
                                           const objects::FunctionIdName& function);
// Any one live current function of the collection bearing the name.
SqlStatement first_live_current_function_named(const objects::CollectionId& collection,
                                               const objects::FunctionName& name);
// The function of the collection in force at the time, when that version is live.
SqlStatement live_function_at(const objects::CollectionId& collection, const objects::FunctionIdName& function,
                              const objects::AtTime& at);
// The function of the collection in force at the time, when that version is not deleted.
Result<SqlStatement> function_not_deleted_at(const objects::CollectionIdName& collection,
                                             const objects::FunctionIdName& function, const objects::AtTime& at);
// Any one function of the collection whose version in force at the time bears the name, whatever
// its status.
SqlStatement function_named_at(const objects::CollectionId& collection, const objects::FunctionName& name,
                               const objects::AtTime& at);

// The version with names unless it is deleted, whatever its function's status.
SqlStatement undeleted_function_version_with_names(const objects::FunctionVersionId& version);

// ---- what a function read shows ------------------------------------------------------------------

// In force at the time and the function's: its tables that are neither deleted nor system tables,
// its active triggers, and the active dependencies it declared (not on its state table).
SqlStatement user_tables_of_function_at(const objects::FunctionId& function, const objects::AtTime& at);
SqlStatement active_triggers_of_function_at(const objects::FunctionId& function, const objects::AtTime& at);
SqlStatement declared_dependencies_of_function_at(const objects::FunctionId& function, const objects::AtTime& at);
// The version's enabled cron and stage trigger workers, newest first.
SqlStatement enabled_trigger_workers_of_version(const objects::FunctionVersionId& version);

// ---- topology as of a time -----------------------------------------------------------------------

// The rows in force at the time, whatever their status: the function's tables, dependencies and
// triggers (with names), the tables of the collection with one of the names (bound as given), the
// tables of the (collection name, table name) pairs, and the triggers on the tables of the ids
// (bound as given). Only the entities with a version passing the condition are numbered.
SqlStatement tables_of_function_at(const objects::FunctionId& function, const objects::AtTime& at);
SqlStatement dependencies_of_function_at(const objects::FunctionId& function, const objects::AtTime& at);
SqlStatement triggers_of_function_at(const objects::FunctionId& function, const objects::AtTime& at);
SqlStatement tables_of_collection_named_at(const objects::CollectionId& collection,
                                           std::span<const objects::SqlValue> names, const objects::AtTime& at);
SqlStatement tables_of_pairs_at(std::span<const std::pair<std::string, std::string>> pairs, const objects::AtTime& at);
SqlStatement triggers_on_tables_at(std::span<const objects::SqlValue> table_ids, const objects::AtTime& at);

// ---- what a version holds -----------------------------------------------------------------------

// The tables of the function version, and its workers, newest first.
SqlStatement tables_of_version(const objects::FunctionVersionId& version);
Result<SqlStatement> workers_of_version(const objects::FunctionVersionId& version);

// ---- bundles -------------------------------------------------------------------------------------

// The bundle of the collection becomes ready.
Result<SqlStatement> mark_bundle_ready(const objects::BundleId& bundle, const objects::CollectionId& collection);

} // namespace qx::queries
