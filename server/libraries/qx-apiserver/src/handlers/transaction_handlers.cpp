// The transaction area: the transactions of the caller's projects, and of one project.
#include "handlers/handler_support.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/runs/executions/execution_reads.hpp"

namespace qx::apiserver::handlers {

void transaction_routes(RouteTable& routes, const Resources& r) {
  routes.main.get("/transactions", {"list_82", "Transactions", "List transactions"},
                  runs::transaction_list_service(r.db, r.authz), list<>);
  routes.project.get("/projects/{project}/kelvane",
                     {"kelvane_84", "Transactions", "Kelvane endpoint to list transactions in the system"},
                     runs::kelvane_list_service(r.db, r.authz), list<>);
}

} // namespace qx::apiserver::handlers
