// The collection area: a collection and its connection.
#include "handlers/handler_support.hpp"
#include "qx/bridge/provider.hpp"
#include "qx/services/collections/collection_read.hpp"
#include "qx/services/collections/connection_read.hpp"

namespace qx::apiserver {

struct CollectionServices {
  services::CollectionReadService read;
  struct ConnectionRead {
    services::ConnectionReadService service;
    bridge::BridgeProviderHandle bridge;
  } connection_read;
};

std::shared_ptr<const CollectionServices> collection_services(const ApiServerResources& r) {
  return std::make_shared<const CollectionServices>(
      CollectionServices{services::collection_read_service(r.db, r.authz),
                         {services::connection_read_service(r.db, r.authz, r.bridge), r.bridge}});
}

namespace handlers {
namespace {

// The two reads of a collection's resources. `area` keeps `service` alive until the call ends.
template <class Service>
asio::awaitable<Response> collection_read([[maybe_unused]] AreaHandle<CollectionServices> area, const Service& service,
                                          Request request) {
  auto in = scoped_inputs<dxo::CollectionParam>(request);
  if (!in)
    co_return std::move(in).error();
  typename Service::Request scoped{dxo::ReadRequest<dxo::CollectionParam>{in->context, std::move(in->path)},
                                   in->project};
  co_return co_await call_service(service, std::move(scoped), Responder::Get);
}

} // namespace

// GET /projects/{project}/collections/{collection}
Handler get_collection_7(AreaHandle<CollectionServices> area) {
  return [area = std::move(area)](Request request) { return collection_read(area, area->read, std::move(request)); };
}

// GET /projects/{project}/collections/{collection}/connection
Handler get_collection_connection_12(AreaHandle<CollectionServices> area) {
  return [area = std::move(area)](Request request) {
    return collection_read(area, area->connection_read.service, std::move(request));
  };
}

} // namespace handlers

void collection_routes(RouteGroups& routes, std::shared_ptr<const CollectionServices> area) {
  routes.project.route(Method::Get, "/projects/{project}/collections/{collection}", handlers::get_collection_7(area));
  routes.project.route(Method::Get, "/projects/{project}/collections/{collection}/connection",
                       handlers::get_collection_connection_12(area));
}

} // namespace qx::apiserver
