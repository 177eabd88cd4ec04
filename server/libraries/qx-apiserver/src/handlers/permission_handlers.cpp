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

// POST /roles/{role}/permissions
Handler create_53(AreaHandle<PermissionServices> area) {
  return [area = std::move(area)](Request request) {
    return create_call<dxo::PermissionCreate, dxo::RoleParam>(area, &PermissionServices::create, std::move(request));
  };
}

// DELETE /roles/{role}/permissions/{permission}
Handler delete_54(AreaHandle<PermissionServices> area) {
  return [area = std::move(area)](Request request) {
    return delete_call<dxo::RolePermissionParam>(area, &PermissionServices::remove, std::move(request));
  };
}

// GET /roles/{role}/permissions
Handler list_55(AreaHandle<PermissionServices> area) {
  return [area = std::move(area)](Request request) {
    return list_call<dxo::RoleParam>(area, &PermissionServices::list, std::move(request));
  };
}

} // namespace handlers

void permission_routes(RouteGroups& routes, std::shared_ptr<const PermissionServices> area) {
  routes.main.route(Method::Post, "/roles/{role}/permissions", handlers::create_53(area));
  routes.main.route(Method::Delete, "/roles/{role}/permissions/{permission}", handlers::delete_54(area));
  routes.main.route(Method::Get, "/roles/{role}/permissions", handlers::list_55(std::move(area)));
}

} // namespace qx::apiserver
