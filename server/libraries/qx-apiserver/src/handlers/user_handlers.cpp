// The user area: listing, reading, creating, updating and deleting the users of the server.
#include "handlers/handler_support.hpp"
#include "qx/services/users/user_services.hpp"

namespace qx::apiserver {

struct UserServices {
  services::UserCreateService create;
  services::UserReadService read;
  services::UserUpdateService update;
  services::UserDeleteService remove;
  services::UserListService list;
};

std::shared_ptr<const UserServices> user_services(const ApiServerResources& r) {
  const services::UserResources users{r.db, r.authz, r.sessions, r.password, r.hashing};
  return std::make_shared<const UserServices>(UserServices{
      services::user_create_service(users), services::user_read_service(users), services::user_update_service(users),
      services::user_delete_service(users), services::user_list_service(users)});
}

namespace handlers {

// GET /users
Handler list_89(AreaHandle<UserServices> area) {
  return [area = std::move(area)](Request request) { return list_call(area, &UserServices::list, std::move(request)); };
}

// GET /users/{user}
Handler get_90(AreaHandle<UserServices> area) {
  return [area = std::move(area)](Request request) {
    return read_call<dxo::UserParam>(area, &UserServices::read, std::move(request));
  };
}

// POST /users
Handler create_91(AreaHandle<UserServices> area) {
  return [area = std::move(area)](Request request) {
    return create_call<dxo::UserCreate>(area, &UserServices::create, std::move(request));
  };
}

// POST /users/{user}
Handler update_92(AreaHandle<UserServices> area) {
  return [area = std::move(area)](Request request) {
    return update_call<dxo::UserParam, dxo::UserUpdate>(area, &UserServices::update, std::move(request));
  };
}

// DELETE /users/{user}
Handler delete_93(AreaHandle<UserServices> area) {
  return [area = std::move(area)](Request request) {
    return delete_call<dxo::UserParam>(area, &UserServices::remove, std::move(request));
  };
}

} // namespace handlers

void user_routes(RouteGroups& routes, std::shared_ptr<const UserServices> area) {
  routes.main.route(Method::Get, "/users", handlers::list_89(area));
  routes.main.route(Method::Get, "/users/{user}", handlers::get_90(area));
  routes.main.route(Method::Post, "/users", handlers::create_91(area));
  routes.main.route(Method::Post, "/users/{user}", handlers::update_92(area));
  routes.main.route(Method::Delete, "/users/{user}", handlers::delete_93(std::move(area)));
}

} // namespace qx::apiserver
