// The collection area: the collections of every project the caller sees, and a project's collections
// with their connections.
#include "handlers/handler_support.hpp"
#include "qx/bridge/provider.hpp"
#include "qx/services/collections/collection_read.hpp"
#include "qx/services/collections/collection_services.hpp"
#include "qx/services/collections/connection_read.hpp"

namespace qx::apiserver {

struct CollectionServices {
  services::CollectionCreateService create;
  services::CollectionReadService read;
  services::CollectionUpdateService update;
  services::CollectionDeleteService remove;
  services::CollectionListService list;
  services::ConnectionUpsertService connection_upsert;
  struct ConnectionRead {
    services::ConnectionReadService service;
    bridge::BridgeProviderHandle bridge;
  } connection_read;
};

std::shared_ptr<const CollectionServices> collection_services(const ApiServerResources& r) {
  return std::make_shared<const CollectionServices>(
      CollectionServices{services::collection_create_service(r.db, r.authz, r.bridge),
                         services::collection_read_service(r.db, r.authz),
                         services::collection_update_service(r.db, r.authz, r.bridge),
                         services::collection_delete_service(r.db, r.authz, r.bridge),
                         services::collection_list_service(r.db, r.authz),
                         services::connection_upsert_service(r.db, r.authz, r.bridge),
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
  auto served = co_await service.call(std::move(scoped));
  co_return service_answer(std::move(served), Responder::Get);
}

// POST /projects/{project}/collections: the caller's context, the project, then the body.
asio::awaitable<Response> collection_create(AreaHandle<CollectionServices> area, Request request) {
  auto context = request_context_extract(request);
  if (!context)
    co_return std::move(context).error();
  auto project = project_id_extract(request);
  if (!project)
    co_return std::move(project).error();
  auto body_text = co_await json_body(request);
  auto body = json_decode<dxo::CollectionCreate>(std::move(body_text));
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  services::CollectionCreateService::Request create{{*context, {}, std::move(*body)}, *project};
  auto served = co_await area->create.call(std::move(create));
  co_return service_answer(std::move(served), Responder::Create);
}

asio::awaitable<Response> collection_update(AreaHandle<CollectionServices> area, Request request) {
  auto in = scoped_inputs<dxo::CollectionParam>(request);
  if (!in)
    co_return std::move(in).error();
  auto body_text = co_await json_body(request);
  auto body = json_decode<dxo::CollectionUpdate>(std::move(body_text));
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  services::CollectionUpdateService::Request update{{in->context, std::move(in->path), std::move(*body)}, in->project};
  auto served = co_await area->update.call(std::move(update));
  co_return service_answer(std::move(served), Responder::Update);
}

asio::awaitable<Response> connection_upsert(AreaHandle<CollectionServices> area, Request request) {
  auto in = scoped_inputs<dxo::CollectionParam>(request);
  if (!in)
    co_return std::move(in).error();
  auto body_text = co_await json_body(request);
  auto body = json_decode<dxo::ConnectionUpsert>(std::move(body_text));
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  services::ConnectionUpsertService::Request upsert{{in->context, std::move(in->path), std::move(*body)}, in->project};
  auto served = co_await area->connection_upsert.call(std::move(upsert));
  co_return service_answer(std::move(served), Responder::Create);
}

asio::awaitable<Response> collection_delete(AreaHandle<CollectionServices> area, Request request) {
  auto in = scoped_inputs<dxo::CollectionParam>(request);
  if (!in)
    co_return std::move(in).error();
  services::CollectionDeleteService::Request remove{{in->context, std::move(in->path)}, in->project};
  auto served = co_await area->remove.call(std::move(remove));
  co_return service_answer(std::move(served), Responder::Delete);
}

} // namespace

// GET /collections
Handler list_collections_6(AreaHandle<CollectionServices> area) {
  return [area = std::move(area)](Request request) {
    return list_call(area, &CollectionServices::list, std::move(request));
  };
}

// GET /projects/{project}/collections/{collection}
Handler get_collection_7(AreaHandle<CollectionServices> area) {
  return [area = std::move(area)](Request request) { return collection_read(area, area->read, std::move(request)); };
}

// POST /projects/{project}/collections
Handler create_collection_8(AreaHandle<CollectionServices> area) {
  return [area = std::move(area)](Request request) { return collection_create(area, std::move(request)); };
}

// POST /projects/{project}/collections/{collection}
Handler update_collection_9(AreaHandle<CollectionServices> area) {
  return [area = std::move(area)](Request request) { return collection_update(area, std::move(request)); };
}

// DELETE /projects/{project}/collections/{collection}
Handler delete_collection_10(AreaHandle<CollectionServices> area) {
  return [area = std::move(area)](Request request) { return collection_delete(area, std::move(request)); };
}

// POST /projects/{project}/collections/{collection}/connection
Handler upsert_collection_connection_11(AreaHandle<CollectionServices> area) {
  return [area = std::move(area)](Request request) { return connection_upsert(area, std::move(request)); };
}

// GET /projects/{project}/collections/{collection}/connection
Handler get_collection_connection_12(AreaHandle<CollectionServices> area) {
  return [area = std::move(area)](Request request) {
    return collection_read(area, area->connection_read.service, std::move(request));
  };
}

} // namespace handlers

void collection_routes(RouteGroups& routes, std::shared_ptr<const CollectionServices> area) {
  routes.main.route(Method::Get, "/collections", handlers::list_collections_6(area));
  routes.project.route(Method::Get, "/projects/{project}/collections/{collection}", handlers::get_collection_7(area));
  routes.project.route(Method::Post, "/projects/{project}/collections", handlers::create_collection_8(area));
  routes.project.route(Method::Post, "/projects/{project}/collections/{collection}",
                       handlers::update_collection_9(area));
  routes.project.route(Method::Delete, "/projects/{project}/collections/{collection}",
                       handlers::delete_collection_10(area));
  routes.project.route(Method::Post, "/projects/{project}/collections/{collection}/connection",
                       handlers::upsert_collection_connection_11(area));
  routes.project.route(Method::Get, "/projects/{project}/collections/{collection}/connection",
                       handlers::get_collection_connection_12(area));
}

} // namespace qx::apiserver
