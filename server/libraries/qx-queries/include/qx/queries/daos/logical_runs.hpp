#pragma once
// The reads and writes of logical runs and their attempts that the run services share: the logical
// runs of many executions, the run that stands for each attempt, the logical table data version
// pointers in force at a time; what new attempts are minted from (the versions, patches, tables and
// base paths of one run or of a dispatch's batch) and the inserts of attempts and their physical table
// data versions; the reads of a replay (the run locked, its pointer, an attempt still in flight, the
// version and patch it runs); and the reads of function runs (a page of the list, the attempt bound to
// a version's run in an execution). Each runs its own statements, decodes what they answer and fails
// naming its entity.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/catalog_connection.hpp"
#include "qx/queries/statement.hpp"
#include "qx/queries/status_writes.hpp"
#include "qx/records/rows/collections.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/executions.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/records/rows/tables.hpp"

namespace qx::objects {
class ListQueryParams;
struct ListCondition;
} // namespace qx::objects

namespace qx::queries {

// ---- the runs of executions and attempts ----------------------------------------------------------

// The logical runs of the executions, newest triggered first within each chunk of ids.
boost::asio::awaitable<Result<std::vector<records::LogicalFunctionRunDB>>>
chunked_live_query_instance(CatalogConnection& db, std::span<const objects::ExecutionId> executions);

// Runs by execution, then by function.
using RunsByExecutionAndFunction =
    std::map<objects::ExecutionId, std::map<objects::FunctionId, records::LogicalFunctionRunDB>>;

// The attempts with the run that stands for each (status_writes::attempts_with_runs), read by the
// attempts' and runs' indexes: the attempts grow by a tick's batch at a time, and the plan the
// connection kept from the first of them would scan them all. A failure names the entity.
boost::asio::awaitable<Result<std::vector<status_writes::ReportedAttempt>>>
attempts_with_runs(CatalogConnection& db, std::span<const std::string> attempts, std::string_view entity);

// The run that stands for the execution and function of each attempt (the earliest triggered, the
// smaller id on a tie), read by those keys alone (one statement, whatever the number of attempts); an
// attempt whose pair has no run, or that does not exist, adds nothing. A failure names "Logical
// Function Run".
boost::asio::awaitable<Result<RunsByExecutionAndFunction>>
runs_of_attempts(CatalogConnection& db, std::span<const objects::PhysicalFunctionRunId> attempts);

// For each logical table data version, the pointer row in force at the time (the latest set_on not
// after it, the greater id on a tie) that also passes the extra condition; none for a version
// without such a row. Rows come chunk after chunk, each chunk by set_on ascending.
boost::asio::awaitable<Result<std::vector<records::LogicalTableDataVersionPointerDB>>>
versioned_list_query_instance(CatalogConnection& db, std::span<const objects::LogicalTableDataVersionId> versions,
                              const objects::AtTime& at, std::optional<Sql> extra = std::nullopt);

// ---- minting attempts -----------------------------------------------------------------------------

// The path a version writes under: its own base path, else its collection's effective one.
using BasePaths = std::map<objects::FunctionVersionId, std::optional<objects::BasePath>>;

// The base paths of the versions, chunk after chunk ("Function"); the chunking is warned of.
boost::asio::awaitable<Result<BasePaths>>
function_version_base_paths(CatalogConnection& db, std::span<const objects::FunctionVersionId> versions);

// Inserts attempts and table data versions, at most 100 rows per statement, in the given order.
boost::asio::awaitable<Result<void>>
insert_physical_function_runs(CatalogConnection& db, std::span<const records::PhysicalFunctionRunDB> rows);
boost::asio::awaitable<Result<void>>
insert_physical_table_data_versions(CatalogConnection& db, std::span<const records::PhysicalTableDataVersionDB> rows);

// Inserts one attempt.
boost::asio::awaitable<Result<void>> insert_physical_function_run(CatalogConnection& db,
                                                                  const records::PhysicalFunctionRunDB& row);

// The rows of the function versions of the ids, newest first within each chunk of ids; an id that
// is no function version has none.
boost::asio::awaitable<Result<std::vector<records::FunctionDB>>>
function_versions_of(CatalogConnection& db, std::span<const objects::FunctionVersionId> versions);

// The rows of the patches of the ids, newest first within each chunk of ids.
boost::asio::awaitable<Result<std::vector<records::FunctionPatchDB>>>
function_patches_of(CatalogConnection& db, std::span<const objects::FunctionVersionId> patches);

// The newest patch of each version as of the time; a version without one has none.
boost::asio::awaitable<Result<std::vector<records::FunctionPatchDB>>>
newest_patches_at(CatalogConnection& db, std::span<const objects::FunctionVersionId> versions,
                  const objects::AtTime& at);

// The table rows of the versions, newest row id first within each chunk of versions.
boost::asio::awaitable<Result<std::vector<records::TableDB>>>
tables_of_function_versions(CatalogConnection& db, std::span<const objects::FunctionVersionId> versions);

// ---- a replay's reads -----------------------------------------------------------------------------

// The run by its id, locked until the transaction ends; none is the logical runs' not-found failure.
boost::asio::awaitable<Result<records::LogicalFunctionRunDB>>
lock_run_for_replay(CatalogConnection& db, const objects::LogicalFunctionRunId& run);

// The run's pointer row in force at the time; none is the run pointers' not-found failure.
boost::asio::awaitable<Result<records::LogicalFunctionRunPointerDB>>
run_pointer_in_force_at(CatalogConnection& db, const objects::LogicalFunctionRunId& run, const objects::AtTime& at);

// The newest attempt of the execution and function still requested, dispatched or running, or none.
boost::asio::awaitable<Result<std::optional<records::PhysicalFunctionRunDB>>>
find_attempt_in_flight(CatalogConnection& db, const objects::ExecutionId& execution,
                       const objects::FunctionId& function);

// The function version of the id, newest row first, or none when the id is no function version.
boost::asio::awaitable<Result<std::optional<records::FunctionDB>>>
find_function_version(CatalogConnection& db, const objects::FunctionVersionId& version);

// The patch of the id, newest row first; none is the patches' not-found failure.
boost::asio::awaitable<Result<records::FunctionPatchDB>> function_patch(CatalogConnection& db,
                                                                        const objects::FunctionVersionId& patch);

// The newest patch of the version as of the time, or none.
boost::asio::awaitable<Result<std::optional<records::FunctionPatchDB>>>
newest_patch_at(CatalogConnection& db, const objects::FunctionVersionId& version, const objects::AtTime& at);

// ---- function runs --------------------------------------------------------------------------------

// The page of function runs with names that the list query selects, narrowed by the caller's own
// conditions, in the page's order; a failure names "Function Run".
boost::asio::awaitable<Result<std::vector<records::FunctionRun>>>
function_run_page(CatalogConnection& db, const objects::ListQueryParams& query,
                  std::span<const objects::ListCondition> own);

// The newest logical run of the version in the execution; none is the logical runs' not-found failure.
boost::asio::awaitable<Result<records::LogicalFunctionRunDB>>
newest_logical_run_of_version(CatalogConnection& db, const objects::ExecutionId& execution,
                              const objects::FunctionVersionId& version);

// The run's current pointer, or none.
boost::asio::awaitable<Result<std::optional<records::LogicalFunctionRunPointerDB>>>
find_current_run_pointer(CatalogConnection& db, const objects::LogicalFunctionRunId& run);

// The attempt with its names, newest row first; none is the view's not-found failure.
boost::asio::awaitable<Result<records::PhysicalFunctionRunDBWithNames>>
attempt_with_names(CatalogConnection& db, const objects::PhysicalFunctionRunId& attempt);

// The active and enabled current version of the function in the collection, each named by id or
// name; none is the "Function" not-found failure.
boost::asio::awaitable<Result<records::FunctionDBWithNames>>
enabled_current_function(CatalogConnection& db, const objects::CollectionIdName& collection,
                         const objects::FunctionIdName& function);

// The execution of the id; none is the executions' not-found failure, which with `with_key` says the
// id it looked for.
boost::asio::awaitable<Result<records::ExecutionDB>>
execution_of_id(CatalogConnection& db, const objects::ExecutionId& execution, bool with_key);

// The collection of the id as collections_resolved has it; none is its not-found failure.
boost::asio::awaitable<Result<records::CollectionDB>> resolved_collection(CatalogConnection& db,
                                                                          const objects::CollectionId& collection);

} // namespace qx::queries
