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
  co_return co_await call_service(area->read, std::move(scoped), Responder::Get);
}

} // namespace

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
  routes.project.route(Method::Get,
                       "/projects/{project}/collections/{collection}/functions/{function}/executions/{execution}",
                       handlers::read_run_21(std::move(area)));
}

} // namespace qx::apiserver
