#include "qx/runs/status/callback.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qx/objects/clock.hpp"
#include "qx/queries/daos/run_status.hpp"
#include "qx/runs/error_codes.hpp"
#include "qx/runs/status/finish.hpp"
#include "qx/runs/status/physical_runs.hpp"
#include "qx/runs/status/status_update.hpp"
#include "qx/runs/workers/worker_callback.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {
using CallbackCtx = FunctionRunCallbackService::Ctx;
using objects::WorkerCallbackStatus;

// A worker cannot stop its own run through its report: refused, and nothing of the report is kept.
QxError stopped_refused() {
  return QxError::from_located_error(InlineError::at(
      ApiError::InputError, "Cannot stop a function run worker via worker callback.", codes::callback_cannot_stop));
}

Result<std::optional<objects::AtTime>> report_time(const std::optional<std::int64_t>& millis) {
  if (!millis)
    return std::optional<objects::AtTime>();
  auto at = objects::AtTime::from_millis(*millis);
  if (!at)
    return fail(std::move(at).error());
  return std::optional(*at);
}

// The counts of what the report says was written, summed over its tables with data.
struct WrittenMetrics {
  std::int64_t tables = 0, rows = 0, bytes = 0;
  bool any_bytes = false;
};

std::optional<WrittenMetrics> written_metrics(const records::ResponseMessagePayload& report) {
  if (!report.context)
    return std::nullopt;
  WrittenMetrics out;
  std::visit(
      [&](const auto& function) {
        for (const records::WrittenTable& written : function.value.output) {
          std::visit(
              [&](const auto& alt) {
                if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(alt.value)>, records::NoDataTable>) {
                  ++out.tables;
                  out.rows += alt.value.info.row_count.value();
                  if (alt.value.info.data_bytes) {
                    out.bytes += alt.value.info.data_bytes->value();
                    out.any_bytes = true;
                  }
                }
              },
              written.value);
        }
      },
      report.context->value);
  return out;
}

objects::PhysicalFunctionRunStatus attempt_status_of(WorkerCallbackStatus status) {
  switch (status) {
  case WorkerCallbackStatus::Running: return objects::PhysicalFunctionRunStatus::Running;
  case WorkerCallbackStatus::Done: return objects::PhysicalFunctionRunStatus::Done;
  default: return objects::PhysicalFunctionRunStatus::Failed;
  }
}

objects::LogicalFunctionRunStatus run_status_of(WorkerCallbackStatus status) {
  switch (status) {
  case WorkerCallbackStatus::Running: return objects::LogicalFunctionRunStatus::Running;
  case WorkerCallbackStatus::Done: return objects::LogicalFunctionRunStatus::Done;
  default: return objects::LogicalFunctionRunStatus::Failed;
  }
}

// A late report never takes an attempt back: Running leaves Done, Error and Failed attempts as they
// are, Failed leaves a Done attempt.
bool report_may_overwrite(WorkerCallbackStatus report, objects::PhysicalFunctionRunStatus current) {
  using S = objects::PhysicalFunctionRunStatus;
  if (report == WorkerCallbackStatus::Running)
    return current != S::Done && current != S::Error && current != S::Failed;
  if (report == WorkerCallbackStatus::Failed)
    return current != S::Done;
  return true;
}

Result<UpdatePhysicalFunctionRunDB> attempt_change(const UpdateWorkerExecution& report) {
  UpdatePhysicalFunctionRunDBBuilder builder;
  using R = UpdatePhysicalFunctionRunDB;
  builder.set(&R::status, attempt_status_of(report.status));
  builder.set(&R::started_on, report.started_on);
  builder.set(&R::ended_on, report.ended_on);
  builder.set(&R::ended_on_hour_ms, report.ended_on_hour_ms);
  builder.set(&R::ended_on_day_ms, report.ended_on_day_ms);
  builder.set(&R::ended_on_week_ms, report.ended_on_week_ms);
  builder.set(&R::ended_on_month_ms, report.ended_on_month_ms);
  builder.set(&R::metric_table_versions, report.metric_table_versions);
  builder.set(&R::metric_rows, report.metric_rows);
  builder.set(&R::metric_data_bytes, report.metric_data_bytes);
  return builder.build();
}

