// The transaction area: the transactions of the caller's projects, and of one project.
#include "handlers/handler_support.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/services/execution_reads/execution_reads.hpp"

namespace qx::apiserver {

struct TransactionServices {
  services::TransactionListService list;
  services::KelvaneListService kelvane;
};

std::shared_ptr<const TransactionServices> transaction_services(const ApiServerResources& r) {
  return std::make_shared<const TransactionServices>(TransactionServices{
      services::transaction_list_service(r.db, r.authz), services::kelvane_list_service(r.db, r.authz)});
}

namespace handlers {
namespace {

asio::awaitable<Response> kelvane_list(AreaHandle<TransactionServices> area, Request request) {
  auto context = request_context_extract(request);
  if (!context)
    co_return std::move(context).error();
  auto project = project_id_extract(request);
  if (!project)
    co_return std::move(project).error();
  auto params = list_params_extract(request);
  if (!params)
    co_return std::move(params).error();
  services::KelvaneListService::Request scoped{dxo::ListRequest<>{*context, {}, std::move(*params)}, *project};
  auto served = co_await area->kelvane.call(std::move(scoped));
  co_return service_answer(std::move(served), Responder::List);
}

} // namespace

// GET /transactions
Handler list_82(AreaHandle<TransactionServices> area) {
  return [area = std::move(area)](Request request) {
    return list_call(area, &TransactionServices::list, std::move(request));
  };
}

// GET /projects/{project}/kelvane
Handler kelvane_84(AreaHandle<TransactionServices> area) {
  return [area = std::move(area)](Request request) { return kelvane_list(area, std::move(request)); };
}

} // namespace handlers

void transaction_routes(RouteGroups& routes, std::shared_ptr<const TransactionServices> area) {
  routes.main.route(Method::Get, "/transactions", handlers::list_82(area));
  routes.project.route(Method::Get, "/projects/{project}/kelvane", handlers::kelvane_84(std::move(area)));
}

} // namespace qx::apiserver
