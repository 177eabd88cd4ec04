// The internal API, the routes of the workers: the reports of a run's worker and of a worker on itself,
// the input a worker pulls, and the executions a worker starts and follows.
#include "handlers/handler_support.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/runs/executions/execute.hpp"
#include "qx/runs/function_runs/function_run_reads.hpp"
#include "qx/runs/status/callback.hpp"
#include "qx/runs/workers/worker_callback.hpp"
#include "qx/runs/workers/worker_message.hpp"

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

void internal_routes(RouteTable& routes, const ApiServerResources& r) {
  auto grouping = std::make_shared<runs::TransactionGrouping>(runs::TransactionGrouping{r.transaction_by});
  routes.internal.post("/internal/function-runs/{function_run_id}/workers/{worker_id}",
                       {"function_run_callback_40", "Internal", "Callback endpoint for function executions"},
                       runs::function_run_callback_service(r.db, r.scheduler_notify),
                       update<runs::PhysicalFunctionRunWorkerIdParam, records::ResponseMessagePayload>);
  routes.internal.post(
      "/internal/workers/{worker_id}", {"worker_callback_41", "Internal", "Callback endpoint for workers"},
      runs::worker_callback_service(r.db), update<records::WorkerIdParam, records::ResponseMessagePayload>);
  routes.internal.get("/internal/workers/{worker_id}/message",
                      {"worker_message_42", "Internal", "Resolve and return a worker's message (kubernetes pull path)"},
                      runs::worker_message_service(r.db, r.storage), read<records::WorkerIdParam>);
  routes.internal.post(
      "/internal/function-versions/{function_version_id}/execute",
      {"function_version_execute_43", "Internal", "Executes a function version (must be the current active version)"},
      runs::function_version_execute_service(r.db, r.authz, r.scheduler_notify, grouping),
      create<records::FunctionVersionIdParam, records::ExecutionRequestInternal>);
  routes.internal.get("/internal/function-versions/{function_version_id}/execution-status",
                      {"function_version_execution_status_44", "Internal",
                       "Execution status for a given function version and execution plan"},
                      runs::function_version_execution_read_service(r.db), execution_status,
                      io::path<records::FunctionVersionIdParam>, io::json_body<records::ExecutionParam>,
                      io::envelope<Responder::Get>);
}

} // namespace qx::apiserver::handlers
