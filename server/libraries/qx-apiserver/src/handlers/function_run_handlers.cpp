// The function-run area: logical runs with the attempt bound to each, and the attempt that counts
// for a function in an execution.
#include "handlers/handler_support.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/services/function_run/function_run_reads.hpp"

namespace qx::apiserver {

struct FunctionRunServices {
  services::FunctionRunListService list;
  services::PhysicalFunctionRunReadService read;
  // Served on the internal API's route of the worker-facing area.
  services::FunctionVersionExecutionReadService read_execution;
};

std::shared_ptr<const FunctionRunServices> function_run_services(const ApiServerResources& r) {
  return std::make_shared<const FunctionRunServices>(FunctionRunServices{
      services::function_run_list_service(r.db, r.authz), services::physical_function_run_read_service(r.db, r.authz),
      services::function_version_execution_read_service(r.db)});
}

namespace handlers {
namespace {

asio::awaitable<Response> function_run_read(AreaHandle<FunctionRunServices> area, Request request) {
  auto in = scoped_inputs<dxo::PhysicalFunctionRunParam>(request);
  if (!in)
    co_return std::move(in).error();
  services::PhysicalFunctionRunReadService::Request scoped{
      dxo::ReadRequest<dxo::PhysicalFunctionRunParam>{in->context, std::move(in->path)}, in->project};
  auto served = co_await area->read.call(std::move(scoped));
  co_return service_answer(std::move(served), Responder::Get);
}

asio::awaitable<Response> execution_status(AreaHandle<FunctionRunServices> area, Request request) {
  auto in = path_inputs<dxo::FunctionVersionIdParam>(request);
  if (!in)
    co_return std::move(in).error();
  // A GET whose execution comes in a JSON body.
  auto body_text = co_await json_body(request);
  auto body = json_decode<dxo::ExecutionParam>(std::move(body_text));
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  dxo::ReadRequest<dxo::FunctionVersionExecution> read{
      in->context, dxo::FunctionVersionExecution{std::move(in->path.function_version_id), std::move(body->execution)}};
  auto served = co_await area->read_execution.call(std::move(read));
  co_return service_answer(std::move(served), Responder::Get);
}

} // namespace

// GET /internal/function-versions/{function_version_id}/execution-status
Handler function_version_execution_status_44(AreaHandle<FunctionRunServices> area) {
  return [area = std::move(area)](Request request) { return execution_status(area, std::move(request)); };
}

// GET /function-runs
Handler list_20(AreaHandle<FunctionRunServices> area) {
  return [area = std::move(area)](Request request) {
    return list_call(area, &FunctionRunServices::list, std::move(request));
  };
}

// GET /projects/{project}/collections/{collection}/functions/{function}/executions/{execution}
Handler read_run_21(AreaHandle<FunctionRunServices> area) {
  return [area = std::move(area)](Request request) { return function_run_read(area, std::move(request)); };
}

} // namespace handlers

void function_run_routes(RouteGroups& routes, std::shared_ptr<const FunctionRunServices> area) {
  routes.main.route(Method::Get, "/function-runs", handlers::list_20(area));
  routes.internal.route(Method::Get, "/internal/function-versions/{function_version_id}/execution-status",
                        handlers::function_version_execution_status_44(area));
  routes.project.route(Method::Get,
                       "/projects/{project}/collections/{collection}/functions/{function}/executions/{execution}",
                       handlers::read_run_21(std::move(area)));
}

} // namespace qx::apiserver
