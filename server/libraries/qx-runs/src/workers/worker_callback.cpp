// A worker's report recorded on its own row, for trigger workers on their callback and for
// function-run workers inside the callback of their attempt.
#include "qx/runs/workers/worker_callback.hpp"

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "qx/common/log_span.hpp"
#include "qx/common/logging.hpp"
#include "qx/database/access.hpp"
#include "qx/database/batch.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/database/serving.hpp"
#include "qx/database/sql_error.hpp"
#include "qx/objects/bindings.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/status_writes.hpp"
#include "qx/tower/service_envelope.hpp"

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
  QX_CO_CHECK(co_await report_on_worker(*ctx.connection, request.params.worker_id, report, std::nullopt));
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
using queries::status_writes::WorkerRowChange;

WorkerRowChange worker_row_change(const UpdateWorkerExecution& report) {
  WorkerRowChange change{queries::field_sql_value(report.started_on),
                         std::nullopt,
                         queries::field_sql_value(worker_status_of_report(report.status)),
                         {}};
  if (report.ended_on)
    change.ended_on = queries::field_sql_value(report.ended_on);
  // A late Running leaves a finished worker finished, and one asked to stop stopping: overwriting a
  // scheduled stop would keep an old trigger worker running for ever.
  if (report.status == objects::WorkerCallbackStatus::Running) {
    using S = objects::WorkerStatus;
    change.unless_status = {queries::field_sql_value(S::Done),          queries::field_sql_value(S::Failed),
                            queries::field_sql_value(S::Error),         queries::field_sql_value(S::Canceled),
                            queries::field_sql_value(S::StopScheduled), queries::field_sql_value(S::StopRequested),
                            queries::field_sql_value(S::Stopped)};
  }
  return change;
}

QxError worker_report_failure(database::PgError error, const UpdateWorkerExecution& report) {
  const objects::Binding written[] = {
      {"started_on", report.started_on ? report.started_on->to_text() : std::string("None")},
      {"ended_on", report.ended_on ? report.ended_on->to_text() : std::string("None")},
      {"status", std::string(objects::code(worker_status_of_report(report.status)))}};
  return database::entity_failure("Update Worker", std::move(error), written);
}

// What the report's statement answered, and what the statements sent behind it did (none when the
// report's statement ran alone).
struct ReportRows {
  database::PgRows report;
  std::optional<std::expected<std::vector<database::PgRows>, database::PgBatchError>> behind;
};

// Runs the report's statement, and `behind` after it in the same round trip when there are any. A
// failure of the report's statement is the write's, with the written values; one of `behind` is
// handed back, by its place among them.
asio::awaitable<Result<ReportRows>> write_worker_report(database::DomainConnection<database::Apiserver>& db,
                                                        const objects::SqlStatement& statement,
                                                        const UpdateWorkerExecution& report,
                                                        std::span<const objects::SqlStatement> behind) {
  // Planned for its values (the report's locks, the worker's change), it took longer to plan than to
  // run (0.28 ms against 0.15 ms); its plan depends on none of them. Every row it reads is read by its
  // key: the generic plan is made from the tables' sizes of its time, and in a fan-out's first seconds
  // the attempts grow from a few to thousands, which it then scanned for the execution to lock (1 ms
  // a callback at 1,000 attempts, a quarter of the writer's time in the statements). What goes out
  // behind it reads by keys too, and shares its settings. Alone, it stays a query: a query that opens
  // its transaction runs again when the server no longer takes a cached statement; a batch does not.
  if (behind.empty()) {
    auto rows = co_await database::on_generic_plan_by_index(db, database::run_rows(db, statement));
    if (!rows)
      co_return std::unexpected(worker_report_failure(std::move(rows).error(), report));
    co_return ReportRows{std::move(*rows), std::nullopt};
  }
  std::vector<objects::SqlStatement> statements;
  statements.reserve(behind.size() + 1);
  statements.push_back(statement);
  statements.insert(statements.end(), behind.begin(), behind.end());
  auto rows = co_await database::on_generic_plan_by_index(db, database::run_batch(db, statements));
  if (rows) {
    database::PgRows first = std::move(rows->front());
    rows->erase(rows->begin());
    co_return ReportRows{std::move(first), std::move(*rows)};
  }
  database::PgBatchError failed = std::move(rows).error();
  if (failed.index == 0 || failed.before.empty())
    co_return std::unexpected(worker_report_failure(std::move(failed.error), report));
  database::PgRows first = std::move(failed.before.front());
  failed.before.erase(failed.before.begin());
  failed.index -= 1;
  co_return ReportRows{std::move(first), std::unexpected(std::move(failed))};
}

asio::awaitable<Result<ReportRows>> record_report(database::DomainConnection<database::Apiserver>& db,
                                                  const objects::WorkerId& worker, const UpdateWorkerExecution& report,
                                                  const std::optional<queries::Sql>& locks,
                                                  std::span<const objects::SqlStatement> behind) {
  const objects::SqlStatement statement =
      queries::status_writes::report_on_worker(worker, worker_row_change(report), locks);
  auto write = write_worker_report(db, statement, report, behind);
  auto fields = [&] { return fmt::format("worker_id={}", worker.text()); };
  QX_CO_TRY(auto rows, co_await common::step_span("worker.callback", fields, worker_report_log(), std::move(write)));
  if (rows.report.rows() == 0)
    co_return std::unexpected(database::entity_failure(reported_workers.entity, database::detail::row_not_found()));
  co_return std::move(rows);
}

Result<objects::ProjectId> reported_project(const database::PgRows& rows) {
  auto project = database::read_column<objects::ProjectId>(rows, 0, "project_id");
  if (!project)
    return std::unexpected(database::entity_failure(reported_workers.entity, std::move(project).error()));
  return std::move(*project);
}
} // namespace

asio::awaitable<Result<objects::ProjectId>> report_on_worker(database::DomainConnection<database::Apiserver>& db,
                                                             const objects::WorkerId& worker,
                                                             const UpdateWorkerExecution& report,
                                                             const std::optional<queries::Sql>& locks) {
  QX_CO_TRY(auto rows, co_await record_report(db, worker, report, locks, {}));
  co_return reported_project(rows.report);
}

asio::awaitable<Result<WorkerReportAnd>> report_on_worker_and(database::DomainConnection<database::Apiserver>& db,
                                                              const objects::WorkerId& worker,
                                                              const UpdateWorkerExecution& report,
                                                              const queries::Sql& locks,
                                                              std::span<const objects::SqlStatement> behind) {
  QX_CO_TRY(auto rows, co_await record_report(db, worker, report, locks, behind));
  QX_CO_TRY(auto project, reported_project(rows.report));
  if (!rows.behind)
    co_return WorkerReportAnd{std::move(project), std::vector<database::PgRows>{}};
  co_return WorkerReportAnd{std::move(project), std::move(*rows.behind)};
}

WorkerCallbackService worker_callback_service(std::shared_ptr<database::ServingPool> pool) {
  return WorkerCallbackService(std::move(pool), worker_callback_steps);
}

} // namespace qx::runs

QX_SERVICE_ENVELOPE(qx::runs::WorkerCallbackService);