// The statuses of an attempt that the report leaves as it is (report_may_overwrite).
std::vector<objects::PhysicalFunctionRunStatus> kept_attempt_statuses(WorkerCallbackStatus report) {
  using S = objects::PhysicalFunctionRunStatus;
  std::vector<S> out;
  for (S status : {S::Requested, S::Dispatched, S::Running, S::Done, S::Error, S::Failed})
    if (!report_may_overwrite(report, status))
      out.push_back(status);
  return out;
}

// A Running report (a worker's first report or its heartbeat) on an attempt that is no longer in flight (failed
// for its time, given up, superseded, unknown) says so: without it the answer reads as that of a run going on,
// and the worker would leave the function's code running for nothing.
constexpr std::string_view not_in_flight_group = "FunctionRunCallbackWarning";
constexpr std::string_view not_in_flight_code = "FunctionRunCallbackWarning::0000";

std::optional<records::Message> not_in_flight_warning(WorkerCallbackStatus report,
                                                      const objects::PhysicalFunctionRunId& attempt,
                                                      std::span<const queries::status_writes::ReportedAttempt> read) {
  if (report != WorkerCallbackStatus::Running)
    return std::nullopt;
  for (const queries::status_writes::ReportedAttempt& reported : read)
    if (objects::physical_function_run_in_flight(reported.attempt.status))
      return std::nullopt;
  return records::Message{
      .code = std::string(not_in_flight_code),
      .group = std::string(not_in_flight_group),
      .message = fmt::format("PFR [{}] is not in flight: its worker ends the function's code", attempt.text()),
      .template_ = std::nullopt,
      .args = std::nullopt,
      .link = std::nullopt,
  };
}

// The logical runs the in-flight attempts carry: the run of each attempt's execution and function,
// as it stood when the attempt was read.
std::vector<records::LogicalFunctionRunDB>
carried_runs(std::span<const queries::status_writes::ReportedAttempt> attempts) {
  std::vector<records::LogicalFunctionRunDB> out;
  for (const queries::status_writes::ReportedAttempt& reported : attempts)
    if (objects::physical_function_run_in_flight(reported.attempt.status) && reported.run)
      out.push_back(*reported.run);
  return out;
}

