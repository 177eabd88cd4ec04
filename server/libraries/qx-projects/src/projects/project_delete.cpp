#include <string>

#include <fmt/format.h>

#include "projects/project_steps.hpp"
#include "qx/authz/rbac/layers.hpp"
#include "qx/authz/refresh.hpp"
#include "qx/queries/daos/projects.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::projects {

namespace {

namespace asio = boost::asio;
using project_steps::Db;

// Deleting a project with active collections would strand them.
asio::awaitable<Result<void>> assert_no_collections(Db& db, const objects::ProjectId& project) {
  QX_CO_TRY(const bool found, co_await queries::has_active_collection(db, project));
  if (found)
    co_return fail(ProjectServiceError::not_empty(project));
  co_return Result<void>{};
}

// The row stays under a generated name; its former name is free at once.
asio::awaitable<Result<void>> retire_project(Db& db, const records::ActiveProjectDB& project,
                                             const records::RequestContext& requester) {
  const std::string generated = fmt::format("deleted_{}", objects::Id::new_id().to_text());
  co_return co_await queries::retire_project_row(db, project.id, generated, objects::AtTime(requester.time),
                                                 requester.user_id, project.name);
}

asio::awaitable<Result<std::monostate>> delete_project(ProjectDeleteService::Ctx& ctx) {
  Db& db = *ctx.connection;
  QX_CO_TRY(auto project, co_await queries::active_project(db, ctx.request.params.project));
  QX_CO_CHECK(co_await authz::require_step(ctx, authz::requirements::ManageProject, authz::project_scope(project.id)));
  // Holds the project's row until the delete ends. A collection create reads its project with a
  // share lock inside its own transaction: one that read first makes this wait until it committed,
  // so the guard below sees its collection; one that reads later waits for the delete and finds the
  // project gone.
  QX_CO_CHECK(co_await queries::lock_project_row(db, project.id));
  QX_CO_CHECK(co_await assert_no_collections(db, project.id));
  QX_CO_CHECK(co_await retire_project(db, project, ctx.request.context));
  QX_CO_TRY(auto deleted, co_await queries::delete_project_roles(db, project.id));
  authz::refresh_after_roles_deleted(ctx.provided_handle<authz::SqlRbacSource>(), std::move(deleted.roles),
                                     std::move(deleted.members), std::move(deleted.grants), ctx.post_commit);
  co_return std::monostate{};
}

} // namespace

ProjectDeleteService project_delete_service(const ProjectResources& r) {
  return ProjectDeleteService(r.pool, r.rbac, delete_project);
}

} // namespace qx::projects

QX_SERVICE_ENVELOPE(qx::projects::ProjectDeleteService);
