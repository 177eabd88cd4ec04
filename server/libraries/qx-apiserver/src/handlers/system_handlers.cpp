// The system area: the server's status.
#include "handlers/handler_support.hpp"
#include "qx/access/server_status_service.hpp"

namespace qx::apiserver::handlers {

namespace {

// The status reads nothing from the request.
asio::awaitable<Response> status(access::ServerStatusService service, Request&) {
  tower::Unit unit{};
  auto served = co_await service.call(unit);
  co_return service_answer(std::move(served), Responder::Get);
}

} // namespace

void system_routes(RouteTable& routes, const Resources& r) {
  routes.main.get("/status", {"status_67", "System", "API Server Status"}, access::server_status_service(r.db), status,
                  io::envelope<Responder::Get>);
}

} // namespace qx::apiserver::handlers
