#pragma once
// The reads and writes of collections as the collection services make them: one active collection
// (alone or with the names of its project, group, creator and last modifier), a page of the
// collection list, the check that no active collection bears a name, the group a new collection
// joins and the project it is created in, the rows of a creation (the collection and its
// connection), of an update, and of a delete (the collection renamed aside, the current versions
// of its tables and functions and of what hangs on them, the new versions that end them, its
// trigger workers stopped). Each runs its own statements, decodes the rows and fails naming its
// entity, so a caller never sees a row or a driver failure.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/tagged.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/catalog_connection.hpp"
#include "qx/records/rows/collections.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/tables.hpp"
#include "qx/records/rows/triggers.hpp"

namespace qx::objects {
class ListQueryParams;
struct ListCondition;
} // namespace qx::objects

namespace qx::queries {

// The active collection of the id ("~" and the id) or name in the connection's project; none is
// the "Active Collection" not-found.
boost::asio::awaitable<Result<records::ActiveCollectionDB>>
active_collection(CatalogConnection& db, const objects::CollectionIdName& reference);

// The active collection of the id, in the projects the connection sees; none is the "Active
// Collection" not-found.
boost::asio::awaitable<Result<records::ActiveCollectionDB>> active_collection(CatalogConnection& db,
                                                                              const objects::CollectionId& collection);

// The active collection of the id or name in the connection's project, with its names; none is
// the "Active Collection" not-found.
boost::asio::awaitable<Result<records::ActiveCollectionDBWithNames>>
collection_with_names(CatalogConnection& db, const objects::CollectionIdName& reference);

// The active collection of the id as the connection's transaction sees it, with its names; none is
// the "Active Collection" not-found.
boost::asio::awaitable<Result<records::ActiveCollectionDBWithNames>>
collection_with_names(CatalogConnection& db, const objects::CollectionId& collection);

// The page that the list query selects, narrowed by the caller's own conditions, in the page's order.
boost::asio::awaitable<Result<std::vector<records::ActiveCollectionDBWithNames>>>
collection_list_page(CatalogConnection& db, const objects::ListQueryParams& query,
                     std::span<const objects::ListCondition> own);

// No active collection of the connection's project bears the name: "A Active Collection already
// exists for 'name' = '<name>'".
boost::asio::awaitable<Result<void>> assert_collection_name_free(CatalogConnection& db,
                                                                 const objects::CollectionName& name);

// ---- the creation ---------------------------------------------------------------------------------

// The group of the name; none is the "Group" not-found.
boost::asio::awaitable<Result<records::GroupDB>> group_named(CatalogConnection& db, const objects::GroupName& name);

// The active project, its row share-locked until the transaction ends; none is the "Active Project"
// not-found.
boost::asio::awaitable<Result<void>> share_active_project(CatalogConnection& db, const objects::ProjectId& project);

// Writes the connection's row ("Connection").
boost::asio::awaitable<Result<void>> insert_connection_row(CatalogConnection& db,
                                                           const records::ConnectionDB& connection);

// Writes the new collection's row ("Collection").
boost::asio::awaitable<Result<void>> insert_collection_row(CatalogConnection& db,
                                                           const records::CollectionCreateDB& collection);

// ---- the update ----------------------------------------------------------------------------------

// The collection's new name, description and base path, changed by the user at the time
// ("Collection Update").
boost::asio::awaitable<Result<void>> write_collection_update(CatalogConnection& db,
                                                             const objects::CollectionId& collection,
                                                             const objects::CollectionName& name,
                                                             const objects::Description& description,
                                                             const std::optional<objects::BasePath>& base_path,
                                                             const objects::AtTime& at, const objects::UserId& by);

// ---- the delete ----------------------------------------------------------------------------------

// The collection's row, deleted by the user at the time, under the new name; its former name is
// kept beside it ("Collection Delete").
boost::asio::awaitable<Result<void>> retire_collection_row(CatalogConnection& db,
                                                           const objects::CollectionId& collection,
                                                           const objects::CollectionName& new_name,
                                                           const objects::AtTime& at, const objects::UserId& by,
                                                           const objects::CollectionName& former_name);

// The collection's current tables and functions that are active or frozen.
boost::asio::awaitable<Result<std::vector<records::TableDB>>>
live_collection_tables(CatalogConnection& db, const objects::CollectionId& collection);
boost::asio::awaitable<Result<std::vector<records::FunctionDB>>>
live_collection_functions(CatalogConnection& db, const objects::CollectionId& collection);

// The current rows of the keys that the delete ends or freezes, MAX_QUERY_PARAMS keys a statement:
// the active dependencies on the tables or of the functions, the active functions, the active or
// frozen triggers of the tables and the active triggers of the functions. A function is read once
// however often its id is named.
boost::asio::awaitable<Result<std::vector<records::DependencyDB>>>
active_dependencies_on_tables(CatalogConnection& db, std::span<const objects::TableId> tables);
boost::asio::awaitable<Result<std::vector<records::DependencyDB>>>
active_dependencies_of_functions(CatalogConnection& db, std::span<const objects::FunctionId> functions);
boost::asio::awaitable<Result<std::vector<records::FunctionDB>>>
active_current_functions(CatalogConnection& db, std::span<const objects::FunctionId> functions);
boost::asio::awaitable<Result<std::vector<records::TriggerDB>>>
live_triggers_of_tables(CatalogConnection& db, std::span<const objects::TableId> tables);
boost::asio::awaitable<Result<std::vector<records::TriggerDB>>>
active_triggers_of_functions(CatalogConnection& db, std::span<const objects::FunctionId> functions);

// The collection's cron and stage trigger workers told to stop; the rows changed ("Update Worker").
boost::asio::awaitable<Result<std::uint64_t>> stop_collection_trigger_workers(CatalogConnection& db,
                                                                              const objects::CollectionId& collection);

} // namespace qx::queries
