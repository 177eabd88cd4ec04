#include "qx/apiserver/api_context.hpp"
#include "qx/apiserver/routes.hpp"

namespace qx::apiserver {

RouteGroups route_groups(const ApiServerContext& context, objects::SecurityMode security_mode) {
  RouteGroups routes;
  routes.unauthenticated.route(Method::Get, "/ping", ping_handler);
  auth_routes(routes, context.auth);
  collection_routes(routes, context.collection);
  execution_routes(routes, context.execution);
  function_routes(routes, context.function);
  group_routes(routes, context.group);
  metrics_routes(routes, context.metrics);
  project_routes(routes, context.project);
  if (security_mode == objects::SecurityMode::Rbac) {
    permission_routes(routes, context.permission);
    role_routes(routes, context.role);
    user_role_routes(routes, context.user_role);
  } else {
    simple_permission_routes(routes, context.simple_permission);
  }
  system_routes(routes, context.system);
  table_routes(routes, context.table);
  user_routes(routes, context.user);
  worker_routes(routes, context.worker);
  return routes;
}

} // namespace qx::apiserver
