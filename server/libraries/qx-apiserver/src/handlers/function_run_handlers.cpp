// The function-run area: logical runs with the attempt bound to each, and the attempt that counts
// for a function in an execution.
#include "handlers/handler_support.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/runs/function_runs/function_run_reads.hpp"

namespace qx::apiserver::handlers {

namespace {

// A GET whose execution comes in a JSON body.
asio::awaitable<Response> execution_status(runs::FunctionVersionExecutionReadService service, Request& request) {
  QX_CO_TAKE(auto caller, caller_of<runs::FunctionVersionExecutionReadService>(request));
  QX_CO_TAKE(auto path, path_extract<records::FunctionVersionIdParam>(request));
  auto text = co_await json_body(request);
  QX_CO_TAKE(auto body, json_decode<records::ExecutionParam>(std::move(text)));
  records::ReadRequest<records::FunctionVersionExecution> read{
      caller.context,
      records::FunctionVersionExecution{std::move(path.function_version_id), std::move(body.execution)}};
  auto served = co_await service.call(std::move(read));
  co_return service_answer(std::move(served), Responder::Get);
}

} // namespace

void function_run_routes(RouteTable& routes, const Resources& r) {
  routes.main.get("/function-runs",
                  {"list_20", "Function Runs", "List function runs (logical identity + currently-bound physical)"},
                  runs::function_run_list_service(r.db, r.authz), list<>);
  routes.internal.get("/internal/function-versions/{function_version_id}/execution-status",
                      {"function_version_execution_status_44", "Internal",
                       "Execution status for a given function version and execution plan"},
                      runs::function_version_execution_read_service(r.db), execution_status,
                      io::path<records::FunctionVersionIdParam>, io::json_body<records::ExecutionParam>,
                      io::envelope<Responder::Get>);
  routes.project.get("/projects/{project}/collections/{collection}/functions/{function}/executions/{execution}",
                     {"read_run_21", "Function Runs", "Read function run"},
                     runs::physical_function_run_read_service(r.db, r.authz), read<records::PhysicalFunctionRunParam>);
}

} // namespace qx::apiserver::handlers
