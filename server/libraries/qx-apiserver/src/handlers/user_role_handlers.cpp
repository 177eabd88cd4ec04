// The user-role area: the users of a role, one assignment, giving a role to a user and taking it away.
#include "handlers/handler_support.hpp"
#include "qx/services/user_roles/user_role_services.hpp"

namespace qx::apiserver {

struct UserRoleServices {
  services::UserRoleCreateService create;
  services::UserRoleReadService read;
  services::UserRoleDeleteService remove;
  services::UserRoleListService list;
};

std::shared_ptr<const UserRoleServices> user_role_services(const ApiServerResources& r) {
  const services::UserRoleResources user_roles{r.db, r.authz};
  return std::make_shared<const UserRoleServices>(
      UserRoleServices{services::user_role_create_service(user_roles), services::user_role_read_service(user_roles),
                       services::user_role_delete_service(user_roles), services::user_role_list_service(user_roles)});
}

namespace handlers {

// POST /roles/{role}/users
Handler create_85(AreaHandle<UserRoleServices> area) {
  return [area = std::move(area)](Request request) {
    return create_call<dxo::UserRoleCreate, dxo::RoleParam>(area, &UserRoleServices::create, std::move(request));
  };
}

// DELETE /roles/{role}/users/{user}
Handler delete_86(AreaHandle<UserRoleServices> area) {
  return [area = std::move(area)](Request request) {
    return delete_call<dxo::UserRoleParam>(area, &UserRoleServices::remove, std::move(request));
  };
}

// GET /roles/{role}/users
Handler list_87(AreaHandle<UserRoleServices> area) {
  return [area = std::move(area)](Request request) {
    return list_call<dxo::RoleParam>(area, &UserRoleServices::list, std::move(request));
  };
}

// GET /roles/{role}/users/{user}
Handler read_88(AreaHandle<UserRoleServices> area) {
  return [area = std::move(area)](Request request) {
    return read_call<dxo::UserRoleParam>(area, &UserRoleServices::read, std::move(request));
  };
}

} // namespace handlers

void user_role_routes(RouteGroups& routes, std::shared_ptr<const UserRoleServices> area) {
  routes.main.route(Method::Post, "/roles/{role}/users", handlers::create_85(area));
  routes.main.route(Method::Delete, "/roles/{role}/users/{user}", handlers::delete_86(area));
  routes.main.route(Method::Get, "/roles/{role}/users", handlers::list_87(area));
  routes.main.route(Method::Get, "/roles/{role}/users/{user}", handlers::read_88(std::move(area)));
}

} // namespace qx::apiserver
