// The user-role area: the users of a role, one assignment, giving a role to a user and taking it away.
#include "handlers/handler_support.hpp"
#include "qx/access/user_role_services.hpp"

namespace qx::apiserver::handlers {

void user_roles_routes(RouteTable& routes, const ApiServerResources& r) {
  const access::UserRoleResources user_roles{r.db, r.authz};
  routes.main.post("/roles/{role}/users", {"create_85", "User Roles", "Add a role for a user"},
                   access::user_role_create_service(user_roles), create<records::RoleParam, records::UserRoleCreate>);
  routes.main.del("/roles/{role}/users/{user}", {"delete_86", "User Roles", "Delete a user from a role"},
                  access::user_role_delete_service(user_roles), remove<records::UserRoleParam>);
  routes.main.get("/roles/{role}/users", {"list_87", "User Roles", "List users for a role"},
                  access::user_role_list_service(user_roles), list_query_first<records::RoleParam>);
  routes.main.get("/roles/{role}/users/{user}", {"read_88", "User Roles", "Read a user role"},
                  access::user_role_read_service(user_roles), read<records::UserRoleParam>);
}

} // namespace qx::apiserver::handlers
