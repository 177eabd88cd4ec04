// The role area: listing, reading, creating, updating and deleting the roles of the catalog.
#include "handlers/handler_support.hpp"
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

// POST /roles
Handler create_role_62(AreaHandle<RoleServices> area) {
  return [area = std::move(area)](Request request) {
    return create_call<dxo::RoleCreate>(area, &RoleServices::create, std::move(request));
  };
}

// DELETE /roles/{role}
Handler delete_role_63(AreaHandle<RoleServices> area) {
  return [area = std::move(area)](Request request) {
    return delete_call<dxo::RoleParam>(area, &RoleServices::remove, std::move(request));
  };
}

// GET /roles
Handler list_role_64(AreaHandle<RoleServices> area) {
  return [area = std::move(area)](Request request) { return list_call(area, &RoleServices::list, std::move(request)); };
}

// GET /roles/{role}
Handler read_role_65(AreaHandle<RoleServices> area) {
  return [area = std::move(area)](Request request) {
    return read_call<dxo::RoleParam>(area, &RoleServices::read, std::move(request));
  };
}

// POST /roles/{role}
Handler update_role_66(AreaHandle<RoleServices> area) {
  return [area = std::move(area)](Request request) {
    return update_call<dxo::RoleParam, dxo::RoleUpdate>(area, &RoleServices::update, std::move(request));
  };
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
