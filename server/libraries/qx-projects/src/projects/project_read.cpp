/*
 * Answers reads of one project and of the project list. Each service is a free function bound to
 * the pool and role source from the resources, and it works on the connection of its request
 * context. Both turn rows that carry names into the same read record, and a row that fails to
 * build fails the whole request. One project needs a right on that project; the list needs a
 * system-wide right and is then narrowed to the projects visible to the caller.
 */
#include <utility>
#include <vector>

#include "qx/authz/rbac/layers.hpp"
#include "qx/objects/lists/cursor_text.hpp"
#include "qx/projects/project_services.hpp"
#include "qx/queries/daos/projects.hpp"
#include "qx/queries/lists/definitions.hpp"
#include "qx/records/conversions.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::projects {

namespace {

namespace asio = boost::asio;

// The project is looked up before the check, so a project that does not exist is 404 for anyone.
asio::awaitable<Result<records::ProjectRead>> read_project(ProjectReadService::Ctx& ctx) {
  QX_CO_TRY(auto row, co_await queries::project_with_names(*ctx.connection, ctx.request.params.project));
  QX_CO_CHECK(co_await authz::require_step(ctx, authz::requirements::ViewProject, authz::project_scope(row.id)));
  co_return records::project_from_row(row).build();
}

// Gives the sort column's value as cursor text. A column for which cursor_text yields nothing
// falls back to the row's id, so the cursor still has a value.
std::string project_cursor_text(const records::ProjectRead& row, std::string_view column) {
  return objects::cursor_text(row, column, objects::cursor_columns::project_read).value_or(row.id.to_text());
}

asio::awaitable<Result<objects::ListResponse<records::ProjectRead>>> list_projects(ProjectListService::Ctx& ctx) {
  // A caller without this system-wide right gets an error, not an empty list.
  QX_CO_CHECK(co_await authz::require_step(ctx, authz::requirements::CreateProjects, authz::system_scope()));
  QX_CO_TRY(auto visible, co_await authz::visible_projects_step(ctx));
  const objects::ListParams& params = ctx.request.list_params;
  QX_CO_TRY(auto query, objects::ListQueryParams::build(params, objects::project_list_definition));
  // Visibility goes into the query as a condition on the id column, so a page is cut from visible
  // projects. Dropping rows after the read would leave pages short.
  const std::vector<objects::ListCondition> own = authz::visible_projects_condition(visible, "id");
  QX_CO_TRY(auto rows, co_await queries::project_list_page(*ctx.connection, query, own));
  std::vector<records::ProjectRead> projects;
  projects.reserve(rows.size());
  for (const records::ActiveProjectDBWithNames& row : rows) {
    QX_CO_TRY(auto project, records::project_from_row(row).build());
    projects.push_back(std::move(project));
  }
  co_return objects::make_list_response<records::ProjectRead>(
      params, query, std::move(projects), [](const records::ProjectRead& row) { return row.id.to_text(); },
      project_cursor_text);
}

} // namespace

ProjectReadService project_read_service(const ProjectResources& r) {
  return ProjectReadService(r.pool, r.rbac, read_project);
}
ProjectListService project_list_service(const ProjectResources& r) {
  return ProjectListService(r.pool, r.rbac, list_projects);
}

} // namespace qx::projects

QX_SERVICE_ENVELOPE(qx::projects::ProjectListService);
QX_SERVICE_ENVELOPE(qx::projects::ProjectReadService);
