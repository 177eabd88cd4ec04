// The user area: listing, reading, creating, updating and deleting the users of the server.
#include "handlers/handler_support.hpp"
#include "qx/access/user_services.hpp"

namespace qx::apiserver::handlers {

void user_routes(RouteTable& routes, const Resources& r) {
  const access::UserResources users{r.db, r.authz, r.sessions, r.password, r.hashing};
  routes.main.get("/users", {"list_89", "Users", "Lists users"}, access::user_list_service(users), list<>);
  routes.main.get("/users/{user}", {"get_90", "Users", "Get a user"}, access::user_read_service(users),
                  read<dxo::UserParam>);
  routes.main.post("/users", {"create_91", "Users", "Create a user"}, access::user_create_service(users),
                   create<std::monostate, dxo::UserCreate>);
  routes.main.post("/users/{user}", {"update_92", "Users", "Update a user"}, access::user_update_service(users),
                   update<dxo::UserParam, dxo::UserUpdate>);
  routes.main.del("/users/{user}", {"delete_93", "Users", "Delete a user"}, access::user_delete_service(users),
                  remove<dxo::UserParam>);
}

} // namespace qx::apiserver::handlers
