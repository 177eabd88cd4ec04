#include "handlers/handler_support.hpp"
#include "qx/http/routes.hpp"

namespace qx::apiserver {

namespace handlers {
// Each area's routes with their services, in its own file.
void auth_routes(RouteTable& routes, const Resources& r);
void collection_routes(RouteTable& routes, const Resources& r);
void execution_routes(RouteTable& routes, const Resources& r);
void execute_routes(RouteTable& routes, const Resources& r);
void function_routes(RouteTable& routes, const Resources& r);
void function_run_routes(RouteTable& routes, const Resources& r);
void group_routes(RouteTable& routes, const Resources& r);
void metrics_routes(RouteTable& routes, const Resources& r);
void permission_routes(RouteTable& routes, const Resources& r);
void project_routes(RouteTable& routes, const Resources& r);
void resources_routes(RouteTable& routes, const Resources& r);
void role_routes(RouteTable& routes, const Resources& r);
void run_action_routes(RouteTable& routes, const Resources& r);
void simple_permission_routes(RouteTable& routes, const Resources& r);
void system_routes(RouteTable& routes, const Resources& r);
void table_routes(RouteTable& routes, const Resources& r);
void transaction_routes(RouteTable& routes, const Resources& r);
void user_routes(RouteTable& routes, const Resources& r);
void user_role_routes(RouteTable& routes, const Resources& r);
void worker_routes(RouteTable& routes, const Resources& r);
} // namespace handlers

RouteGroups route_groups(const apiserver::Resources& resources, objects::SecurityMode security_mode) {
  using namespace handlers;
  RouteGroups groups;
  groups.unauthenticated.route(Method::Get, "/ping", http::ping_handler);
  RouteTable routes(groups);
  auth_routes(routes, resources);
  collection_routes(routes, resources);
  execution_routes(routes, resources);
  execute_routes(routes, resources);
  function_routes(routes, resources);
  function_run_routes(routes, resources);
  group_routes(routes, resources);
  metrics_routes(routes, resources);
  project_routes(routes, resources);
  resources_routes(routes, resources);
  if (security_mode == objects::SecurityMode::Rbac) {
    permission_routes(routes, resources);
    role_routes(routes, resources);
    user_role_routes(routes, resources);
  } else {
    simple_permission_routes(routes, resources);
  }
  run_action_routes(routes, resources);
  system_routes(routes, resources);
  table_routes(routes, resources);
  transaction_routes(routes, resources);
  user_routes(routes, resources);
  worker_routes(routes, resources);
  return groups;
}

} // namespace qx::apiserver
