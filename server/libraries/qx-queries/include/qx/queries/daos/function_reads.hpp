#pragma once
// The reads of the function services beside the registration: a function's version in force (at a
// time, or now, by reference or by id), a version of its history, the rows a function's read
// answers (its output tables, triggers, dependencies and trigger workers, then the tables these
// name), the pages of the function, patch and history lists, and the bundle of an id. Each runs
// its own statements, decodes the rows and fails naming its entity, so a caller never sees a row or
// a driver failure.

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/tagged.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/catalog_connection.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/tables.hpp"
#include "qx/records/rows/triggers.hpp"
#include "qx/records/rows/workers.hpp"

namespace qx::objects {
class ListQueryParams;
struct ListCondition;
} // namespace qx::objects

namespace qx::queries {

// ---- one function ---------------------------------------------------------------------------------

// The version of the id, every status; none is the "Function" not-found.
boost::asio::awaitable<Result<records::FunctionDB>> function_version_of_id(CatalogConnection& db,
                                                                           const objects::FunctionVersionId& version);

// The function's current version, every status; none is the "Function" not-found.
boost::asio::awaitable<Result<records::FunctionDB>> current_function_version(CatalogConnection& db,
                                                                             const objects::FunctionId& function);

// The function the collection's id and the reference name that is in force at the time, active or
// frozen, with its names; anything else is the "Function" not-found.
boost::asio::awaitable<Result<records::FunctionDBWithNames>>
live_function_version_at(CatalogConnection& db, const objects::CollectionId& collection,
                         const objects::FunctionIdName& function, const objects::AtTime& at);

// The current version of the live (active or frozen) function the references name, with its names;
// a deleted or unknown one is the "Function" not-found.
boost::asio::awaitable<Result<records::FunctionDBWithNames>>
current_live_function(CatalogConnection& db, const objects::CollectionIdName& collection,
                      const objects::FunctionIdName& function);

// A live function of the collection bearing the name now, if any.
boost::asio::awaitable<Result<std::optional<records::FunctionDBWithNames>>>
live_function_named(CatalogConnection& db, const objects::CollectionId& collection, const objects::FunctionName& name);

// The function's version in force at the time, by its collection and its own id or name, unless it
// was deleted then, with its names; none is the "Function" not-found.
boost::asio::awaitable<Result<records::FunctionDBWithNames>>
function_not_deleted_version_at(CatalogConnection& db, const objects::CollectionIdName& collection,
                                const objects::FunctionIdName& function, const objects::AtTime& at);

// The function's newest version at the time, by its collection and its own id or name, whatever its
// status, with its names; none is the "Function" not-found.
boost::asio::awaitable<Result<records::FunctionDBWithNames>>
function_version_with_names_at(CatalogConnection& db, const objects::CollectionIdName& collection,
                               const objects::FunctionIdName& function, const objects::AtTime& at);

// The version of the id with its names when it is active or frozen, or none ("Function Version").
boost::asio::awaitable<Result<std::optional<records::FunctionVersionDBWithNames>>>
undeleted_function_version(CatalogConnection& db, const objects::FunctionVersionId& version);

// The bundle of the id; none is the "Bundle" not-found.
boost::asio::awaitable<Result<records::BundleDB>> bundle_of_id(CatalogConnection& db, const objects::BundleId& bundle);

// The table rows of the function's version, every status.
boost::asio::awaitable<Result<std::vector<records::TableDB>>>
tables_of_function_version(CatalogConnection& db, const objects::FunctionVersionId& version);

// ---- the read of a function -----------------------------------------------------------------------

// What hangs on a function's version as its read answers it.
struct FunctionReadLinks {
  std::vector<records::TableDBWithNames> outputs;
  std::vector<records::TriggerDBWithNames> triggers;
  std::vector<records::DependencyDBWithNames> dependencies;
  std::vector<records::WorkerDBWithNames> workers;
};

// The function's user tables, active triggers and declared dependencies at the time and the
// version's enabled trigger workers, in one round trip; each fails naming its own entity.
boost::asio::awaitable<Result<FunctionReadLinks>> function_read_links(CatalogConnection& db,
                                                                      const objects::FunctionId& function,
                                                                      const objects::FunctionVersionId& version,
                                                                      const objects::AtTime& at);

// The tables of each list of ids as they stood at the time, unless deleted then (system tables
// included): every chunk of both lists in one round trip, each list's chunks in order.
boost::asio::awaitable<
    Result<std::pair<std::vector<records::TableDBWithNames>, std::vector<records::TableDBWithNames>>>>
function_read_tables_by_ids(CatalogConnection& db, std::span<const objects::TableId> first,
                            std::span<const objects::TableId> second, const objects::AtTime& at);

// ---- the lists ------------------------------------------------------------------------------------

// The page that the list query selects, narrowed by the caller's own conditions, in the page's
// order: of the functions' current versions, of the patches, and of a function's history
// ("Function Version").
boost::asio::awaitable<Result<std::vector<records::FunctionDBWithNames>>>
current_function_page(CatalogConnection& db, const objects::ListQueryParams& query,
                      std::span<const objects::ListCondition> own);
boost::asio::awaitable<Result<std::vector<records::FunctionPatchDB>>>
function_patch_page(CatalogConnection& db, const objects::ListQueryParams& query,
                    std::span<const objects::ListCondition> own);
boost::asio::awaitable<Result<std::vector<records::FunctionVersionDBWithNames>>>
function_version_page(CatalogConnection& db, const objects::ListQueryParams& query,
                      std::span<const objects::ListCondition> own);

} // namespace qx::queries
