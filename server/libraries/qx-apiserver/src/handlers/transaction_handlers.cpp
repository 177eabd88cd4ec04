// The transaction area: the transactions of the caller's projects, cancelling or recovering every run of
// one, and the lean list of one project's transactions.
#include "handlers/handler_support.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/runs/executions/execution_reads.hpp"
#include "qx/runs/transactions/run_actions.hpp"

namespace qx::apiserver::handlers {

// Cancel and recover are given scheduler_notify, as they act on runs; the list only reads and goes
// without it. Both actions use update with the path record alone, so unlike updating a role or a
// user they take no body record.
void transactions_routes(RouteTable& routes, const ApiServerResources& r) {
  routes.main.post("/transactions/{transaction}/cancel",
                   {"cancel_81", "Transactions", "Cancel all function runs in the given transaction"},
                   runs::transaction_cancel_service(r.db, r.authz, r.scheduler_notify),
                   update<records::TransactionParam>);
  // The path has no project, so this sits in the main group and the service is given authz along
  // with the database.
  routes.main.get("/transactions", {"list_82", "Transactions", "List transactions"},
                  runs::transaction_list_service(r.db, r.authz), list<>);
  routes.main.post("/transactions/{transaction}/recover",
                   {"recover_83", "Transactions", "Recover all function runs in the given transaction"},
                   runs::transaction_recover_service(r.db, r.authz, r.scheduler_notify),
                   update<records::TransactionParam>);
}

// A separate function, because route_groups registers it apart from the routes above. Its path
// names a project, so it belongs to the project group.
void kelvane_routes(RouteTable& routes, const ApiServerResources& r) {
  routes.project.get("/projects/{project}/kelvane",
                     {"kelvane_84", "Transactions", "Kelvane endpoint to list transactions in the system"},
                     runs::kelvane_list_service(r.db, r.authz), list<>);
}

} // namespace qx::apiserver::handlers
