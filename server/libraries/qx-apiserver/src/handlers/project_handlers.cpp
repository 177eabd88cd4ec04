// The project area: listing, reading, creating, updating and deleting the projects of the catalog.
// The routes name their project in the path; the services resolve it, so these routes are not under
// project resolution.
#include "handlers/handler_support.hpp"
#include "qx/services/projects/project_services.hpp"

namespace qx::apiserver {

struct ProjectServices {
  services::ProjectCreateService create;
  services::ProjectReadService read;
  services::ProjectUpdateService update;
  services::ProjectDeleteService remove;
  services::ProjectListService list;
};

std::shared_ptr<const ProjectServices> project_services(const ApiServerResources& r) {
  const services::ProjectResources projects{r.db, r.authz};
  return std::make_shared<const ProjectServices>(
      ProjectServices{services::project_create_service(projects), services::project_read_service(projects),
                      services::project_update_service(projects), services::project_delete_service(projects),
                      services::project_list_service(projects)});
}

namespace handlers {

// GET /projects
Handler list_projects_56(AreaHandle<ProjectServices> area) {
  return
      [area = std::move(area)](Request request) { return list_call(area, &ProjectServices::list, std::move(request)); };
}

// GET /projects/{project}
Handler get_project_57(AreaHandle<ProjectServices> area) {
  return [area = std::move(area)](Request request) {
    return read_call<dxo::ProjectParam>(area, &ProjectServices::read, std::move(request));
  };
}

// POST /projects
Handler create_project_58(AreaHandle<ProjectServices> area) {
  return [area = std::move(area)](Request request) {
    return create_call<dxo::ProjectCreate>(area, &ProjectServices::create, std::move(request));
  };
}

// POST /projects/{project}
Handler update_project_59(AreaHandle<ProjectServices> area) {
  return [area = std::move(area)](Request request) {
    return update_call<dxo::ProjectParam, dxo::ProjectUpdate>(area, &ProjectServices::update, std::move(request));
  };
}

// DELETE /projects/{project}
Handler delete_project_60(AreaHandle<ProjectServices> area) {
  return [area = std::move(area)](Request request) {
    return delete_call<dxo::ProjectParam>(area, &ProjectServices::remove, std::move(request));
  };
}

} // namespace handlers

void project_routes(RouteGroups& routes, std::shared_ptr<const ProjectServices> area) {
  routes.main.route(Method::Get, "/projects", handlers::list_projects_56(area));
  routes.main.route(Method::Get, "/projects/{project}", handlers::get_project_57(area));
  routes.main.route(Method::Post, "/projects", handlers::create_project_58(area));
  routes.main.route(Method::Post, "/projects/{project}", handlers::update_project_59(area));
  routes.main.route(Method::Delete, "/projects/{project}", handlers::delete_project_60(std::move(area)));
}

} // namespace qx::apiserver
