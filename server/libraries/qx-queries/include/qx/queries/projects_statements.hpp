#pragma once
// The statements of projects and collections: the name checks, the locks that order a project's
// delete against a collection's create, the writes of both, and what a collection's delete reads
// and stops. Each reads or writes what its name says; every value is bound.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/statement.hpp"
#include "qx/records/rows/collections.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/tables.hpp"
#include "qx/records/rows/triggers.hpp"

namespace qx::queries {

// ---- projects ------------------------------------------------------------------------------------

// Every active project, newest first.
SqlStatement every_active_project();
// Any one active project of the name.
Result<SqlStatement> first_active_project_named(const objects::ProjectName& name);
// The active project, its row share-locked until the transaction ends: a collection is only created
// in a project that no delete has locked first.
Result<SqlStatement> active_project_for_share(const objects::ProjectId& project);
// The project's row locked for its delete.
SqlStatement lock_project_for_delete(const objects::ProjectId& project);
// Any one active collection of the project.
SqlStatement first_active_collection_of_project(const objects::ProjectId& project);

// A new project, created and last changed by the user at the time; not deleted.
Result<SqlStatement> insert_project(const objects::ProjectId& project, const objects::ProjectName& name,
                                    const objects::Description& description, const objects::BasePath& base_path,
                                    const objects::AtTime& at, const objects::UserId& by);
// The groups, in one statement, every column.
Result<SqlStatement> insert_groups(std::span<const records::GroupDB> groups);
Result<SqlStatement> update_project(const objects::ProjectId& project, const objects::ProjectName& name,
                                    const objects::Description& description, const objects::AtTime& at,
                                    const objects::UserId& by);
// A deleted project keeps its row under the new name; the former one is kept beside it.
Result<SqlStatement> retire_project(const objects::ProjectId& project, const std::string& new_name,
                                    const objects::AtTime& at, const objects::UserId& by,
                                    const objects::ProjectName& former_name);

// ---- collections ---------------------------------------------------------------------------------

// Any one active collection of the name (in the projects the connection sees).
Result<SqlStatement> first_active_collection_named(const objects::CollectionName& name);
Result<SqlStatement> update_collection(const objects::CollectionId& collection, const objects::CollectionName& name,
                                       const objects::Description& description,
                                       const std::optional<objects::BasePath>& base_path, const objects::AtTime& at,
                                       const objects::UserId& by);
// A deleted collection keeps its row under the new name; the former one is kept beside it.
Result<SqlStatement> retire_collection(const objects::CollectionId& collection, const objects::CollectionName& new_name,
                                       const objects::AtTime& at, const objects::UserId& by,
                                       const objects::CollectionName& former_name);
// The collection's cron and stage trigger workers are told to stop.
Result<SqlStatement> stop_trigger_workers_of_collection(const objects::CollectionId& collection);

// What a collection's delete ends: its current tables and functions that are active or frozen.
SqlStatement live_tables_of_collection(const objects::CollectionId& collection);
SqlStatement live_functions_of_collection(const objects::CollectionId& collection);

// The statements those reads run per chunk, before the chunk's key condition is added.
Select active_current_dependencies_select();
Select active_current_functions_select();
Select live_current_triggers_select();
Select active_current_triggers_select();

} // namespace qx::queries
