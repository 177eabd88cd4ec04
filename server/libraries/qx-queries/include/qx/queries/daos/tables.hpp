#pragma once
// The reads and writes of the table services: a table as it was defined at a time or is now, the
// newest data version of a table at a time, the pages of the table and data version lists, the
// dependencies a table's lineage walks, a function version and its system tables at a time, what a
// table's delete reads (beside the active functions of tables_statements.hpp) and the new versions
// it writes. Each runs its own statement, decodes what it answers and fails naming its entity, so a
// caller never sees a row or a driver failure.

#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/tagged.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/objects/types/recursion.hpp"
#include "qx/queries/catalog_connection.hpp"
#include "qx/records/rows/collections.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/tables.hpp"
#include "qx/records/rows/triggers.hpp"

namespace qx::objects {
class ListQueryParams;
struct ListCondition;
} // namespace qx::objects

namespace qx::queries {

// ---- tables --------------------------------------------------------------------------------------

// The newest definition of the table of the collection at the time, when it is active or frozen;
// none is the "Table" not-found.
boost::asio::awaitable<Result<records::TableDBWithNames>> table_in_force_at(CatalogConnection& db,
                                                                            const objects::AtTime& at,
                                                                            const objects::CollectionIdName& collection,
                                                                            const objects::TableIdName& table);

// The current definition of the table of the collection, when it is active or frozen; none is the
// "Table" not-found.
boost::asio::awaitable<Result<records::TableDBWithNames>>
current_live_table(CatalogConnection& db, const objects::CollectionIdName& collection,
                   const objects::TableIdName& table);

// The newest physical data version with data of the table triggered at or before the time, the
// versions of runs not committed yet only when asked for; none when there is no such version.
boost::asio::awaitable<Result<std::optional<records::PhysicalTableDataVersionDBWithNames>>>
newest_data_version_at(CatalogConnection& db, const objects::TriggeredOn& triggered_on, const objects::TableId& table,
                       bool uncommitted);

// ---- the lists -----------------------------------------------------------------------------------

// The page of the current tables that the list query selects, narrowed by the caller's own
// conditions, in the page's order.
boost::asio::awaitable<Result<std::vector<records::TableDBWithNames>>>
current_table_page(CatalogConnection& db, const objects::ListQueryParams& query,
                   std::span<const objects::ListCondition> own);

// The page of the tables as defined at the time (active or frozen user tables, of the collection
// when given) that the list query selects, in the page's order.
boost::asio::awaitable<Result<std::vector<records::TableDBWithNames>>>
table_page_at(CatalogConnection& db, const objects::ListQueryParams& query, const objects::AtTime& at,
              const std::optional<objects::CollectionId>& collection);

// The page of the table's logical data versions triggered at or before the time that the list query
// selects, in the page's order.
boost::asio::awaitable<Result<std::vector<records::TableDataVersionDBWithNames>>>
table_data_version_page(CatalogConnection& db, const objects::ListQueryParams& query, const objects::TableId& table,
                        const objects::TriggeredOn& triggered_on);

// ---- lineage -------------------------------------------------------------------------------------

// The dependencies reached from the table upstream and downstream at the time, through tables in
// force (active or frozen) and live dependencies.
boost::asio::awaitable<Result<std::vector<records::DependencyDBWithNames>>>
table_dependency_walk(CatalogConnection& db, const objects::AtTime& at, const objects::TableId& table,
                      const objects::RecursionOptions& options);

// ---- function state ------------------------------------------------------------------------------

// The function version, when it is the newest version of its function at the time and not deleted;
// none is the "Function" not-found.
boost::asio::awaitable<Result<records::FunctionDBWithNames>>
live_function_version_at(CatalogConnection& db, const objects::FunctionVersionId& version, const objects::AtTime& at);

// The active collection of the id; none is the "Active Collection" not-found.
boost::asio::awaitable<Result<records::ActiveCollectionDB>> active_collection_of(CatalogConnection& db,
                                                                                 const objects::CollectionId& id);

// The function version's system tables whose newest definition at the time is active or frozen.
boost::asio::awaitable<Result<std::vector<records::TableDBWithNames>>>
system_tables_of_version(CatalogConnection& db, const objects::FunctionVersionId& version, const objects::AtTime& at);

// ---- a table's delete ----------------------------------------------------------------------------

// The active dependencies on the table in force at the time ("Dependency").
boost::asio::awaitable<Result<std::vector<records::DependencyDB>>>
dependencies_on_table_at(CatalogConnection& db, const objects::TableId& table, const objects::AtTime& at);

// The triggers the table fires in force at the time ("Trigger").
boost::asio::awaitable<Result<std::vector<records::TriggerDB>>>
triggers_of_table_at(CatalogConnection& db, const objects::TableId& table, const objects::AtTime& at);

// A new version of a trigger or a table, appended to its history as given (the function store writes
// a function's); a failure names the history's entity.
boost::asio::awaitable<Result<void>> insert_trigger_version(CatalogConnection& db, const records::TriggerDB& row);
boost::asio::awaitable<Result<void>> insert_table_version(CatalogConnection& db, const records::TableDB& row);

} // namespace qx::queries
