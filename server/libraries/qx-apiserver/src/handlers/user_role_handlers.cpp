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
namespace {

// The caller's context, then the path's role, then the body naming the user.
asio::awaitable<Response> user_role_create_call(AreaHandle<UserRoleServices> area, Request request) {
  auto in = path_inputs<dxo::RoleParam>(request);
  if (!in)
    co_return std::move(in).error();
  auto body = co_await json_extract<dxo::UserRoleCreate>(request, json_read<dxo::UserRoleCreate>);
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  dxo::CreateRequest<dxo::RoleParam, dxo::UserRoleCreate> create{in->context, std::move(in->path), std::move(*body)};
  co_return co_await call_service(area->create, std::move(create), Responder::Create);
}

// The caller's context, then the query's list parameters, then the path's role.
asio::awaitable<Response> user_role_list_call(AreaHandle<UserRoleServices> area, Request request) {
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

} // namespace

// POST /roles/{role}/users
Handler create_85(AreaHandle<UserRoleServices> area) {
  return [area = std::move(area)](Request request) { return user_role_create_call(area, std::move(request)); };
}

// DELETE /roles/{role}/users/{user}
Handler delete_86(AreaHandle<UserRoleServices> area) {
  return [area = std::move(area)](Request request) {
    return delete_call<dxo::UserRoleParam>(area, &UserRoleServices::remove, std::move(request));
  };
}

// GET /roles/{role}/users
Handler list_87(AreaHandle<UserRoleServices> area) {
  return [area = std::move(area)](Request request) { return user_role_list_call(area, std::move(request)); };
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
