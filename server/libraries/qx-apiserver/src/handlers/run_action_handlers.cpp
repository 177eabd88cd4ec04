// The run action area: replaying a logical function run, and cancelling or recovering every run of a
// transaction or of an execution. None of the routes is under a project: each service finds the
// project from the entity the path names. The POST routes carry no body: everything comes from the
// path.
#include "handlers/handler_support.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/runs/logical/replay.hpp"
#include "qx/runs/transactions/run_actions.hpp"

namespace qx::apiserver::handlers {

void run_action_routes(RouteTable& routes, const Resources& r) {
  routes.main.post("/executions/{execution}/cancel",
                   {"cancel_13", "Execution", "Cancel all transactions in the given execution"},
                   runs::execution_cancel_service(r.db, r.authz, r.scheduler_notify), update<records::ExecutionParam>);
  routes.main.post("/executions/{execution}/recover",
                   {"recover_19", "Execution", "Recover all transactions in the given execution"},
                   runs::execution_recover_service(r.db, r.authz, r.scheduler_notify), update<records::ExecutionParam>);
  routes.main.post(
      "/logical-function-runs/{logical_function_run}/replay",
      {"replay_46", "Logical Versions",
       "Re-execute a finished LFR \u2014 mint a new concrete PhysicalFunctionRun against the latest patch"},
      runs::logical_function_run_replay_service(r.db, r.authz, r.scheduler_notify),
      create<records::LogicalFunctionRunParam>);
  routes.main.post("/transactions/{transaction}/cancel",
                   {"cancel_81", "Transactions", "Cancel all function runs in the given transaction"},
                   runs::transaction_cancel_service(r.db, r.authz, r.scheduler_notify),
                   update<records::TransactionParam>);
  routes.main.post("/transactions/{transaction}/recover",
                   {"recover_83", "Transactions", "Recover all function runs in the given transaction"},
                   runs::transaction_recover_service(r.db, r.authz, r.scheduler_notify),
                   update<records::TransactionParam>);
}

} // namespace qx::apiserver::handlers
