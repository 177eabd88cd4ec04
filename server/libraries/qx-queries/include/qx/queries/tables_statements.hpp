#pragma once
// The statements of tables: the table a reference names (now or at a time), the tables of a
// function version, where a table's data lies at a time, and what a table's delete reads. Each
// reads what its name says; every value is bound.

#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/tagged.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/statement.hpp"
#include "qx/records/rows/functions.hpp"

namespace qx::queries {

// ---- tables by reference -------------------------------------------------------------------------

// The current version of the table of the collection, when it is active or frozen.
Result<SqlStatement> live_current_table(const objects::CollectionIdName& collection, const objects::TableIdName& table);
// The table of the collection in force at the time, when that version is active or frozen.
Result<SqlStatement> live_table_at(const objects::CollectionIdName& collection, const objects::TableIdName& table,
                                   const objects::AtTime& at);
// The system tables of the function version in force at the time, when active or frozen.
Result<SqlStatement> system_tables_of_version_at(const objects::FunctionVersionId& version, const objects::AtTime& at);
// The definition of each table in force at the time (the newest one defined by then, the larger id
// on a tie), active or frozen and not a system table, of the collection when given; under the
// name of the view "tables__with_names", so that a list reads it as the view.
Select listable_tables_at(const objects::AtTime& at, const std::optional<objects::CollectionId>& collection);

// ---- data ----------------------------------------------------------------------------------------

// The newest physical data version with data of the table whose logical version was triggered at
// or before the time and whose pointer is the current Bound one of that logical version; without
// the uncommitted ones, only those whose producing run committed (or that no run produced).
SqlStatement newest_table_data_version_at(const objects::TriggeredOn& triggered_on, const objects::TableId& table,
                                          bool uncommitted);

// ---- what a table's delete reads -----------------------------------------------------------------

// In force at the time: the active dependencies on the table, and the triggers the table fires.
SqlStatement active_dependencies_on_table_at(const objects::TableId& table, const objects::AtTime& at);
SqlStatement triggers_fired_by_table_at(const objects::TableId& table, const objects::AtTime& at);
// The functions whose version in force at the time is active, MAX_QUERY_PARAMS functions a
// statement, and the statement before a chunk's key condition.
boost::asio::awaitable<Result<std::vector<records::FunctionDB>>>
active_functions_at(database::DomainConnection<database::Apiserver>& db, std::span<const objects::FunctionId> functions,
                    const objects::AtTime& at);
Select active_functions_at_select(const objects::AtTime& at);

} // namespace qx::queries
