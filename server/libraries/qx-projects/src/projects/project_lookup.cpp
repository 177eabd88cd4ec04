/*
 * Turns a project reference into the project's id alone: a query failure is passed on as an error,
 * while a reference that matches nothing is a success holding an empty optional.
 */
#include "qx/projects/project_lookup.hpp"

#include "qx/queries/daos/projects.hpp"

namespace qx::projects {

namespace asio = boost::asio;

asio::awaitable<Result<std::optional<objects::ProjectId>>>
find_active_project(const database::ServingPool& pool, const objects::ProjectIdName& reference) {
  QX_CO_TRY(auto project, co_await queries::find_active_project(pool, reference));
  if (!project)
    co_return std::optional<objects::ProjectId>();
  co_return std::optional<objects::ProjectId>(std::move(project->id));
}

} // namespace qx::projects
