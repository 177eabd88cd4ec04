// The project area: listing, reading, creating, updating and deleting the projects of the catalog.
// The routes name their project in the path; the services resolve it, so these routes are not under
// project resolution.
#include "handlers/handler_support.hpp"
#include "qx/projects/project_services.hpp"

namespace qx::apiserver::handlers {

// Each route declares its operation with the schemas it answers with and takes: together they are the
// module's part of the API description (projects_api_doc), registered in the routes' order.
void projects_routes(RouteTable& routes, const ApiServerResources& r) {
  const projects::ProjectResources projects{r.db, r.authz};
  routes.main.get("/projects", {"list_projects_56", "Projects", "Lists projects"},
                  projects::project_list_service(projects), list<>);
  routes.main.get("/projects/{project}", {"get_project_57", "Projects", "Get a project"},
                  projects::project_read_service(projects), read<records::ProjectParam>);
  routes.main.post("/projects", {"create_project_58", "Projects", "Create a project"},
                   projects::project_create_service(projects), create<std::monostate, records::ProjectCreate>);
  routes.main.post("/projects/{project}", {"update_project_59", "Projects", "Update a project"},
                   projects::project_update_service(projects), update<records::ProjectParam, records::ProjectUpdate>);
  routes.main.del("/projects/{project}", {"delete_project_60", "Projects", "Delete a project"},
                  projects::project_delete_service(projects), remove<records::ProjectParam>);
}

} // namespace qx::apiserver::handlers
