#include "qx/queries/daos/projects.hpp"

#include "qx/database/entity_access.hpp"
#include "qx/database/pool.hpp"
#include "qx/database/sql_error.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/queries/lookups.hpp"

namespace qx::queries {

namespace asio = boost::asio;

asio::awaitable<Result<records::ActiveProjectDB>> active_project(ProjectConnection& db,
                                                                 const objects::ProjectIdName& reference) {
  co_return co_await select_one_by(db, relations::projects_active, reference);
}

asio::awaitable<Result<std::optional<records::ActiveProjectDB>>>
find_active_project(ProjectConnection& db, const objects::ProjectIdName& reference) {
  const auto& projects = relations::projects_active;
  QX_CO_TRY(const auto statement, select_by_key(projects, reference));
  co_return co_await fetch_optional_of(db, projects, statement);
}

asio::awaitable<Result<std::optional<records::ActiveProjectDB>>>
find_active_project(const database::ServingPool& pool, const objects::ProjectIdName& reference) {
  // One statement needs no transaction of its own: it sees one snapshot all the same.
  auto conn = co_await pool.ro->acquire();
  if (!conn)
    co_return fail(
        database::SqlError::from_driver_error(std::string(relations::projects_active.entity), std::move(conn).error()));
  ProjectConnection db(std::move(*conn));
  co_return co_await find_active_project(db, reference);
}

asio::awaitable<Result<records::ActiveProjectDBWithNames>> project_with_names(ProjectConnection& db,
                                                                              const objects::ProjectIdName& reference) {
  co_return co_await select_one_by(db, relations::projects_with_names, reference);
}

asio::awaitable<Result<records::ActiveProjectDBWithNames>> project_with_names(ProjectConnection& db,
                                                                              const objects::ProjectId& project) {
  co_return co_await select_one_by(db, relations::projects_with_names, project);
}

asio::awaitable<Result<std::vector<records::ActiveProjectDBWithNames>>>
project_list_page(ProjectConnection& db, const objects::ListQueryParams& query,
                  std::span<const objects::ListCondition> own) {
  const auto& projects = relations::projects_with_names;
  const SqlStatement statement = query.select(projects.columns, own);
  co_return co_await fetch_all_of(db, projects, statement);
}

} // namespace qx::queries
