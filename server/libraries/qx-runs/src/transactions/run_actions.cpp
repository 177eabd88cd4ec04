#include "qx/runs/transactions/run_actions.hpp"

#include <utility>
#include <vector>

#include "qx/authz/rbac/layers.hpp"
#include "qx/functions/version_steps.hpp"
#include "qx/queries/daos/run_actions.hpp"
#include "qx/runs/status/physical_runs.hpp"
#include "qx/runs/status/status_locks.hpp"
#include "qx/runs/status/status_update.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {

enum class RunAction : std::uint8_t { Cancel, Recover };

// The key of the entity a request names.
template <class Param> struct RunActionTarget;

template <> struct RunActionTarget<records::TransactionParam> {
  static objects::TransactionId key(const records::TransactionParam& p) { return p.transaction; }
};

template <> struct RunActionTarget<records::ExecutionParam> {
  static objects::ExecutionId key(const records::ExecutionParam& p) { return p.execution; }
};

template <class Param, RunAction Action>
asio::awaitable<Result<std::monostate>> run_action(typename RunActionService<Param>::Ctx& ctx) {
  using Target = RunActionTarget<Param>;
  const objects::AtTime at(ctx.request.context.time);
  const auto key = Target::key(ctx.request.params);
  tower::ApiConnection& db = *ctx.connection;

  // The entity and its collection are found across projects; the request then sees only the
  // collection's project.
  QX_CO_TRY(auto owner, co_await queries::run_action_owner(db, key));
  QX_CO_TRY(auto project, co_await queries::run_action_project(db, owner.collection_id));
  QX_CO_CHECK(co_await tower::apply_project_scope(ctx.connection, project));
  QX_CO_CHECK(co_await authz::require_step(ctx, authz::requirements::DevelopProject, authz::project_scope(project)));

  // The runs are read and decided on under their execution's lock: a worker's report or another
  // action on them waits for this request, or this one for it.
  const std::span<const objects::ExecutionId> execution(&owner.execution_id, 1);
  QX_CO_CHECK(co_await lock_executions(db, execution));
  QX_CO_TRY(auto runs, co_await queries::run_action_runs(db, key));
  auto notify = ctx.template provided_handle<functions::SchedulerNotify>();
  if constexpr (Action == RunAction::Recover) {
    QX_CO_CHECK(co_await recover_abandon(db, runs, at));
    QX_CO_CHECK(co_await update_status(db, runs, objects::LogicalFunctionRunStatus::ReScheduled, ctx.req_ctx));
    // Only the recovered runs, all of this execution, can be ready now: the runs rescheduled with
    // them downstream, of any execution, each read a table of a run rescheduled before them, which
    // blocks them until it is Done (and nothing writes between, the writer being this transaction).
    functions::wake_scheduler_of_execution_after_commit(ctx.post_commit, std::move(notify), owner.execution_id);
  } else {
    QX_CO_CHECK(co_await update_status(db, runs, objects::LogicalFunctionRunStatus::Canceled, ctx.req_ctx));
    // Cancelled runs leave the waiting ones, and so do their consumers, cancelled with them.
    functions::wake_scheduler_naming_no_run_after_commit(ctx.post_commit, std::move(notify));
  }
  co_return std::monostate{};
}
} // namespace

TransactionRunActionService transaction_cancel_service(std::shared_ptr<database::ServingPool> pool,
                                                       std::shared_ptr<authz::SqlRbacSource> rbac,
                                                       std::shared_ptr<functions::SchedulerNotify> notify) {
  return TransactionRunActionService(std::move(pool), std::move(rbac), std::move(notify),
                                     run_action<records::TransactionParam, RunAction::Cancel>);
}

TransactionRunActionService transaction_recover_service(std::shared_ptr<database::ServingPool> pool,
                                                        std::shared_ptr<authz::SqlRbacSource> rbac,
                                                        std::shared_ptr<functions::SchedulerNotify> notify) {
  return TransactionRunActionService(std::move(pool), std::move(rbac), std::move(notify),
                                     run_action<records::TransactionParam, RunAction::Recover>);
}

ExecutionRunActionService execution_cancel_service(std::shared_ptr<database::ServingPool> pool,
                                                   std::shared_ptr<authz::SqlRbacSource> rbac,
                                                   std::shared_ptr<functions::SchedulerNotify> notify) {
  return ExecutionRunActionService(std::move(pool), std::move(rbac), std::move(notify),
                                   run_action<records::ExecutionParam, RunAction::Cancel>);
}

ExecutionRunActionService execution_recover_service(std::shared_ptr<database::ServingPool> pool,
                                                    std::shared_ptr<authz::SqlRbacSource> rbac,
                                                    std::shared_ptr<functions::SchedulerNotify> notify) {
  return ExecutionRunActionService(std::move(pool), std::move(rbac), std::move(notify),
                                   run_action<records::ExecutionParam, RunAction::Recover>);
}

} // namespace qx::runs

QX_SERVICE_ENVELOPE(qx::runs::TransactionRunActionService);
QX_SERVICE_ENVELOPE(qx::runs::ExecutionRunActionService);
