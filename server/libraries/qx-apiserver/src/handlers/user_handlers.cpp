// The user area: listing, reading, creating, updating and deleting the users of the server.
#include "handlers/handler_support.hpp"
#include "qx/objects/dxo/query.hpp"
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
  const services::UserResources users{r.db, r.authz, r.sessions, r.password, r.blocking};
  return std::make_shared<const UserServices>(UserServices{
      services::user_create_service(users), services::user_read_service(users), services::user_update_service(users),
      services::user_delete_service(users), services::user_list_service(users)});
}

namespace handlers {
namespace {

using UserPath = dxo::UserParam;

// The list parameters of the whole query string, or 400.
std::expected<objects::ListParams, Response> list_params_extract(const Request& request) {
  const auto pairs = dxo::parse_query_string(request.query());
  auto params = objects::ListParams::from_query(pairs);
  if (!params)
    return std::unexpected(rejection(400, "Failed to deserialize query string: " + params.error().message(),
                                     "FailedToDeserializeQueryString"));
  return std::move(*params);
}

asio::awaitable<Response> list(AreaHandle<UserServices> area, Request request) {
  auto context = request_context_extract(request);
  if (!context)
    co_return std::move(context).error();
  auto params = list_params_extract(request);
  if (!params)
    co_return std::move(params).error();
  // Requests are named before the co_await: this compiler mishandles temporaries inside one.
  dxo::ListRequest<> list{*context, {}, std::move(*params)};
  co_return co_await call_service(area->list, std::move(list), Responder::List);
}

asio::awaitable<Response> get(AreaHandle<UserServices> area, Request request) {
  auto context = request_context_extract(request);
  if (!context)
    co_return std::move(context).error();
  auto path = path_extract<UserPath>(request);
  if (!path)
    co_return std::move(path).error();
  dxo::ReadRequest<UserPath> read{*context, std::move(*path)};
  co_return co_await call_service(area->read, std::move(read), Responder::Get);
}

asio::awaitable<Response> create(AreaHandle<UserServices> area, Request request) {
  auto context = request_context_extract(request);
  if (!context)
    co_return std::move(context).error();
  auto body = co_await json_extract<dxo::UserCreate>(request, json_read<dxo::UserCreate>);
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  dxo::CreateRequest<std::monostate, dxo::UserCreate> create{*context, {}, std::move(*body)};
  co_return co_await call_service(area->create, std::move(create), Responder::Create);
}

asio::awaitable<Response> update(AreaHandle<UserServices> area, Request request) {
  auto context = request_context_extract(request);
  if (!context)
    co_return std::move(context).error();
  auto path = path_extract<UserPath>(request);
  if (!path)
    co_return std::move(path).error();
  auto body = co_await json_extract<dxo::UserUpdate>(request, json_read<dxo::UserUpdate>);
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  dxo::UpdateRequest<UserPath, dxo::UserUpdate> update{*context, std::move(*path), std::move(*body)};
  co_return co_await call_service(area->update, std::move(update), Responder::Update);
}

asio::awaitable<Response> remove(AreaHandle<UserServices> area, Request request) {
  auto context = request_context_extract(request);
  if (!context)
    co_return std::move(context).error();
  auto path = path_extract<UserPath>(request);
  if (!path)
    co_return std::move(path).error();
  dxo::DeleteRequest<UserPath> remove{*context, std::move(*path)};
  co_return co_await call_service(area->remove, std::move(remove), Responder::Delete);
}

} // namespace

// GET /users
Handler list_89(AreaHandle<UserServices> area) {
  return [area = std::move(area)](Request request) { return list(area, std::move(request)); };
}

// GET /users/{user}
Handler get_90(AreaHandle<UserServices> area) {
  return [area = std::move(area)](Request request) { return get(area, std::move(request)); };
}

// POST /users
Handler create_91(AreaHandle<UserServices> area) {
  return [area = std::move(area)](Request request) { return create(area, std::move(request)); };
}

// POST /users/{user}
Handler update_92(AreaHandle<UserServices> area) {
  return [area = std::move(area)](Request request) { return update(area, std::move(request)); };
}

// DELETE /users/{user}
Handler delete_93(AreaHandle<UserServices> area) {
  return [area = std::move(area)](Request request) { return remove(area, std::move(request)); };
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
