// The role permission area: listing, creating and deleting the permissions a role holds. Served in
// the "rbac" security mode only.
#include "handlers/handler_support.hpp"
#include "qx/access/permission_services.hpp"

namespace qx::apiserver::handlers {

void permission_routes(RouteTable& routes, const ApiServerResources& r) {
  const access::PermissionResources permissions{r.db, r.authz};
  routes.main.post("/roles/{role}/permissions", {"create_53", "Permissions", "Create a permission"},
                   access::permission_create_service(permissions),
                   create<records::RoleParam, records::PermissionCreate>);
  routes.main.del("/roles/{role}/permissions/{permission}", {"delete_54", "Permissions", "Delete a permission"},
                  access::permission_delete_service(permissions), remove<records::RolePermissionParam>);
  routes.main.get("/roles/{role}/permissions", {"list_55", "Permissions", "List permissions"},
                  access::permission_list_service(permissions), list_query_first<records::RoleParam>);
}

} // namespace qx::apiserver::handlers
