#include "qx/apiserver/api_context.hpp"
#include "qx/apiserver/routes.hpp"

namespace qx::apiserver {

RouteGroups route_groups(const ApiServerContext& context, objects::SecurityMode security_mode) {
  RouteGroups routes;
  routes.unauthenticated.route(Method::Get, "/ping", ping_handler);
  auth_routes(routes, context.auth);
  collection_routes(routes, context.collection);
  execution_routes(routes, context.execution);
  execute_routes(routes, context.execute);
  function_routes(routes, context.function);
  function_run_routes(routes, context.function_run);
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
  run_action_routes(routes, context.run_action);
  system_routes(routes, context.system);
  table_routes(routes, context.table);
  transaction_routes(routes, context.transaction);
  user_routes(routes, context.user);
  worker_routes(routes, context.worker);
  return routes;
}

} // namespace qx::apiserver
