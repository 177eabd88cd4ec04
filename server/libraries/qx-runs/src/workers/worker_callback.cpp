// A worker's report recorded on its own row, for trigger workers on their callback and for
// function-run workers inside the callback of their attempt.
#include "qx/runs/workers/worker_callback.hpp"

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "qx/common/log_span.hpp"
#include "qx/common/logging.hpp"
#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/database/sql_error.hpp"
#include "qx/objects/bindings.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/runs_statements.hpp"
#include "qx/tower/project_scope.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {

constexpr queries::Relation<records::WorkerDB> reported_workers =
    queries::relation<records::WorkerDB, objects::WorkerColumns>();

spdlog::logger& worker_report_log() {
  static spdlog::logger& log = common::log_target("qx_services::workers::callback");
  return log;
}

asio::awaitable<Result<tower::Unit>> worker_callback_steps(WorkerCallbackService::Ctx& ctx) {
  const WorkerCallbackRequest& request = ctx.request;
  QX_CO_TRY(auto report, update_worker_execution(request.body));
  QX_CO_TRY(auto worker, co_await queries::select_one_by(*ctx.connection, reported_workers, request.params.worker_id));
  QX_CO_CHECK(co_await tower::apply_project_scope(ctx.connection, worker.project_id));
  QX_CO_CHECK(co_await update_worker_on_report(*ctx.connection, worker.id, report));
  co_return tower::Unit{};
}

} // namespace

objects::WorkerStatus worker_status_of_report(objects::WorkerCallbackStatus status) {
  switch (status) {
  case objects::WorkerCallbackStatus::Running: return objects::WorkerStatus::Running;
  case objects::WorkerCallbackStatus::Done: return objects::WorkerStatus::Done;
  case objects::WorkerCallbackStatus::Failed: return objects::WorkerStatus::Failed;
  case objects::WorkerCallbackStatus::Stopped: return objects::WorkerStatus::Stopped;
  }
  return objects::WorkerStatus::Failed;
}

namespace {
asio::awaitable<Result<void>> write_worker_report(database::DomainConnection<database::Apiserver>& db,
                                                  const objects::WorkerId& worker,
                                                  const UpdateWorkerExecution& report) {
  const objects::WorkerStatus status = worker_status_of_report(report.status);
  // A late Running leaves a finished worker finished, and one asked to stop stopping: overwriting a
  // scheduled stop would keep an old trigger worker running for ever.
  const bool running = report.status == objects::WorkerCallbackStatus::Running;
  QX_CO_TRY(auto statement, queries::record_worker_report(worker, report.started_on, report.ended_on, status, running));
  // The written values go with a failure, which the step's span logs.
  const objects::Binding written[] = {
      {"started_on", report.started_on ? report.started_on->to_text() : std::string("None")},
      {"ended_on", report.ended_on ? report.ended_on->to_text() : std::string("None")},
      {"status", std::string(objects::code(status))}};
  QX_CO_CHECK(co_await database::execute_of(db, "Update Worker", statement, written));
  co_return Result<void>{};
}
} // namespace

asio::awaitable<Result<void>> update_worker_on_report(database::DomainConnection<database::Apiserver>& db,
                                                      const objects::WorkerId& worker,
                                                      const UpdateWorkerExecution& report) {
  auto write = write_worker_report(db, worker, report);
  auto fields = [&] { return fmt::format("worker_id={}", worker.text()); };
  co_return co_await common::step_span("worker.callback", fields, worker_report_log(), std::move(write));
}

WorkerCallbackService worker_callback_service(std::shared_ptr<database::ServingPool> pool) {
  return WorkerCallbackService(std::move(pool), worker_callback_steps);
}

} // namespace qx::runs
