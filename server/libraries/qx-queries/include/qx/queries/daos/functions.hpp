#pragma once
// The catalog writes and reads of a function registration: the catalog turns its writers wait for,
// the check that no function of the collection bears the name, the bundle it runs marked registered,
// the new version's row, the connection whose kind it must name, the tables, dependencies and
// triggers written beside it and what they are checked against, its workers, and the version read
// back with the names of its creator and last modifier. Also the rows the other function writes
// add (a patch, an uploaded bundle) and the new function versions of a collection's delete.
// Each runs its own statement, decodes what it answers and fails naming its entity, so a caller
// never sees a row or a driver failure.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/catalog_connection.hpp"
#include "qx/records/rows/collections.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/tables.hpp"
#include "qx/records/rows/triggers.hpp"
#include "qx/records/rows/workers.hpp"

namespace qx::queries {

// Waits for the turn of one key, held until the transaction ends; `entity` names the failure.
boost::asio::awaitable<Result<void>> take_catalog_turn(CatalogConnection& db, std::string_view key,
                                                       std::string_view entity);

// No function of the collection bears the name in its newest version at the time, whatever its
// status; one that does is "A Function already exists for 'collection_id' = '<id>', 'name' = '<name>'".
boost::asio::awaitable<Result<void>> check_function_name_free(CatalogConnection& db,
                                                              const objects::CollectionId& collection,
                                                              const objects::FunctionName& name,
                                                              const objects::AtTime& at);

// Marks the bundle, which must be one of the collection's, registered; any other is the "Bundle"
// not-found for its id.
boost::asio::awaitable<Result<void>> mark_bundle_registered(CatalogConnection& db, const objects::BundleId& bundle,
                                                            const objects::CollectionId& collection);

// Writes the version's row.
boost::asio::awaitable<Result<void>> insert_function_version(CatalogConnection& db, const records::FunctionDB& stored);

// Writes the patch's row ("Function Patch").
boost::asio::awaitable<Result<void>> insert_function_patch(CatalogConnection& db,
                                                           const records::FunctionPatchDB& patch);

// Writes the row of an uploaded bundle ("Bundle").
boost::asio::awaitable<Result<void>> insert_bundle_row(CatalogConnection& db, const records::BundleDB& bundle);

// The connection of the id; none is the connection's not-found.
boost::asio::awaitable<Result<records::ConnectionDB>> connection_of_id(CatalogConnection& db,
                                                                       const objects::ConnectionId& connection);

// ---- tables, dependencies and triggers, as they stood at a time ----------------------------------

// The function's tables, dependencies and triggers (with names) at the time, every status.
boost::asio::awaitable<Result<std::vector<records::TableDB>>>
tables_of_function(CatalogConnection& db, const objects::FunctionId& function, const objects::AtTime& at);
boost::asio::awaitable<Result<std::vector<records::DependencyDB>>>
dependencies_of_function(CatalogConnection& db, const objects::FunctionId& function, const objects::AtTime& at);
boost::asio::awaitable<Result<std::vector<records::TriggerDBWithNames>>>
triggers_of_function(CatalogConnection& db, const objects::FunctionId& function, const objects::AtTime& at);

// The tables of the collection bearing one of the names at the time, chunk after chunk of names, in
// the order the chunks answered.
boost::asio::awaitable<Result<std::vector<records::TableDBWithNames>>>
tables_of_collection_named(CatalogConnection& db, const objects::CollectionId& collection,
                           std::span<const objects::TableNameDto> names, const objects::AtTime& at);

// The tables of the (collection name, table name) pairs at the time, every version a chunk of pairs
// answered, chunk after chunk.
boost::asio::awaitable<Result<std::vector<records::TableDBWithNames>>>
tables_of_pairs(CatalogConnection& db, std::span<const std::pair<std::string, std::string>> pairs,
                const objects::AtTime& at);

// The triggers on the tables of the ids at the time, chunk after chunk of ids.
boost::asio::awaitable<Result<std::vector<records::TriggerDB>>>
triggers_on_tables(CatalogConnection& db, std::span<const objects::TableId> tables, const objects::AtTime& at);

// Writes the rows, one statement per chunk; none writes nothing.
boost::asio::awaitable<Result<void>> insert_table_versions(CatalogConnection& db,
                                                           std::span<const records::TableDB> rows);
boost::asio::awaitable<Result<void>> insert_dependency_versions(CatalogConnection& db,
                                                                std::span<const records::DependencyDB> rows);
boost::asio::awaitable<Result<void>> insert_trigger_versions(CatalogConnection& db,
                                                             std::span<const records::TriggerDB> rows);
boost::asio::awaitable<Result<void>> insert_function_versions(CatalogConnection& db,
                                                              std::span<const records::FunctionDB> rows);

// ---- workers --------------------------------------------------------------------------------------

// The workers of the version, every status.
boost::asio::awaitable<Result<std::vector<records::WorkerDB>>>
workers_of_function_version(CatalogConnection& db, const objects::FunctionVersionId& version);

// Sets the status on the workers of the ids, one statement per chunk of ids; the rows changed, summed.
boost::asio::awaitable<Result<std::uint64_t>>
set_workers_status(CatalogConnection& db, std::span<const objects::WorkerId> ids, objects::WorkerStatus status);

// Writes the worker rows, one statement per chunk; the rows written, summed.
boost::asio::awaitable<Result<std::uint64_t>> insert_worker_rows(CatalogConnection& db,
                                                                 std::span<const records::WorkerDB> rows);

// The version as the connection's transaction sees it, with the names of its creator and last
// modifier; none is the "Function" not-found.
boost::asio::awaitable<Result<records::FunctionDBWithNames>>
function_version_with_names(CatalogConnection& db, const objects::FunctionVersionId& version);

} // namespace qx::queries
