// The execute area: starting an execution of a function, and the reports of the workers that run it.
#include "handlers/handler_support.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/runs/executions/execute.hpp"
#include "qx/runs/status/callback.hpp"

namespace qx::apiserver::handlers {

void execute_routes(RouteTable& routes, const Resources& r) {
  auto grouping = std::make_shared<runs::TransactionGrouping>(runs::TransactionGrouping{r.transaction_by});
  routes.project.post("/projects/{project}/collections/{collection}/functions/{function}/execute",
                      {"execute_22", "Functions", "Executes a function"},
                      runs::function_execute_service(r.db, r.authz, r.scheduler_notify, grouping),
                      create<records::FunctionParam, records::ExecutionRequest>);
  routes.internal.post("/internal/function-runs/{function_run_id}/workers/{worker_id}",
                       {"function_run_callback_40", "Internal", "Callback endpoint for function executions"},
                       runs::function_run_callback_service(r.db, r.scheduler_notify),
                       update<runs::PhysicalFunctionRunWorkerIdParam, records::ResponseMessagePayload>);
  routes.internal.post(
      "/internal/function-versions/{function_version_id}/execute",
      {"function_version_execute_43", "Internal", "Executes a function version (must be the current active version)"},
      runs::function_version_execute_service(r.db, r.authz, r.scheduler_notify, grouping),
      create<records::FunctionVersionIdParam, records::ExecutionRequestInternal>);
}

} // namespace qx::apiserver::handlers
