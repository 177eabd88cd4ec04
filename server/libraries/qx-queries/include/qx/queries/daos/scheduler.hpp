#pragma once
// The scheduler's reads and writes: the ready runs (walked in trigger order, read among some, held
// for a request tick), the runs a narrower read looks at, the attempts waiting for a worker and their
// table data versions, the status writes of the runs and attempts a tick dispatches, a run or trigger
// worker sent back when its message is rolled back, the trigger workers each block selects and the
// changes of their rows, and the savepoints a tick keeps one run's or one message's writes under.
// Each runs its own statements, with the planner settings they were measured with, decodes what they
// answer and fails naming its entity.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/catalog_connection.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/records/rows/workers.hpp"

namespace qx::queries {

using SchedulerPool = database::ServingPool;

// ---- savepoints -----------------------------------------------------------------------------------

// SAVEPOINT, ROLLBACK TO SAVEPOINT (which keeps it set) and RELEASE SAVEPOINT of `name`, one of the
// callers' constants; a failure is "Savepoint"'s.
boost::asio::awaitable<Result<void>> set_savepoint(CatalogConnection& db, std::string_view name);
boost::asio::awaitable<Result<void>> roll_back_to_savepoint(CatalogConnection& db, std::string_view name);
boost::asio::awaitable<Result<void>> release_savepoint(CatalogConnection& db, std::string_view name);

// Runs the writes inside a savepoint of their own: their outcome, after they were kept (success) or
// undone (failure). The outer failure is that of the savepoint itself.
template <class T>
boost::asio::awaitable<Result<Result<T>>> contained(CatalogConnection& db, std::string_view name,
                                                    boost::asio::awaitable<Result<T>> work) {
  QX_CO_CHECK(co_await set_savepoint(db, name));
  Result<T> outcome = co_await std::move(work);
  if (!outcome) {
    QX_CO_CHECK(co_await roll_back_to_savepoint(db, name));
  }
  QX_CO_CHECK(co_await release_savepoint(db, name));
  co_return outcome;
}

// ---- the ready runs -------------------------------------------------------------------------------

// The waiting runs (Scheduled, ReScheduled) with no blocking input at `at`, walked in trigger order
// (from `from` on when given), at most `limit`. A failure is "Logical Function Run"'s.
boost::asio::awaitable<Result<std::vector<records::LogicalFunctionRunDB>>>
walk_ready_runs(CatalogConnection& db, const objects::AtTime& at, std::uint64_t limit,
                std::optional<objects::TriggeredOn> from);

// Every ready run at `at` among `ids`, in trigger order ("Logical Function Run").
boost::asio::awaitable<Result<std::vector<records::LogicalFunctionRunDB>>>
ready_runs_among(CatalogConnection& db, const objects::AtTime& at, std::span<const objects::LogicalFunctionRunId> ids);

// The runs that read the tables of the `done` runs and the waiting runs of the `executions`, at most
// `most` + 1, in no order, a run perhaps more than once; none read for no run and no execution
// ("Logical Function Run").
boost::asio::awaitable<Result<std::vector<objects::LogicalFunctionRunId>>>
scoped_run_ids(CatalogConnection& db, std::span<const objects::LogicalFunctionRunId> done,
               std::span<const objects::ExecutionId> executions, std::uint64_t most);

// The candidates still ready at `at`, in trigger order, each held until the transaction ends; one
// being changed right now is skipped. None read for no candidate ("Logical Function Run").
boost::asio::awaitable<Result<std::vector<records::LogicalFunctionRunDB>>>
hold_ready_runs(CatalogConnection& db, const objects::AtTime& at,
                std::span<const objects::LogicalFunctionRunId> candidates);

// The runs to Requested, chunk after chunk ("Logical Function Run"); none written for no id.
boost::asio::awaitable<Result<void>> write_runs_requested(CatalogConnection& db,
                                                          std::span<const objects::LogicalFunctionRunId> ids);

// The attempts to Dispatched at `at`, chunk after chunk ("Update Physical Function Run"); none written
// for no id.
boost::asio::awaitable<Result<void>> write_attempts_dispatched(CatalogConnection& db,
                                                               std::span<const objects::PhysicalFunctionRunId> ids,
                                                               const objects::AtTime& at);

// ---- attempts waiting for a worker ----------------------------------------------------------------

// The attempts in Requested without a worker, oldest trigger first, at most `limit`, each held until
// the transaction ends; one being changed right now is skipped ("Physical Function Run").
boost::asio::awaitable<Result<std::vector<records::PhysicalFunctionRunDB>>>
hold_attempts_without_worker(CatalogConnection& db, std::uint64_t limit);

// The table data versions of the attempts, newest trigger first in each chunk of attempts ("Physical
// Table Data Version").
boost::asio::awaitable<Result<std::vector<records::PhysicalTableDataVersionDB>>>
attempts_data_versions(CatalogConnection& db, std::span<const objects::PhysicalFunctionRunId> attempts);

// ---- what a rolled-back message sends back --------------------------------------------------------

// The run back to Scheduled, only while it is Requested and `attempt` is still Dispatched: the rows
// written ("Update Logical Function Run").
boost::asio::awaitable<Result<std::uint64_t>> run_back_to_scheduled(CatalogConnection& db,
                                                                    const objects::LogicalFunctionRunId& run,
                                                                    const objects::PhysicalFunctionRunId& attempt);

// The trigger worker back to Scheduled from Requested (or, for a stop, to StopScheduled from
// StopRequested): the rows written ("Update Worker").
boost::asio::awaitable<Result<std::uint64_t>> trigger_worker_asked_again(CatalogConnection& db,
                                                                         const objects::WorkerId& worker, bool stop);

// The failure of a logical run looked for and not found: not found, naming "Logical Function Run".
QxError logical_run_not_found();

// ---- trigger workers ------------------------------------------------------------------------------

// The trigger workers of a type and status, enabled or not, that a block selects.
struct TriggerWorkerSelection {
  bool worker_enabled = true;
  objects::WorkerType worker_type{};
  objects::WorkerStatus status{};
};

// The workers of each selection, newest id first, each held until the transaction ends (one being
// changed right now is skipped), in one round trip, in the selections' order; a failure names the
// workers with their names.
boost::asio::awaitable<Result<std::vector<std::vector<records::WorkerDBWithNames>>>>
read_trigger_workers(CatalogConnection& db, std::span<const TriggerWorkerSelection> selections);

// The update of a worker row: `started_on` only where still empty, `ended_on` when given, `status`
// always.
struct UpdateWorkerDB {
  std::optional<objects::AtTime> started_on;
  std::optional<objects::AtTime> ended_on;
  objects::WorkerStatus status{};
};
struct UpdateWorkerMessageStatusDB {
  objects::WorkerMessageStatus message_status{};
};

// One statement per 100 ids; no statement for no id. The rows updated ("Update Worker", "Update
// Worker Message Status").
boost::asio::awaitable<Result<std::uint64_t>> update_workers_by_ids(CatalogConnection& db, const UpdateWorkerDB& update,
                                                                    std::span<const objects::WorkerId> ids);
boost::asio::awaitable<Result<std::uint64_t>>
update_worker_message_status_by_ids(CatalogConnection& db, const UpdateWorkerMessageStatusDB& update,
                                    std::span<const objects::WorkerId> ids);

} // namespace qx::queries
