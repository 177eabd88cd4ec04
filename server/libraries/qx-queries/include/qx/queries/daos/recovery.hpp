#pragma once
// The recovery's reads and writes: the trigger workers that stand for a workload and which of their
// function versions are still current, the attempts in flight with their workers, the function
// versions of stage workers with the base path of their bundle, the attempts that stayed Dispatched
// too long, the attempts a finalize checks again, and the workers it fails. Each runs its own
// statements, with the planner settings they were measured with, decodes what they answer and fails
// naming its entity.

#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/catalog_connection.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/records/rows/workers.hpp"

namespace qx::queries {

using RecoveryPool = database::ServingPool;

// The enabled trigger workers of the type in one of the statuses, highest id first; a failure names
// the workers with their names.
boost::asio::awaitable<Result<std::vector<records::WorkerDBWithNames>>>
enabled_trigger_workers(CatalogConnection& db, objects::WorkerType type,
                        std::span<const objects::WorkerStatus> statuses);

// Those of the function versions that are still the current version of their function, chunk after
// chunk; a failure names the current functions.
boost::asio::awaitable<Result<std::vector<objects::FunctionVersionId>>>
current_function_versions(CatalogConnection& db, std::span<const objects::FunctionVersionId> versions);

// The Dispatched and Running attempts, newest triggered first ("Physical Function Run").
boost::asio::awaitable<Result<std::vector<records::PhysicalFunctionRunDB>>> in_flight_attempts(CatalogConnection& db);

// The workers of the attempts, highest id first in each chunk of attempts; a failure names the workers.
boost::asio::awaitable<Result<std::vector<records::WorkerDB>>>
attempts_workers(CatalogConnection& db, std::span<const objects::PhysicalFunctionRunId> attempts);

// The function versions with the base path of their bundle (the version's own stage path when it has
// no bundle row), chunk after chunk; a failure names the functions.
boost::asio::awaitable<Result<std::vector<records::FunctionDBWithBundlePath>>>
functions_with_bundle_path(CatalogConnection& db, std::span<const objects::FunctionVersionId> versions);

// The attempts Dispatched before `cutoff`, earliest dispatched first ("Physical Function Run").
boost::asio::awaitable<Result<std::vector<records::PhysicalFunctionRunDB>>>
attempts_dispatched_before(CatalogConnection& db, const objects::AtTime& cutoff);

// The attempts by id, chunk after chunk ("Physical Function Run").
boost::asio::awaitable<Result<std::vector<records::PhysicalFunctionRunDB>>>
attempts_by_ids(CatalogConnection& db, std::span<const objects::PhysicalFunctionRunId> attempts);

// The workers Failed, ended at `at`, their start as it was, chunk after chunk; none written for no
// worker. A failure names the workers.
boost::asio::awaitable<Result<void>> fail_workers(CatalogConnection& db, std::span<const objects::WorkerId> workers,
                                                  const objects::AtTime& at);

} // namespace qx::queries
