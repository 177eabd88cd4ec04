#pragma once
// The workers of a function version. Storing a new version stops the previous version's scheduled
// and running workers and gives the new version its own rows: the requested worker, or, when the
// request names none (no map at all), a successor of every worker of the previous version.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/queries/daos/functions.hpp"
#include "qx/records/builders.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/workers.hpp"

namespace qx::functions {

namespace asio = boost::asio;

// The worker a request asks for, by kind; absent means the previous version's workers carry over.
using RequestedWorkers = std::optional<std::map<objects::WorkerTypeDto, objects::WorkerConfig>>;

// Sets the stop status on the previous version's workers that are scheduled or running; the number
// of rows changed. Nothing without a previous version.
asio::awaitable<Result<std::uint64_t>> stop_previous_workers(queries::CatalogConnection& db,
                                                             const std::optional<objects::FunctionVersionId>& previous);

// A builder of the stored version's workers: its collection, its id and its enabled flag, and the
// project.
records::WorkerDBBuilder seed_worker_builder(const records::FunctionDB& stored);
records::WorkerDBBuilder with_worker_project(records::WorkerDBBuilder builder, const objects::ProjectId& project);

// The new version's worker rows, not yet written.
asio::awaitable<Result<std::vector<records::WorkerDB>>>
new_workers(queries::CatalogConnection& db, const std::optional<objects::FunctionVersionId>& previous,
            const records::WorkerDBBuilder& builder, const RequestedWorkers& requested);

asio::awaitable<Result<std::uint64_t>> insert_workers(queries::CatalogConnection& db,
                                                      const std::vector<records::WorkerDB>& rows);

// The whole layer after a function version was stored: stop, seed, project, new rows, insert; the
// stored version's id.
asio::awaitable<Result<objects::FunctionVersionId>>
worker_layer(queries::CatalogConnection& db, const std::optional<objects::FunctionVersionId>& previous,
             const records::FunctionDB& stored, const objects::ProjectId& project, const RequestedWorkers& requested);

} // namespace qx::functions
