#pragma once
// The reads and writes behind the input of a worker: the attempts to execute with their names,
// bundle, stage and paths, the function versions with their bundle's base path, an attempt's row, the
// mark of a worker's message; for a batch of attempts, the data versions they write and read and the
// input requirements of their runs, in chunked statements on the one plan kept for each; and the
// fallbacks of attempts whose inputs are bound to no version (their function's dependencies as of the
// version's definition, their tables and the names of their collections), for many attempts in two
// round trips or for one attempt alone. Each fails naming the entity it reads or writes.

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/queries/catalog_connection.hpp"
#include "qx/records/access_rows.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/records/rows/tables.hpp"

namespace qx::queries {

// The attempts with their names, bundle, stage and storage paths, newest triggered first; one
// statement ("Physical Function Run"). An empty list runs none.
boost::asio::awaitable<Result<std::vector<records::PhysicalFunctionRunToExecute>>>
load_runs_to_execute(CatalogConnection& db, const std::vector<objects::PhysicalFunctionRunId>& ids);

// Function versions with the base path of their bundle (the stage base path when they have none),
// chunk after chunk ("Function"); the chunking is warned of.
boost::asio::awaitable<Result<std::vector<records::FunctionDBWithBundlePath>>>
load_function_versions_with_bundle_path(CatalogConnection& db, std::span<const objects::FunctionVersionId> ids);

// The attempt's newest row; none is the attempts' not-found failure.
boost::asio::awaitable<Result<records::PhysicalFunctionRunDB>>
read_physical_function_run(CatalogConnection& db, const objects::PhysicalFunctionRunId& id);

// Marks the worker's message ("Update Worker Message Status"); a worker that does not exist changes
// nothing.
boost::asio::awaitable<Result<void>> update_worker_message_status(CatalogConnection& db,
                                                                  const objects::WorkerId& worker,
                                                                  objects::WorkerMessageStatus status);

// The data versions with names that the attempts write, or of the ids, chunk after chunk ("Physical
// Table Data Version"); the chunking is warned of.
boost::asio::awaitable<Result<std::vector<records::PhysicalTableDataVersionDBWithNames>>>
written_data_versions(CatalogConnection& db, const std::vector<objects::PhysicalFunctionRunId>& attempts);
boost::asio::awaitable<Result<std::vector<records::PhysicalTableDataVersionDBWithNames>>>
data_versions_with_names(CatalogConnection& db, const std::vector<objects::PhysicalTableDataVersionId>& ids);

// The input requirements of the logical runs, newest id first within each chunk of runs.
boost::asio::awaitable<Result<std::vector<records::LogicalFunctionRunInputDB>>>
run_inputs_of(CatalogConnection& db, std::span<const objects::LogicalFunctionRunId> runs);

// What an attempt's build falls back on for an input bound to no physical version: its function's
// active dependencies, their tables and the names of their collections, as of the version's
// definition time.
struct FallbackIndexes {
  std::map<std::int32_t, records::DependencyDB> dependencies;
  std::map<objects::TableId, records::TableDB> tables;
  std::map<objects::CollectionId, objects::CollectionName> collections;
};

// The fallbacks of the attempts, by attempt: the dependencies of all in one round trip, then the
// tables of all of them and, once, the names of every collection they name in another (each
// attempt's statements as fallback_of sends them for one). None runs nothing.
boost::asio::awaitable<Result<std::map<objects::PhysicalFunctionRunId, FallbackIndexes>>>
fallbacks_of(CatalogConnection& db, std::span<const records::PhysicalFunctionRunToExecute* const> runs);

// The fallback of one attempt, one statement at a time.
boost::asio::awaitable<Result<FallbackIndexes>> fallback_of(CatalogConnection& db,
                                                            const records::PhysicalFunctionRunToExecute& run);

} // namespace qx::queries
