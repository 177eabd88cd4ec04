// The system area: the server's status.
#include "handlers/handler_support.hpp"
#include "qx/services/system/server_status_service.hpp"

namespace qx::apiserver {

struct SystemServices {
  services::ServerStatusService status;
};

std::shared_ptr<const SystemServices> system_services(const ApiServerResources& r) {
  return std::make_shared<const SystemServices>(SystemServices{services::server_status_service(r.db)});
}

namespace handlers {
namespace {

asio::awaitable<Response> status_call(AreaHandle<SystemServices> area) {
  tower::Unit unit{};
  auto served = co_await area->status.call(unit);
  co_return service_answer(std::move(served), Responder::Get);
}

} // namespace

// GET /status
Handler status_67(AreaHandle<SystemServices> area) {
  // The status reads nothing from the request.
  return [area = std::move(area)](Request) { return status_call(area); };
}

} // namespace handlers

void system_routes(RouteGroups& routes, std::shared_ptr<const SystemServices> area) {
  routes.main.route(Method::Get, "/status", handlers::status_67(std::move(area)));
}

} // namespace qx::apiserver
