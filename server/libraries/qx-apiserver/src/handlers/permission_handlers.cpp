// The role permission area: listing, creating and deleting the permissions a role holds. Served in
// the "rbac" security mode only.
#include "handlers/handler_support.hpp"
#include "qx/services/permissions/permission_services.hpp"

namespace qx::apiserver {

struct PermissionServices {
  services::PermissionCreateService create;
  services::PermissionDeleteService remove;
  services::PermissionListService list;
};

std::shared_ptr<const PermissionServices> permission_services(const ApiServerResources& r) {
  const services::PermissionResources permissions{r.db, r.authz};
  return std::make_shared<const PermissionServices>(PermissionServices{services::permission_create_service(permissions),
                                                                       services::permission_delete_service(permissions),
                                                                       services::permission_list_service(permissions)});
}

namespace handlers {

// The caller's context, the role of the path, then the body.
asio::awaitable<Response> role_permission_create(AreaHandle<PermissionServices> area, Request request) {
  auto in = path_inputs<dxo::RoleParam>(request);
  if (!in)
    co_return std::move(in).error();
  auto body = co_await json_extract<dxo::PermissionCreate>(request, json_read<dxo::PermissionCreate>);
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  dxo::CreateRequest<dxo::RoleParam, dxo::PermissionCreate> create{in->context, std::move(in->path), std::move(*body)};
  co_return co_await call_service(area->create, std::move(create), Responder::Create);
}

// The caller's context, the list parameters, then the role of the path.
asio::awaitable<Response> role_permission_list(AreaHandle<PermissionServices> area, Request request) {
  auto context = request_context_extract(request);
  if (!context)
    co_return std::move(context).error();
  auto params = list_params_extract(request);
  if (!params)
    co_return std::move(params).error();
  auto path = path_extract<dxo::RoleParam>(request);
  if (!path)
    co_return std::move(path).error();
  dxo::ListRequest<dxo::RoleParam> list{*context, std::move(*path), std::move(*params)};
  co_return co_await call_service(area->list, std::move(list), Responder::List);
}

// POST /roles/{role}/permissions
Handler create_53(AreaHandle<PermissionServices> area) {
  return [area = std::move(area)](Request request) { return role_permission_create(area, std::move(request)); };
}

// DELETE /roles/{role}/permissions/{permission}
Handler delete_54(AreaHandle<PermissionServices> area) {
  return [area = std::move(area)](Request request) {
    return delete_call<dxo::RolePermissionParam>(area, &PermissionServices::remove, std::move(request));
  };
}

// GET /roles/{role}/permissions
Handler list_55(AreaHandle<PermissionServices> area) {
  return [area = std::move(area)](Request request) { return role_permission_list(area, std::move(request)); };
}

} // namespace handlers

void permission_routes(RouteGroups& routes, std::shared_ptr<const PermissionServices> area) {
  routes.main.route(Method::Post, "/roles/{role}/permissions", handlers::create_53(area));
  routes.main.route(Method::Delete, "/roles/{role}/permissions/{permission}", handlers::delete_54(area));
  routes.main.route(Method::Get, "/roles/{role}/permissions", handlers::list_55(std::move(area)));
}

} // namespace qx::apiserver
