// The permission grant area: the flat permissions of the "simple" security mode, granted, revoked and
// listed by user or by project. Served in that mode only.
#include "handlers/handler_support.hpp"
#include "qx/services/permissions/simple_permission_services.hpp"

namespace qx::apiserver {

struct SimplePermissionServices {
  services::SimplePermissionGrantService grant;
  services::SimplePermissionRevokeService revoke;
  services::SimplePermissionListByUserService list_by_user;
  services::SimplePermissionListByProjectService list_by_project;
};

std::shared_ptr<const SimplePermissionServices> simple_permission_services(const ApiServerResources& r) {
  const services::SimplePermissionResources grants{r.db, r.authz};
  return std::make_shared<const SimplePermissionServices>(SimplePermissionServices{
      services::simple_permission_grant_service(grants), services::simple_permission_revoke_service(grants),
      services::simple_permission_list_by_user_service(grants),
      services::simple_permission_list_by_project_service(grants)});
}

namespace handlers {

// The caller's context, then the grant body; the revoke is a DELETE that carries the same body.
asio::awaitable<Response> permission_grant_change(AreaHandle<SimplePermissionServices> area, bool revoke,
                                                  Request request) {
  auto context = request_context_extract(request);
  if (!context)
    co_return std::move(context).error();
  auto body = co_await json_extract_simple_permission_grant(request);
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  if (revoke) {
    dxo::DeleteRequest<dxo::SimplePermissionGrant> remove{*context, std::move(*body)};
    auto served = co_await area->revoke.call(std::move(remove));
    co_return service_answer(std::move(served), Responder::Delete);
  }
  dxo::CreateRequest<std::monostate, dxo::SimplePermissionGrant> create{*context, {}, std::move(*body)};
  auto served = co_await area->grant.call(std::move(create));
  co_return service_answer(std::move(served), Responder::Create);
}

// The caller's context, then the query's one key; no list parameters are read.
template <class Query, class Service>
asio::awaitable<Response> permission_grant_list(AreaHandle<SimplePermissionServices> area,
                                                Service SimplePermissionServices::*service, Request request) {
  auto context = request_context_extract(request);
  if (!context)
    co_return std::move(context).error();
  auto query = query_extract<Query>(request);
  if (!query)
    co_return std::move(query).error();
  dxo::ListRequest<Query> list{*context, std::move(*query), {}};
  auto served = co_await ((*area).*service).call(std::move(list));
  co_return service_answer(std::move(served), Responder::List);
}

// POST /permission-grants
Handler grant_69(AreaHandle<SimplePermissionServices> area) {
  return [area = std::move(area)](Request request) { return permission_grant_change(area, false, std::move(request)); };
}

// DELETE /permission-grants
Handler revoke_70(AreaHandle<SimplePermissionServices> area) {
  return [area = std::move(area)](Request request) { return permission_grant_change(area, true, std::move(request)); };
}

// GET /permission-grants/by-user
Handler list_by_user_71(AreaHandle<SimplePermissionServices> area) {
  return [area = std::move(area)](Request request) {
    return permission_grant_list<dxo::PermissionGrantUserQuery>(area, &SimplePermissionServices::list_by_user,
                                                                std::move(request));
  };
}

// GET /permission-grants/by-project
Handler list_by_project_72(AreaHandle<SimplePermissionServices> area) {
  return [area = std::move(area)](Request request) {
    return permission_grant_list<dxo::PermissionGrantProjectQuery>(area, &SimplePermissionServices::list_by_project,
                                                                   std::move(request));
  };
}

} // namespace handlers

void simple_permission_routes(RouteGroups& routes, std::shared_ptr<const SimplePermissionServices> area) {
  routes.main.route(Method::Post, "/permission-grants", handlers::grant_69(area));
  routes.main.route(Method::Delete, "/permission-grants", handlers::revoke_70(area));
  routes.main.route(Method::Get, "/permission-grants/by-user", handlers::list_by_user_71(area));
  routes.main.route(Method::Get, "/permission-grants/by-project", handlers::list_by_project_72(std::move(area)));
}

} // namespace qx::apiserver
