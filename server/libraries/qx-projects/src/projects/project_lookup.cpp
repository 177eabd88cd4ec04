#include "qx/projects/project_lookup.hpp"

#include "projects/project_steps.hpp"
#include "qx/database/pool.hpp"
#include "qx/database/sql_error.hpp"
#include "qx/queries/lookups_relations.hpp"

namespace qx::projects {

namespace asio = boost::asio;

asio::awaitable<Result<std::optional<objects::ProjectId>>>
find_active_project(const database::ServingPool& pool, const objects::ProjectIdName& reference) {
  // One statement needs no transaction of its own: it sees one snapshot all the same.
  auto conn = co_await pool.ro->acquire();
  if (!conn)
    co_return fail(database::SqlError::from_driver_error(std::string(queries::relations::projects_active.entity),
                                                         std::move(conn).error()));
  project_steps::Db db(std::move(*conn));
  QX_CO_TRY(auto project, co_await project_steps::find_active_project(db, reference));
  if (!project)
    co_return std::optional<objects::ProjectId>();
  co_return std::optional<objects::ProjectId>(std::move(project->id));
}

} // namespace qx::projects
