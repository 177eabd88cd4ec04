// The role area: listing, reading, creating, updating and deleting the roles of the catalog.
#include "handlers/handler_support.hpp"
#include "qx/access/role_services.hpp"

namespace qx::apiserver::handlers {

// Called by route_groups in the Rbac mode only; in another mode none of these routes is
// registered. The five services share one RoleResources.
void roles_routes(RouteTable& routes, const ApiServerResources& r) {
  const access::RoleResources roles{r.db, r.authz};
  // std::monostate stands where the path record would go, since "/roles" names no role; the name
  // of the new one can only come with the RoleCreate body.
  routes.main.post("/roles", {"create_role_62", "Roles", "Create a role"}, access::role_create_service(roles),
                   create<std::monostate, records::RoleCreate>);
  routes.main.del("/roles/{role}", {"delete_role_63", "Roles", "Delete a role"}, access::role_delete_service(roles),
                  remove<records::RoleParam>);
  routes.main.get("/roles", {"list_role_64", "Roles", "List roles"}, access::role_list_service(roles), list<>);
  routes.main.get("/roles/{role}", {"read_role_65", "Roles", "Read a role"}, access::role_read_service(roles),
                  read<records::RoleParam>);
  // Updating is a POST like creating, so only the {role} part of the path tells the two apart.
  routes.main.post("/roles/{role}", {"update_role_66", "Roles", "Update a role"}, access::role_update_service(roles),
                   update<records::RoleParam, records::RoleUpdate>);
}

} // namespace qx::apiserver::handlers
