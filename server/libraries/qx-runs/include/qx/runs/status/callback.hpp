#pragma once
// A worker's report on the attempt it runs: the worker row, the attempt, the logical runs the attempt
// carries through the status machine, the pointers of a finished newer attempt, what the attempt
// wrote on its table data versions, and a wake-up of the scheduler once committed. One transaction.

#include <memory>
#include <optional>

#include "qx/functions/scheduler_notify.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/worker_messages.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::runs {

// The ids of the callback's path.
struct PhysicalFunctionRunWorkerIdParam {
  objects::PhysicalFunctionRunId function_run_id;
  objects::WorkerId worker_id;
};
QX_RECORD(PhysicalFunctionRunWorkerIdParam, (function_run_id, worker_id))

// The report as the steps use it: times as UTC, the buckets of the end and the metrics of what was
// written, each absent when the report does not give it.
struct UpdateWorkerExecution {
  objects::WorkerCallbackStatus status;
  std::optional<objects::AtTime> started_on;
  std::optional<objects::AtTime> ended_on;
  std::optional<objects::EpochMs> ended_on_hour_ms;
  std::optional<objects::EpochMs> ended_on_day_ms;
  std::optional<objects::EpochMs> ended_on_week_ms;
  std::optional<objects::EpochMs> ended_on_month_ms;
  std::optional<objects::TableVersionCount> metric_table_versions;
  std::optional<objects::RowCount> metric_rows;
  std::optional<objects::ByteCount> metric_data_bytes;
};

Result<UpdateWorkerExecution> update_worker_execution(const records::ResponseMessagePayload& report);

using FunctionRunCallbackRequest =
    records::UpdateRequest<PhysicalFunctionRunWorkerIdParam, records::ResponseMessagePayload>;

using FunctionRunCallbackService =
    tower::ContextService<FunctionRunCallbackRequest, tower::Unit, tower::ProvideService<functions::SchedulerNotify>,
                          tower::TransactionService, tower::SystemScopeService>;

// Built once at start-up, on the read-write serving pool.
FunctionRunCallbackService function_run_callback_service(std::shared_ptr<database::ServingPool> pool,
                                                         std::shared_ptr<functions::SchedulerNotify> notify);

} // namespace qx::runs
