// The execute area: starting an execution of a function, and the reports of the workers that run it.
#include "handlers/handler_support.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/services/execution/callback.hpp"
#include "qx/services/executions/execute.hpp"

namespace qx::apiserver {

struct ExecuteServices {
  services::FunctionExecuteService execute;
  services::FunctionVersionExecuteService execute_version;
  services::FunctionRunCallbackService callback;
};

std::shared_ptr<const ExecuteServices> execute_services(const ApiServerResources& r) {
  auto grouping = std::make_shared<services::TransactionGrouping>(services::TransactionGrouping{r.transaction_by});
  return std::make_shared<const ExecuteServices>(
      ExecuteServices{services::function_execute_service(r.db, r.authz, r.scheduler_notify, grouping),
                      services::function_version_execute_service(r.db, r.authz, r.scheduler_notify, grouping),
                      services::function_run_callback_service(r.db, r.scheduler_notify)});
}

namespace handlers {
namespace {

asio::awaitable<Response> execute(AreaHandle<ExecuteServices> area, Request request) {
  auto in = scoped_inputs<dxo::FunctionParam>(request);
  if (!in)
    co_return std::move(in).error();
  auto body_text = co_await json_body(request);
  auto body = json_decode<dxo::ExecutionRequest>(std::move(body_text));
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  services::FunctionExecuteService::Request scoped{
      dxo::CreateRequest<dxo::FunctionParam, dxo::ExecutionRequest>{in->context, std::move(in->path), std::move(*body)},
      in->project};
  auto served = co_await area->execute.call(std::move(scoped));
  co_return service_answer(std::move(served), Responder::Create);
}

asio::awaitable<Response> execute_version(AreaHandle<ExecuteServices> area, Request request) {
  auto in = path_inputs<dxo::FunctionVersionIdParam>(request);
  if (!in)
    co_return std::move(in).error();
  auto body_text = co_await json_body(request);
  auto body = json_decode<dxo::ExecutionRequestInternal>(std::move(body_text));
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  dxo::CreateRequest<dxo::FunctionVersionIdParam, dxo::ExecutionRequestInternal> create{
      in->context, std::move(in->path), std::move(*body)};
  auto served = co_await area->execute_version.call(std::move(create));
  co_return service_answer(std::move(served), Responder::Create);
}

asio::awaitable<Response> function_run_callback(AreaHandle<ExecuteServices> area, Request request) {
  auto in = path_inputs<services::PhysicalFunctionRunWorkerIdParam>(request);
  if (!in)
    co_return std::move(in).error();
  auto body_text = co_await json_body(request);
  auto body = json_decode<dxo::ResponseMessagePayload>(std::move(body_text));
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  services::FunctionRunCallbackRequest update{in->context, std::move(in->path), std::move(*body)};
  auto served = co_await area->callback.call(std::move(update));
  co_return service_answer(std::move(served), Responder::Update);
}

} // namespace

// POST /internal/function-runs/{function_run_id}/workers/{worker_id}
Handler function_run_callback_40(AreaHandle<ExecuteServices> area) {
  return [area = std::move(area)](Request request) { return function_run_callback(area, std::move(request)); };
}

// POST /internal/function-versions/{function_version_id}/execute
Handler function_version_execute_43(AreaHandle<ExecuteServices> area) {
  return [area = std::move(area)](Request request) { return execute_version(area, std::move(request)); };
}

// POST /projects/{project}/collections/{collection}/functions/{function}/execute
Handler execute_22(AreaHandle<ExecuteServices> area) {
  return [area = std::move(area)](Request request) { return execute(area, std::move(request)); };
}

} // namespace handlers

void execute_routes(RouteGroups& routes, std::shared_ptr<const ExecuteServices> area) {
  routes.project.route(Method::Post, "/projects/{project}/collections/{collection}/functions/{function}/execute",
                       handlers::execute_22(area));
  routes.internal.route(Method::Post, "/internal/function-runs/{function_run_id}/workers/{worker_id}",
                        handlers::function_run_callback_40(area));
  routes.internal.route(Method::Post, "/internal/function-versions/{function_version_id}/execute",
                        handlers::function_version_execute_43(std::move(area)));
}

} // namespace qx::apiserver
