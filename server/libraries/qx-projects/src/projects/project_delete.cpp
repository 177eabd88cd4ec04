#include <fmt/format.h>

#include "projects/project_steps.hpp"
#include "qx/authz/rbac/layers.hpp"
#include "qx/authz/refresh.hpp"
#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/queries/access_statements.hpp"
#include "qx/queries/daos/projects.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/projects_statements.hpp"
#include "qx/records/rows/collections.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::projects {

namespace {

namespace asio = boost::asio;
namespace relations = queries::relations;
using project_steps::Db;

// Holds the project's row until the delete ends. A collection create reads its project with a
// share lock inside its own transaction: one that read first makes this wait until it committed,
// so the guard below sees its collection; one that reads later waits for the delete and finds the
// project gone.
asio::awaitable<Result<void>> lock_project(Db& db, const objects::ProjectId& project) {
  const queries::SqlStatement statement = queries::lock_project_for_delete(project);
  QX_CO_CHECK(co_await database::execute_of(db, "Project Delete", statement));
  co_return Result<void>{};
}

// Deleting a project with active collections would strand them.
asio::awaitable<Result<void>> assert_no_collections(Db& db, const objects::ProjectId& project) {
  const queries::SqlStatement statement = queries::first_active_collection_of_project(project);
  QX_CO_TRY(auto found, co_await queries::fetch_optional_of(db, relations::collections_active, statement));
  if (found)
    co_return fail(ProjectServiceError::not_empty(project));
  co_return Result<void>{};
}

// The row stays under a generated name; its former name is free at once.
asio::awaitable<Result<void>> retire_project(Db& db, const records::ActiveProjectDB& project,
                                             const records::RequestContext& requester) {
  const std::string generated = fmt::format("deleted_{}", objects::Id::new_id().to_text());
  QX_CO_TRY(auto statement, queries::retire_project(project.id, generated, objects::AtTime(requester.time),
                                                    requester.user_id, project.name));
  QX_CO_CHECK(co_await database::execute_of(db, "Project Delete", statement));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> execute_delete(Db& db, std::string_view entity, const queries::SqlStatement& statement) {
  QX_CO_CHECK(co_await database::execute_of(db, entity, statement));
  co_return Result<void>{};
}

// Every role of the project, fixed or custom, with its grants and its assignments.
asio::awaitable<Result<void>> delete_project_roles(Db& db, const objects::ProjectId& project) {
  const auto& roles = relations::roles;
  const queries::SqlStatement statement = queries::roles_of_project(project);
  QX_CO_TRY(auto found, co_await queries::fetch_all_of(db, roles, statement));
  if (found.empty())
    co_return Result<void>{};
  for (const records::RoleDB& role : found) {
    const queries::SqlStatement grants = queries::delete_grants_of_role(role.id);
    QX_CO_CHECK(co_await execute_delete(db, "Permission", grants));
    const queries::SqlStatement assignments = queries::delete_assignments_of_role(role.id);
    QX_CO_CHECK(co_await execute_delete(db, "User Role", assignments));
  }
  const queries::SqlStatement project_roles = queries::delete_roles_of_project(project);
  co_return co_await execute_delete(db, roles.entity, project_roles);
}

asio::awaitable<Result<std::monostate>> delete_project(ProjectDeleteService::Ctx& ctx) {
  Db& db = *ctx.connection;
  QX_CO_TRY(auto project, co_await queries::active_project(db, ctx.request.params.project));
  QX_CO_CHECK(co_await authz::require_step(ctx, authz::requirements::ManageProject, authz::project_scope(project.id)));
  QX_CO_CHECK(co_await lock_project(db, project.id));
  QX_CO_CHECK(co_await assert_no_collections(db, project.id));
  QX_CO_CHECK(co_await retire_project(db, project, ctx.request.context));
  QX_CO_CHECK(co_await delete_project_roles(db, project.id));
  authz::refresh_after_commit(ctx.provided_handle<authz::SqlRbacSource>(), ctx.post_commit);
  co_return std::monostate{};
}

} // namespace

ProjectDeleteService project_delete_service(const ProjectResources& r) {
  return ProjectDeleteService(r.pool, r.rbac, delete_project);
}

} // namespace qx::projects

QX_SERVICE_ENVELOPE(qx::projects::ProjectDeleteService);
