// The system area: the server's status and what it can run.
#include "handlers/handler_support.hpp"
#include "qx/access/runtime_info_service.hpp"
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

void server_status_routes(RouteTable& routes, const ApiServerResources& r) {
  routes.main.get("/status", {"status_67", "System", "API Server Status"}, access::server_status_service(r.db), status,
                  io::envelope<Responder::Get>);
  routes.main.get("/runtime-info", {"info_68", "System", "Runtime information"},
                  access::runtime_info_service(r.runtime_context), read<>);
}

} // namespace qx::apiserver::handlers
