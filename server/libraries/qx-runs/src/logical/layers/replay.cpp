#include "qx/runs/logical/replay.hpp"

#include <optional>
#include <utility>

#include <spdlog/spdlog.h>

#include "qx/authz/rbac/layers.hpp"
#include "qx/common/logging.hpp"
#include "qx/functions/version_steps.hpp"
#include "qx/queries/daos/logical_runs.hpp"
#include "qx/runs/logical/mint.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {
using ReplayCtx = ReplayService::Ctx;

spdlog::logger& replay_log() {
  static spdlog::logger& logger = common::log_target("qx_services::logical::layers::replay");
  return logger;
}

// A step's failure is logged under the step's name before it ends the replay.
template <class T> Result<T> logged_replay_step(std::string_view step, Result<T> outcome) {
  if (!outcome)
    replay_log().error("{}: error={}", step, outcome.error());
  return outcome;
}

// The run by its id, locked until the replay's transaction ends: a second replay of the run waits
// here, and then finds the attempt this one minted in flight. None is not found naming "Logical
// Function Run".
asio::awaitable<Result<records::LogicalFunctionRunDB>> replay_read_run(tower::ApiConnection& db,
                                                                       const objects::LogicalFunctionRunId& id) {
  co_return co_await queries::lock_run_for_replay(db, id);
}

bool replayable(objects::LogicalFunctionRunStatus status) {
  using S = objects::LogicalFunctionRunStatus;
  return status == S::Done || status == S::Failed || status == S::Committed || status == S::Canceled ||
         status == S::Yanked;
}

// The attempt the run's pointer binds as of the time.
asio::awaitable<Result<objects::PhysicalFunctionRunId>>
replay_load_bound_pointer(tower::ApiConnection& db, const records::LogicalFunctionRunDB& run,
                          const objects::AtTime& at) {
  QX_CO_TRY(auto pointer, co_await queries::run_pointer_in_force_at(db, run.id, at));
  if (pointer.status != objects::LogicalPointerStatus::Bound)
    co_return fail(ReplayError::not_bound(run.id));
  if (!pointer.physical_function_run_id)
    co_return fail(ReplayError::bound_without_id(run.id));
  co_return std::move(*pointer.physical_function_run_id);
}

// No other attempt of the run's execution and function may still be requested, dispatched or
// running: only the newest such attempt is looked at, and the bound one passes.
asio::awaitable<Result<void>> replay_assert_no_concurrent_replay(tower::ApiConnection& db,
                                                                 const records::LogicalFunctionRunDB& run,
                                                                 const objects::PhysicalFunctionRunId& bound) {
  QX_CO_TRY(auto found, co_await queries::find_attempt_in_flight(db, run.execution_id, run.function_id));
  if (found && (found)->id != bound)
    co_return fail(ReplayError::attempt_in_flight(run.id, (found)->id, (found)->status));
  co_return Result<void>{};
}

// The planned version, or the parent of the planned patch, with its newest patch as of the time.
asio::awaitable<Result<RunnableVersion>>
replay_resolve_fvid(tower::ApiConnection& db, const records::LogicalFunctionRunDB& run, const objects::AtTime& at) {
  const objects::FunctionVersionId& planned = run.function_version_id;
  QX_CO_TRY(auto found, co_await queries::find_function_version(db, planned));

  RunnableVersion runnable{planned, std::nullopt};
  if (!found) {
    QX_CO_TRY(auto planned_patch, co_await queries::function_patch(db, planned));
    runnable.head = planned_patch.parent_function_version_id;
  }
  QX_CO_TRY(auto newest, co_await queries::newest_patch_at(db, runnable.head, at));
  if (newest)
    runnable.patch = newest->id;
  replay_log().debug("replay.resolve: head + optional patch lfr={} planned={} head={} patch={}", run.id.text(),
                     planned.text(), runnable.head.text(),
                     runnable.patch ? runnable.patch->text() : std::string("None"));
  co_return runnable;
}

asio::awaitable<Result<runs::LogicalFunctionRunReplayResponse>> replay_run(ReplayCtx& ctx) {
  const objects::AtTime at(ctx.request.context.time);
  const objects::LogicalFunctionRunId& id = ctx.request.params.logical_function_run;
  tower::ApiConnection& db = *ctx.connection;

  QX_CO_TRY(auto run, co_await replay_read_run(db, id));
  // The run was found across projects; from here on the request sees only its project.
  QX_CO_CHECK(co_await tower::apply_project_scope(ctx.connection, run.project_id));
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::DevelopProject, authz::project_scope(run.project_id)));

  if (!replayable(run.status)) {
    QX_CO_CHECK(
        logged_replay_step<void>("replay.assert_terminal", fail(ReplayError::not_terminal(run.id, run.status))));
  }
  QX_CO_TRY(auto previous,
            logged_replay_step("replay.load_bound_pointer", co_await replay_load_bound_pointer(db, run, at)));
  QX_CO_CHECK(logged_replay_step("replay.assert_no_concurrent_replay",
                                 co_await replay_assert_no_concurrent_replay(db, run, previous)));
  QX_CO_TRY(auto runnable, logged_replay_step("replay.resolve_fvid", co_await replay_resolve_fvid(db, run, at)));
  QX_CO_TRY(auto attempt, co_await mint_fr_new(db, run, runnable, at));
  QX_CO_CHECK(co_await mint_tdvs_new(db, run, runnable, attempt));

  // The new attempt and its physical versions change no logical run, version or pointer, so no run
  // became ready: the tick gives the attempt its worker among those waiting for one.
  functions::wake_scheduler_naming_no_run_after_commit(ctx.post_commit,
                                                       ctx.provided_handle<functions::SchedulerNotify>());
  co_return runs::LogicalFunctionRunReplayResponse{run.id, std::move(previous), attempt.id, runnable.concrete()};
}
} // namespace

ReplayService logical_function_run_replay_service(std::shared_ptr<database::ServingPool> pool,
                                                  std::shared_ptr<authz::SqlRbacSource> rbac,
                                                  std::shared_ptr<functions::SchedulerNotify> notify) {
  return ReplayService(std::move(pool), std::move(rbac), std::move(notify), replay_run);
}

} // namespace qx::runs

QX_SERVICE_ENVELOPE(qx::runs::ReplayService);
