// The permission grant area: the flat permissions of the "simple" security mode, granted, revoked and
// listed by user or by project. Served in that mode only.
#include "handlers/handler_support.hpp"
#include "qx/access/simple_permission_services.hpp"

namespace qx::apiserver::handlers {

namespace {

// The caller's context, then the grant body.
asio::awaitable<Response> grant(access::SimplePermissionGrantService service, Request& request) {
  // QX_CO_TAKE ends the coroutine with the error answer when extraction fails, so a request
  // without a usable context is answered before its body is read.
  QX_CO_TAKE(auto context, request_context_extract(request));
  QX_CO_TAKE(auto body, co_await json_extract_simple_permission_grant(request));
  // The empty braces are the std::monostate path part: the route's path names nothing, and the
  // grant arrives whole in the body.
  records::CreateRequest<std::monostate, records::SimplePermissionGrant> create{context, {}, std::move(body)};
  auto served = co_await service.call(std::move(create));
  co_return service_answer(std::move(served), Responder::Create);
}

// The revoke is a DELETE that carries the same body.
asio::awaitable<Response> revoke(access::SimplePermissionRevokeService service, Request& request) {
  // The same two steps as in grant, in the same order, so a malformed body is answered alike on
  // both routes.
  QX_CO_TAKE(auto context, request_context_extract(request));
  QX_CO_TAKE(auto body, co_await json_extract_simple_permission_grant(request));
  // DeleteRequest has one slot for what to delete. Other areas fill it from the path; here the
  // body's grant goes there, which is why the shared remove handler is not used.
  records::DeleteRequest<records::SimplePermissionGrant> remove{context, std::move(body)};
  auto served = co_await service.call(std::move(remove));
  co_return service_answer(std::move(served), Responder::Delete);
}

// The caller's context, then the query's one key; no list parameters are read.
template <class Query, class Service> asio::awaitable<Response> grant_list(Service service, Request& request) {
  QX_CO_TAKE(auto context, request_context_extract(request));
  QX_CO_TAKE(auto query, query_extract<Query>(request));
  // The last braces leave the list parameters at their defaults, so paging or filter keys in the
  // query change nothing here.
  records::ListRequest<Query> list{context, std::move(query), {}};
  auto served = co_await service.call(std::move(list));
  co_return service_answer(std::move(served), Responder::List);
}

} // namespace

// These handlers are written by hand, so each route also states what it reads and answers through
// the io descriptors. Keep them in step with the handler: a new extraction there needs its
// descriptor here.
void simple_permission_routes(RouteTable& routes, const ApiServerResources& r) {
  const access::SimplePermissionResources grants{r.db, r.authz};
  routes.main.post("/permission-grants",
                   {"grant_69", "Permissions (Simple)", "Grant a flat permission to a user (Simple Security Mode)"},
                   access::simple_permission_grant_service(grants), grant,
                   io::json_body<records::SimplePermissionGrant>, io::envelope<Responder::Create>);
  routes.main.del("/permission-grants",
                  {"revoke_70", "Permissions (Simple)", "Revoke a flat permission from a user (Simple Security Mode)"},
                  access::simple_permission_revoke_service(grants), revoke,
                  io::json_body<records::SimplePermissionGrant>, io::envelope<Responder::Delete>);
  // The query record appears twice, as the template argument that grant_list extracts and in
  // io::query for the description; both must name the same type. The service type must match what
  // the service function returns.
  routes.main.get(
      "/permission-grants/by-user",
      {"list_by_user_71", "Permissions (Simple)", "List a user's effective flat permissions (Simple Security Mode)"},
      access::simple_permission_list_by_user_service(grants),
      grant_list<records::PermissionGrantUserQuery, access::SimplePermissionListByUserService>,
      io::query<records::PermissionGrantUserQuery>, io::envelope<Responder::List>);
  routes.main.get("/permission-grants/by-project",
                  {"list_by_project_72", "Permissions (Simple)",
                   "List everyone with authority on a project (Simple Security Mode)"},
                  access::simple_permission_list_by_project_service(grants),
                  grant_list<records::PermissionGrantProjectQuery, access::SimplePermissionListByProjectService>,
                  io::query<records::PermissionGrantProjectQuery>, io::envelope<Responder::List>);
}

} // namespace qx::apiserver::handlers
