// The function-run area: logical runs with the attempt bound to each, and the attempt of a function in
// an execution.
#include "handlers/handler_support.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/runs/function_runs/function_run_reads.hpp"

namespace qx::apiserver::handlers {

void function_runs_routes(RouteTable& routes, const ApiServerResources& r) {
  routes.main.get("/function-runs",
                  {"list_20", "Function Runs", "List function runs (logical identity + currently-bound physical)"},
                  runs::function_run_list_service(r.db, r.authz), list<>);
}

void function_run_read_routes(RouteTable& routes, const ApiServerResources& r) {
  routes.project.get("/projects/{project}/collections/{collection}/functions/{function}/executions/{execution}",
                     {"read_run_21", "Function Runs", "Read function run"},
                     runs::physical_function_run_read_service(r.db, r.authz), read<records::PhysicalFunctionRunParam>);
}

} // namespace qx::apiserver::handlers
