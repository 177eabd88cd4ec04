// The user area: listing, reading, creating, updating and deleting the users of the server.
#include "handlers/handler_support.hpp"
#include "qx/access/user_services.hpp"

namespace qx::apiserver::handlers {

// Registered in both security modes. The resources are filled by position, so the order here must
// follow the fields of UserResources; beyond the database and authz they carry the sessions,
// password and hashing parts.
void users_routes(RouteTable& routes, const ApiServerResources& r) {
  const access::UserResources users{r.db, r.authz, r.sessions, r.password, r.hashing};
  routes.main.get("/users", {"list_89", "Users", "Lists users"}, access::user_list_service(users), list<>);
  routes.main.get("/users/{user}", {"get_90", "Users", "Get a user"}, access::user_read_service(users),
                  read<records::UserParam>);
  routes.main.post("/users", {"create_91", "Users", "Create a user"}, access::user_create_service(users),
                   create<std::monostate, records::UserCreate>);
  // Shares the POST method with creation; the {user} in the path makes it an update, with
  // UserParam naming whom and UserUpdate holding the changes.
  routes.main.post("/users/{user}", {"update_92", "Users", "Update a user"}, access::user_update_service(users),
                   update<records::UserParam, records::UserUpdate>);
  routes.main.del("/users/{user}", {"delete_93", "Users", "Delete a user"}, access::user_delete_service(users),
                  remove<records::UserParam>);
}

} // namespace qx::apiserver::handlers
