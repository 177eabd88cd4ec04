// The group area: listing, reading, creating, updating and deleting the groups of a project.
#include "handlers/handler_support.hpp"
#include "qx/access/group_services.hpp"

namespace qx::apiserver::handlers {

void groups_routes(RouteTable& routes, const ApiServerResources& r) {
  const access::GroupResources groups{r.db, r.authz};
  routes.project.post("/projects/{project}/groups", {"create_group_35", "Groups", "Create a group"},
                      access::group_create_service(groups), create<std::monostate, records::GroupCreate>);
  routes.project.del("/projects/{project}/groups/{group}", {"delete_group_36", "Groups", "Delete a group"},
                     access::group_delete_service(groups), remove<records::GroupParam>);
  routes.project.get("/projects/{project}/groups", {"list_group_37", "Groups", "List groups"},
                     access::group_list_service(groups), list<>);
  routes.project.get("/projects/{project}/groups/{group}", {"read_group_38", "Groups", "Read a group"},
                     access::group_read_service(groups), read<records::GroupParam>);
  routes.project.post("/projects/{project}/groups/{group}", {"update_group_39", "Groups", "Update a group"},
                      access::group_update_service(groups), update<records::GroupParam, records::GroupUpdate>);
}

} // namespace qx::apiserver::handlers
