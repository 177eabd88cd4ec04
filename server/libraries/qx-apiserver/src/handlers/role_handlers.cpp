// The role area: listing, reading, creating, updating and deleting the roles of the catalog.
#include "handlers/handler_support.hpp"
#include "qx/objects/dxo/query.hpp"
#include "qx/services/roles/role_services.hpp"

namespace qx::apiserver {

struct RoleServices {
  services::RoleCreateService create;
  services::RoleReadService read;
  services::RoleUpdateService update;
  services::RoleDeleteService remove;
  services::RoleListService list;
};

std::shared_ptr<const RoleServices> role_services(const ApiServerResources& r) {
  const services::RoleResources roles{r.db, r.authz};
  return std::make_shared<const RoleServices>(RoleServices{
      services::role_create_service(roles), services::role_read_service(roles), services::role_update_service(roles),
      services::role_delete_service(roles), services::role_list_service(roles)});
}

namespace handlers {
namespace {

using RolePath = dxo::RoleParam;

// The list parameters of the whole query string, or 400.
std::expected<objects::ListParams, Response> role_list_params_extract(const Request& request) {
  const auto pairs = dxo::parse_query_string(request.query());
  auto params = objects::ListParams::from_query(pairs);
  if (!params)
    return std::unexpected(rejection(400, "Failed to deserialize query string: " + params.error().message(),
                                     "FailedToDeserializeQueryString"));
  return std::move(*params);
}

asio::awaitable<Response> list_roles(AreaHandle<RoleServices> area, Request request) {
  auto context = request_context_extract(request);
  if (!context)
    co_return std::move(context).error();
  auto params = role_list_params_extract(request);
  if (!params)
    co_return std::move(params).error();
  // Requests are named before the co_await: this compiler mishandles temporaries inside one.
  dxo::ListRequest<> list{*context, {}, std::move(*params)};
  co_return co_await call_service(area->list, std::move(list), Responder::List);
}

asio::awaitable<Response> read_role(AreaHandle<RoleServices> area, Request request) {
  auto context = request_context_extract(request);
  if (!context)
    co_return std::move(context).error();
  auto path = path_extract<RolePath>(request);
  if (!path)
    co_return std::move(path).error();
  dxo::ReadRequest<RolePath> read{*context, std::move(*path)};
  co_return co_await call_service(area->read, std::move(read), Responder::Get);
}

asio::awaitable<Response> create_role(AreaHandle<RoleServices> area, Request request) {
  auto context = request_context_extract(request);
  if (!context)
    co_return std::move(context).error();
  auto body = co_await json_extract<dxo::RoleCreate>(request, json_read<dxo::RoleCreate>);
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  dxo::CreateRequest<std::monostate, dxo::RoleCreate> create{*context, {}, std::move(*body)};
  co_return co_await call_service(area->create, std::move(create), Responder::Create);
}

asio::awaitable<Response> update_role(AreaHandle<RoleServices> area, Request request) {
  auto context = request_context_extract(request);
  if (!context)
    co_return std::move(context).error();
  auto path = path_extract<RolePath>(request);
  if (!path)
    co_return std::move(path).error();
  auto body = co_await json_extract<dxo::RoleUpdate>(request, json_read<dxo::RoleUpdate>);
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  dxo::UpdateRequest<RolePath, dxo::RoleUpdate> update{*context, std::move(*path), std::move(*body)};
  co_return co_await call_service(area->update, std::move(update), Responder::Update);
}

asio::awaitable<Response> delete_role(AreaHandle<RoleServices> area, Request request) {
  auto context = request_context_extract(request);
  if (!context)
    co_return std::move(context).error();
  auto path = path_extract<RolePath>(request);
  if (!path)
    co_return std::move(path).error();
  dxo::DeleteRequest<RolePath> remove{*context, std::move(*path)};
  co_return co_await call_service(area->remove, std::move(remove), Responder::Delete);
}

} // namespace

// POST /roles
Handler create_role_62(AreaHandle<RoleServices> area) {
  return [area = std::move(area)](Request request) { return create_role(area, std::move(request)); };
}

// DELETE /roles/{role}
Handler delete_role_63(AreaHandle<RoleServices> area) {
  return [area = std::move(area)](Request request) { return delete_role(area, std::move(request)); };
}

// GET /roles
Handler list_role_64(AreaHandle<RoleServices> area) {
  return [area = std::move(area)](Request request) { return list_roles(area, std::move(request)); };
}

// GET /roles/{role}
Handler read_role_65(AreaHandle<RoleServices> area) {
  return [area = std::move(area)](Request request) { return read_role(area, std::move(request)); };
}

// POST /roles/{role}
Handler update_role_66(AreaHandle<RoleServices> area) {
  return [area = std::move(area)](Request request) { return update_role(area, std::move(request)); };
}

} // namespace handlers

void role_routes(RouteGroups& routes, std::shared_ptr<const RoleServices> area) {
  routes.main.route(Method::Post, "/roles", handlers::create_role_62(area));
  routes.main.route(Method::Delete, "/roles/{role}", handlers::delete_role_63(area));
  routes.main.route(Method::Get, "/roles", handlers::list_role_64(area));
  routes.main.route(Method::Get, "/roles/{role}", handlers::read_role_65(area));
  routes.main.route(Method::Post, "/roles/{role}", handlers::update_role_66(std::move(area)));
}

} // namespace qx::apiserver
