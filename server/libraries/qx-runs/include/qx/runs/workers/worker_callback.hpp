#pragma once
// A worker's report on itself: its row takes the first start, the end when one is given, and the
// reported status (a late Running never reopens a finished worker, nor one asked to stop). Trigger workers report here;
// function-run workers through the callback of their attempt, which records the same on the row.

#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "qx/objects/enums.hpp"
#include "qx/queries/daos/run_status.hpp"
#include "qx/queries/statement.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/params.hpp"
#include "qx/records/worker_messages.hpp"
#include "qx/runs/status/callback.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::runs {

namespace asio = boost::asio;

// The stored status a report sets: Running R, Done D, Failed F, Stopped SP.
objects::WorkerStatus worker_status_of_report(objects::WorkerCallbackStatus status);

// What the report writes on the worker's row: the first start, the end when one is given, and the
// status (a late Running never reopens a finished worker, nor one asked to stop).
queries::WorkerReportWrite worker_report_write(const objects::WorkerId& worker, const UpdateWorkerExecution& report);

// The step the report's round trip runs in: the span "worker.callback" of the worker.
queries::ReportStep worker_report_step(const objects::WorkerId& worker);

// Records the report on the worker's row and scopes the transaction to the worker's project, in one
// statement that also takes `locks` (one of queries::status_writes' lock statements) when given; the
// worker's project. No such worker: not found, naming "Worker", with nothing written or locked.
asio::awaitable<Result<objects::ProjectId>> report_on_worker(queries::CatalogConnection& db,
                                                             const objects::WorkerId& worker,
                                                             const UpdateWorkerExecution& report,
                                                             const std::optional<queries::Sql>& locks);

using WorkerCallbackRequest = records::UpdateRequest<records::WorkerIdParam, records::ResponseMessagePayload>;

using WorkerCallbackService = tower::ContextService<WorkerCallbackRequest, tower::Unit, tower::ProvideService<>,
                                                    tower::TransactionService, tower::SystemScopeService>;

// Built once at start-up, on the read-write serving pool.
WorkerCallbackService worker_callback_service(std::shared_ptr<database::ServingPool> pool);

} // namespace qx::runs
