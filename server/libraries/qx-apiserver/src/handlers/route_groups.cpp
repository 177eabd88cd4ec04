#include "qx/apiserver/api_context.hpp"
#include "qx/apiserver/routes.hpp"

namespace qx::apiserver {

RouteGroups route_groups(const ApiServerContext& context) {
  RouteGroups routes;
  routes.unauthenticated.route(Method::Get, "/ping", ping_handler);
  auth_routes(routes, context.auth);
  collection_routes(routes, context.collection);
  execution_routes(routes, context.execution);
  function_routes(routes, context.function);
  metrics_routes(routes, context.metrics);
  project_routes(routes, context.project);
  role_routes(routes, context.role);
  system_routes(routes, context.system);
  table_routes(routes, context.table);
  user_routes(routes, context.user);
  return routes;
}

} // namespace qx::apiserver
