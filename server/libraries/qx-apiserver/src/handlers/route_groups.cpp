/*
 * Builds the server's route groups: the ping route goes straight into the unauthenticated group,
 * then the area functions add theirs through one RouteTable laid over the same groups. Each area
 * function builds its services from the shared resources and picks the group its routes belong to.
 * The security mode decides which permission areas are served. The area functions are declared
 * here and not in a header, so a definition whose parameters differ becomes another overload and
 * the mismatch shows only when linking.
 */
#include "handlers/handler_support.hpp"
#include "qx/http/routes.hpp"

namespace qx::apiserver {

namespace handlers {
// Each area's routes with their services, in its own file.
void auth_routes(RouteTable& routes, const ApiServerResources& r);
void collections_routes(RouteTable& routes, const ApiServerResources& r);
void executions_routes(RouteTable& routes, const ApiServerResources& r);
void function_run_read_routes(RouteTable& routes, const ApiServerResources& r);
void function_runs_routes(RouteTable& routes, const ApiServerResources& r);
void functions_routes(RouteTable& routes, const ApiServerResources& r);
void groups_routes(RouteTable& routes, const ApiServerResources& r);
void internal_routes(RouteTable& routes, const ApiServerResources& r);
void kelvane_routes(RouteTable& routes, const ApiServerResources& r);
void logical_versions_routes(RouteTable& routes, const ApiServerResources& r);
void metrics_global_routes(RouteTable& routes, const ApiServerResources& r);
void metrics_project_routes(RouteTable& routes, const ApiServerResources& r);
void permission_routes(RouteTable& routes, const ApiServerResources& r);
void projects_routes(RouteTable& routes, const ApiServerResources& r);
void resources_routes(RouteTable& routes, const ApiServerResources& r);
void roles_routes(RouteTable& routes, const ApiServerResources& r);
void server_status_routes(RouteTable& routes, const ApiServerResources& r);
void simple_permission_routes(RouteTable& routes, const ApiServerResources& r);
void tables_routes(RouteTable& routes, const ApiServerResources& r);
void transactions_routes(RouteTable& routes, const ApiServerResources& r);
void user_roles_routes(RouteTable& routes, const ApiServerResources& r);
void users_routes(RouteTable& routes, const ApiServerResources& r);
void worker_routes(RouteTable& routes, const ApiServerResources& r);
} // namespace handlers

RouteGroups route_groups(const apiserver::ApiServerResources& resources, objects::SecurityMode security_mode) {
  using namespace handlers;
  RouteGroups groups;
  // Ping is added on the group itself, with no operation description, service or resources.
  groups.unauthenticated.route(Method::Get, "/ping", http::ping_handler);
  // The table writes into groups, so it has to exist before the first area function runs and
  // groups must outlive it.
  RouteTable routes(groups);
  auth_routes(routes, resources);
  metrics_global_routes(routes, resources);
  projects_routes(routes, resources);
  server_status_routes(routes, resources);
  resources_routes(routes, resources);
  users_routes(routes, resources);
  // The two sides exclude each other: Rbac serves roles, their permissions and their users, and
  // any other mode gets the flat grants instead.
  if (security_mode == objects::SecurityMode::Rbac) {
    permission_routes(routes, resources);
    roles_routes(routes, resources);
    user_roles_routes(routes, resources);
  } else {
    simple_permission_routes(routes, resources);
  }
  collections_routes(routes, resources);
  executions_routes(routes, resources);
  function_runs_routes(routes, resources);
  logical_versions_routes(routes, resources);
  transactions_routes(routes, resources);
  worker_routes(routes, resources);
  function_run_read_routes(routes, resources);
  functions_routes(routes, resources);
  tables_routes(routes, resources);
  groups_routes(routes, resources);
  // Defined beside transactions_routes but registered on its own, under the project group.
  kelvane_routes(routes, resources);
  metrics_project_routes(routes, resources);
  internal_routes(routes, resources);
  return groups;
}

} // namespace qx::apiserver