asio::awaitable<Result<tower::Unit>> worker_callback(CallbackCtx& ctx) {
  const FunctionRunCallbackRequest& request = ctx.request;
  const objects::AtTime at(request.context.time);
  QX_CO_TRY(auto report, update_worker_execution(request.body));
  RunsConnection& db = *ctx.connection;
  if (report.status == WorkerCallbackStatus::Stopped) {
    // The worker is found first: an unknown one is not found. What its row took is dropped with the
    // refusal, which rolls the transaction back.
    QX_CO_CHECK(co_await report_on_worker(db, request.params.worker_id, report, std::nullopt));
    co_return fail(stopped_refused());
  }
  const bool done = report.status == WorkerCallbackStatus::Done;

  const objects::PhysicalFunctionRunId& attempt_id = request.params.function_run_id;
  // Reports on one attempt serialise, and so do all writers of its execution's statuses (and, for a
  // Done, all commits): what is read below is what the writer before committed, and stays so until
  // this report commits. The locks are taken with the worker's row and the project's scope.
  // The attempt's write goes out behind the worker's, in its round trip, and so do the reads of the
  // versions the report wrote: they run once the locks are held. What the report writes before the
  // versions' own write changes nothing those reads read, but for a move of the tables' pointers
  // (redirect_at_finish), after which they are read again. Without such a move, the versions' writes
  // go out behind the runs' status write, in its round trip: they and the statuses (and the commit
  // that follows them) read nothing of what the other writes.
  QX_CO_TRY(auto change, attempt_change(report));
  const queries::ReportStep step = worker_report_step(request.params.worker_id);
  const queries::AttemptReport written{worker_report_write(request.params.worker_id, report),
                                       attempt_id,
                                       done,
                                       std::move(change),
                                       kept_attempt_statuses(report.status),
                                       written_tables(request.body)};
  QX_CO_TRY(queries::AttemptReported reported, co_await queries::write_attempt_report(db, written, step));
  const std::span<const queries::status_writes::ReportedAttempt> attempts = reported.attempts;
  const std::vector<records::LogicalFunctionRunDB> runs = carried_runs(attempts);
  const CommitLock commit_lock = done ? CommitLock::Held : CommitLock::Take;
  QX_CO_TRY(const RunPointerMoves moves, run_pointer_moves(attempts, done, at));
  const bool pointers_move = !moves.redirected.empty();
  std::vector<FollowingWrite> version_writes;
  if (!pointers_move) {
    QX_CO_TRY(version_writes, table_data_version_writes(request.body, reported.written));
  }
  QX_CO_CHECK(co_await update_status(db, runs, run_status_of(report.status), ctx.req_ctx, commit_lock, version_writes));
  if (auto warning = not_in_flight_warning(report.status, attempt_id, attempts))
    ctx.req_ctx.warnings.push_back(std::move(*warning));
  QX_CO_TRY(const bool tables_redirected, co_await redirect_at_finish(db, attempts, moves, at));
  if (pointers_move) {
    std::optional<std::span<Result<queries::WrittenVersion>>> versions;
    if (!tables_redirected)
      versions = reported.written;
    QX_CO_CHECK(co_await update_table_data_versions_status(db, attempt_id, request.body, versions));
  }

  // Woken after the commit, the scheduler reads what this report changed: a Done report can have made
  // ready only the runs that read its run's tables, and any other report none.
  std::vector<objects::LogicalFunctionRunId> ended;
  if (done)
    for (const records::LogicalFunctionRunDB& run : runs)
      ended.push_back(run.id);
  ctx.post_commit.push([notify = ctx.provided_handle<functions::SchedulerNotify>(),
                        ended = std::move(ended)]() -> asio::awaitable<void> {
    notify->notify_scheduler_after_reports(ended);
    co_return;
  });
  co_return tower::Unit{};
}
} // namespace

Result<UpdateWorkerExecution> update_worker_execution(const records::ResponseMessagePayload& report) {
  UpdateWorkerExecution out{report.status, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  out.started_on = QX_TRY(report_time(report.start));
  out.ended_on = QX_TRY(report_time(report.end));
  if (out.ended_on) {
    const objects::TimeBuckets buckets = QX_TRY(objects::time_buckets_of(out.ended_on->value()));
    out.ended_on_hour_ms = QX_TRY(objects::EpochMs::try_from(buckets.hour_ms));
    out.ended_on_day_ms = QX_TRY(objects::EpochMs::try_from(buckets.day_ms));
    out.ended_on_week_ms = QX_TRY(objects::EpochMs::try_from(buckets.week_ms));
    out.ended_on_month_ms = QX_TRY(objects::EpochMs::try_from(buckets.month_ms));
  }
  if (const std::optional<WrittenMetrics> metrics = written_metrics(report)) {
    out.metric_table_versions = QX_TRY(objects::TableVersionCount::try_from(metrics->tables));
    out.metric_rows = QX_TRY(objects::RowCount::try_from(metrics->rows));
    if (metrics->any_bytes)
      out.metric_data_bytes = QX_TRY(objects::ByteCount::try_from(metrics->bytes));
  }
  return out;
}

FunctionRunCallbackService function_run_callback_service(std::shared_ptr<database::ServingPool> pool,
                                                         std::shared_ptr<functions::SchedulerNotify> notify) {
  return FunctionRunCallbackService(std::move(pool), std::move(notify), worker_callback);
}

} // namespace qx::runs

QX_SERVICE_ENVELOPE(qx::runs::FunctionRunCallbackService);
