// The run action area: replaying a logical function run, and cancelling or recovering every run of a
// transaction or of an execution. None of the routes is under a project: each service finds the
// project from the entity the path names.
#include "handlers/handler_support.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/services/logical/replay.hpp"
#include "qx/services/transactions/run_actions.hpp"

namespace qx::apiserver {

struct RunActionServices {
  services::ReplayService replay;
  services::TransactionRunActionService transaction_cancel;
  services::TransactionRunActionService transaction_recover;
  services::ExecutionRunActionService execution_cancel;
  services::ExecutionRunActionService execution_recover;
};

std::shared_ptr<const RunActionServices> run_action_services(const ApiServerResources& r) {
  return std::make_shared<const RunActionServices>(
      RunActionServices{services::logical_function_run_replay_service(r.db, r.authz, r.scheduler_notify),
                        services::transaction_cancel_service(r.db, r.authz, r.scheduler_notify),
                        services::transaction_recover_service(r.db, r.authz, r.scheduler_notify),
                        services::execution_cancel_service(r.db, r.authz, r.scheduler_notify),
                        services::execution_recover_service(r.db, r.authz, r.scheduler_notify)});
}

namespace handlers {
namespace {

asio::awaitable<Response> replay_run(AreaHandle<RunActionServices> area, Request request) {
  auto in = path_inputs<dxo::LogicalFunctionRunParam>(request);
  if (!in)
    co_return std::move(in).error();
  dxo::CreateRequest<dxo::LogicalFunctionRunParam> create{in->context, std::move(in->path), {}};
  auto served = co_await area->replay.call(std::move(create));
  co_return service_answer(std::move(served), Responder::Create);
}

// The POST routes carry no body: everything comes from the path.
template <class Path, class Service>
asio::awaitable<Response> run_action(AreaHandle<RunActionServices> area, Service RunActionServices::*service,
                                     Request request) {
  auto in = path_inputs<Path>(request);
  if (!in)
    co_return std::move(in).error();
  dxo::UpdateRequest<Path> update{in->context, std::move(in->path), {}};
  auto served = co_await ((*area).*service).call(std::move(update));
  co_return service_answer(std::move(served), Responder::Update);
}

} // namespace

// POST /logical-function-runs/{logical_function_run}/replay
Handler replay_46(AreaHandle<RunActionServices> area) {
  return [area = std::move(area)](Request request) { return replay_run(area, std::move(request)); };
}

// POST /transactions/{transaction}/cancel
Handler cancel_81(AreaHandle<RunActionServices> area) {
  return [area = std::move(area)](Request request) {
    return run_action<dxo::TransactionParam>(area, &RunActionServices::transaction_cancel, std::move(request));
  };
}

// POST /transactions/{transaction}/recover
Handler recover_83(AreaHandle<RunActionServices> area) {
  return [area = std::move(area)](Request request) {
    return run_action<dxo::TransactionParam>(area, &RunActionServices::transaction_recover, std::move(request));
  };
}

// POST /executions/{execution}/cancel
Handler cancel_13(AreaHandle<RunActionServices> area) {
  return [area = std::move(area)](Request request) {
    return run_action<dxo::ExecutionParam>(area, &RunActionServices::execution_cancel, std::move(request));
  };
}

// POST /executions/{execution}/recover
Handler recover_19(AreaHandle<RunActionServices> area) {
  return [area = std::move(area)](Request request) {
    return run_action<dxo::ExecutionParam>(area, &RunActionServices::execution_recover, std::move(request));
  };
}

} // namespace handlers

void run_action_routes(RouteGroups& routes, std::shared_ptr<const RunActionServices> area) {
  routes.main.route(Method::Post, "/executions/{execution}/cancel", handlers::cancel_13(area));
  routes.main.route(Method::Post, "/executions/{execution}/recover", handlers::recover_19(area));
  routes.main.route(Method::Post, "/logical-function-runs/{logical_function_run}/replay", handlers::replay_46(area));
  routes.main.route(Method::Post, "/transactions/{transaction}/cancel", handlers::cancel_81(area));
  routes.main.route(Method::Post, "/transactions/{transaction}/recover", handlers::recover_83(area));
}

} // namespace qx::apiserver
