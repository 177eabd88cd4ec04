#include "qx/queries/daos/projects.hpp"

#include "qx/database/entity_access.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/queries/lookups.hpp"

namespace qx::queries {

namespace asio = boost::asio;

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
