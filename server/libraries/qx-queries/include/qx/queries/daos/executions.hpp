#pragma once
// The catalog reads and writes of executions besides their plan's rows: what an execute checks before
// it plans (the latest execution of the version, the attempt of its run, the lock and the execution
// of an external uid), the runs of a new execution that start on hold, the input positions of a stored
// execution's runs, and the rows of the execution, transaction and run lists. Each runs its own
// statements, decodes what they answer and fails naming its entity, so a caller never sees a row or a
// driver failure.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/entity_access.hpp"
#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/catalog_connection.hpp"
#include "qx/queries/statement.hpp"
#include "qx/records/rows/executions.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/runs.hpp"

namespace qx::queries {

// The pools the execution services are built from.
using ExecutionPool = database::ServingPool;

// ---- what an execute checks ------------------------------------------------------------------------

// The newest execution of the function version started the given way, if any ("Execution").
boost::asio::awaitable<Result<std::optional<records::ExecutionDB>>>
latest_execution_of_version(CatalogConnection& db, const objects::FunctionVersionId& version,
                            objects::TriggerType trigger_type);

// The newest run of the execution for the function version, if any ("Logical Function Run").
boost::asio::awaitable<Result<std::optional<records::LogicalFunctionRunDB>>>
execution_run_of_version(CatalogConnection& db, const objects::ExecutionId& execution,
                         const objects::FunctionVersionId& version);

// The newest run of the execution for the function, if any ("Logical Function Run").
boost::asio::awaitable<Result<std::optional<records::LogicalFunctionRunDB>>>
execution_run_of_function(CatalogConnection& db, const objects::ExecutionId& execution,
                          const objects::FunctionId& function);

// The attempt the run's current pointer designates, if it designates one that exists (the pointer's
// entity, then "Physical Function Run").
boost::asio::awaitable<Result<std::optional<records::PhysicalFunctionRunDB>>>
current_attempt_of_run(CatalogConnection& db, const objects::LogicalFunctionRunId& run);

// Waits for the lock of the function's external uid, held until the transaction ends ("Execution").
boost::asio::awaitable<Result<void>> lock_external_uid(CatalogConnection& db, const objects::FunctionId& function,
                                                       const objects::ExternalUid& uid);

// The newest execution of the function carrying the external uid, if any ("Execution").
boost::asio::awaitable<Result<std::optional<records::ExecutionDB>>>
execution_of_external_uid(CatalogConnection& db, const objects::FunctionId& function, const objects::ExternalUid& uid);

// ---- the runs that start on hold -------------------------------------------------------------------

// The ids of the execution's runs, among `candidates`, that must start on hold at `at`, in the order
// the database answers ("Logical Function Run").
boost::asio::awaitable<Result<std::vector<std::string>>>
runs_starting_on_hold(CatalogConnection& db, const objects::ExecutionId& execution, const objects::AtTime& at,
                      std::span<const objects::LogicalFunctionRunId> candidates);

// Sets the runs OnHold, in one statement, warning of the chunking ("Logical Function Run").
boost::asio::awaitable<Result<void>> put_runs_on_hold(CatalogConnection& db,
                                                      std::span<const objects::LogicalFunctionRunId> runs);

// ---- a stored execution ----------------------------------------------------------------------------

// The input index of each run's input by (the run's function id, dependency position, version
// position); the first of repeats counts.
using ExecutionInputPositions = std::map<std::tuple<std::string, std::int32_t, std::int32_t>, std::int32_t>;

// The input positions of the execution's runs of the functions ("Logical Function Run Input").
boost::asio::awaitable<Result<ExecutionInputPositions>>
execution_input_positions(CatalogConnection& db, const objects::ExecutionId& execution,
                          std::span<const objects::FunctionId> functions);

// ---- lists -----------------------------------------------------------------------------------------

// The execution's row of the status view, its status computed from one pass over its runs; none is
// the "Execution" not-found.
boost::asio::awaitable<Result<records::ExecutionDBWithStatus>>
execution_with_status_row(CatalogConnection& db, const objects::ExecutionId& execution);

// The function versions of the execution's runs, in run order with repeats, as chunked reads give
// them: chunk after chunk, within a chunk the newest version id first; in one statement, which numbers
// and chunks the runs itself and sends only the functions. Warns of the chunking itself ("Function").
boost::asio::awaitable<Result<std::vector<records::FunctionDBWithNames>>>
functions_of_execution_runs(CatalogConnection& db, const objects::ExecutionId& execution);

} // namespace qx::queries
