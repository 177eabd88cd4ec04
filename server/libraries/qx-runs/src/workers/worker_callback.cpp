// A worker's report recorded on its own row, for trigger workers on their callback and for
// function-run workers inside the callback of their attempt.
#include "qx/runs/workers/worker_callback.hpp"

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "qx/common/log_span.hpp"
#include "qx/common/logging.hpp"
#include "qx/queries/daos/run_status.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {

// The reference is static, so the log target is looked up at the first call and reused afterwards.
spdlog::logger& worker_report_log() {
  static spdlog::logger& log = common::log_target("qx_services::workers::callback");
  return log;
}

// The body is converted before anything is written, so a report that cannot be converted fails
// without touching the worker's row. No locks are passed, and the project that comes back is
// dropped because the reply is empty.
asio::awaitable<Result<tower::Unit>> worker_callback_steps(WorkerCallbackService::Ctx& ctx) {
  const WorkerCallbackRequest& request = ctx.request;
  QX_CO_TRY(auto report, update_worker_execution(request.body));
  QX_CO_CHECK(co_await report_on_worker(*ctx.connection, request.params.worker_id, report, std::nullopt));
  co_return tower::Unit{};
}

} // namespace

// The switch has no default, which lets the compiler warn when a new report status is not handled.
// A value outside the enumeration falls through to the last return and counts as Failed.
objects::WorkerStatus worker_status_of_report(objects::WorkerCallbackStatus status) {
  switch (status) {
  case objects::WorkerCallbackStatus::Running: return objects::WorkerStatus::Running;
  case objects::WorkerCallbackStatus::Done: return objects::WorkerStatus::Done;
  case objects::WorkerCallbackStatus::Failed: return objects::WorkerStatus::Failed;
  case objects::WorkerCallbackStatus::Stopped: return objects::WorkerStatus::Stopped;
  }
  return objects::WorkerStatus::Failed;
}

// The list of statuses that hold the write back is filled for Running alone. A Done report for a
// worker at StopRequested carries an empty list, while a Running one carries a list that contains
// StopRequested.
queries::WorkerReportWrite worker_report_write(const objects::WorkerId& worker, const UpdateWorkerExecution& report) {
  queries::WorkerReportWrite out{
      worker, report.started_on, report.ended_on, worker_status_of_report(report.status), {}};
  // A late Running leaves a finished worker finished, and one asked to stop stopping: overwriting a
  // scheduled stop would keep an old trigger worker running for ever.
  if (report.status == objects::WorkerCallbackStatus::Running) {
    using S = objects::WorkerStatus;
    out.unless_status = {S::Done, S::Failed, S::Error, S::Canceled, S::StopScheduled, S::StopRequested, S::Stopped};
  }
  return out;
}

// The id is captured by value because the step is called after this function has returned. The
// inner coroutine reads it from the closure, so the closure must live until the awaited step has
// finished.
queries::ReportStep worker_report_step(const objects::WorkerId& worker) {
  return [worker](asio::awaitable<Result<void>> write) -> asio::awaitable<Result<void>> {
    // Passed as a callable, so the text is formatted when the span asks for it and not up front.
    auto fields = [&] { return fmt::format("worker_id={}", worker.text()); };
    co_return co_await common::step_span("worker.callback", fields, worker_report_log(), std::move(write));
  };
}

// The shared way to record a report, with or without a locks statement to go with the write. It
// returns the project that the write reports, for callers that need it.
asio::awaitable<Result<objects::ProjectId>> report_on_worker(queries::CatalogConnection& db,
                                                             const objects::WorkerId& worker,
                                                             const UpdateWorkerExecution& report,
                                                             const std::optional<queries::Sql>& locks) {
  // The qualified name selects the query, not this function of the same name. Write and logging
  // step are both built from the same worker id, so the span names the row being written.
  QX_CO_TRY(auto reported, co_await queries::report_on_worker(db, worker_report_write(worker, report), locks, {},
                                                              worker_report_step(worker)));
  co_return std::move(reported.project);
}

WorkerCallbackService worker_callback_service(std::shared_ptr<database::ServingPool> pool) {
  return WorkerCallbackService(std::move(pool), worker_callback_steps);
}

} // namespace qx::runs

QX_SERVICE_ENVELOPE(qx::runs::WorkerCallbackService);
