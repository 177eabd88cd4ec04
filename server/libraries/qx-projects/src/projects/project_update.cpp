/*
 * Changes a project's name, description or both, and keeps the names of the project's own roles in
 * step with it. The update loads the project, checks the caller's right, refuses an empty body
 * and, for a real change of name, tests the new names and renames the roles before it writes the
 * project. The steps share one connection and stop at the first error, so undoing roles already
 * renamed is left to the request's transaction.
 */
#include <string>
#include <vector>

#include "projects/project_steps.hpp"
#include "qx/authz/rbac/layers.hpp"
#include "qx/queries/daos/projects.hpp"
#include "qx/records/name_lists.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::projects {

namespace {

namespace asio = boost::asio;
using project_steps::Db;

// Presence counts here, not difference: a body that repeats the current name passes and still
// leads to a write with the requester's time and user.
Result<void> assert_something_to_update(const records::ProjectUpdate& body) {
  if (!body.name && !body.description)
    return fail(ProjectServiceError::nothing_to_update());
  return {};
}

// The new name, when the body changes the project's name.
std::optional<objects::ProjectName> renamed_to(const records::ProjectUpdate& body,
                                               const records::ActiveProjectDB& project) {
  // A name equal to the current one counts as no rename. Otherwise the check for a free name could
  // refuse it because the project itself bears it.
  if (body.name && body.name->str() != project.name.str())
    return body.name;
  return std::nullopt;
}

// The project's roles will take the new name: each name must be valid and borne by no role yet,
// whether or not the project still has that role.
asio::awaitable<Result<void>> assert_role_names_free(Db& db, const objects::ProjectName& name) {
  std::vector<std::string> suffixes;
  // For the new name sales the seeds ask for sales_admin, sales_dev and sales_view. One name
  // already in use refuses the whole rename, before any role is changed.
  for (const project_steps::ProjectRoleSeed& seed : project_steps::project_role_seeds)
    suffixes.emplace_back(seed.suffix);
  QX_CO_TRY(auto names, records::project_role_names(name.str(), suffixes));
  for (const objects::RoleName& role : names)
    QX_CO_CHECK(co_await queries::assert_role_name_free(db, role));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> rename_role(Db& db, const records::RoleDB& role,
                                          const project_steps::ProjectRoleSeed& seed, const objects::ProjectName& name,
                                          const records::RequestContext& requester) {
  // Both texts are built and validated before the write, so a refusal of either leaves this role
  // as it was.
  QX_CO_TRY(auto new_name, project_steps::role_name(name.str(), seed));
  QX_CO_TRY(auto new_description, project_steps::role_description(name.str(), seed));
  QX_CO_CHECK(co_await queries::rename_role(db, role.id, new_name, new_description, objects::AtTime(requester.time),
                                            requester.user_id));
  co_return Result<void>{};
}

// The project's own roles carry its name; custom roles of the project keep theirs.
asio::awaitable<Result<void>> rename_project_roles(Db& db, const objects::ProjectId& project,
                                                   const objects::ProjectName& name,
                                                   const records::RequestContext& requester) {
  QX_CO_TRY(auto found, co_await queries::project_roles(db, project));
  for (const records::RoleDB& role : found) {
    for (const project_steps::ProjectRoleSeed& seed : project_steps::project_role_seeds) {
      // The three seeds have different kinds, so a role matches at most one of them. A custom role
      // matches none and is passed over, and a project that lacks one of the seeded roles causes
      // no error.
      if (seed.kind == role.kind) {
        QX_CO_CHECK(co_await rename_role(db, role, seed, name, requester));
      }
    }
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> write_project(Db& db, const records::ActiveProjectDB& project,
                                            const records::ProjectUpdate& body,
                                            const records::RequestContext& requester) {
  // The query takes both columns, so an absent field is filled with the value loaded earlier. A
  // body with only a description writes the old name back beside the new text.
  QX_CO_CHECK(co_await queries::write_project_update(db, project.id, body.name.value_or(project.name),
                                                     body.description.value_or(project.description),
                                                     objects::AtTime(requester.time), requester.user_id));
  co_return Result<void>{};
}

asio::awaitable<Result<records::ProjectRead>> update_project(ProjectUpdateService::Ctx& ctx) {
  Db& db = *ctx.connection;
  const records::ProjectUpdate& body = ctx.request.body;
  // The lookup comes first because the scope of the check needs the project's id. A missing
  // project is thus reported before a missing right.
  QX_CO_TRY(auto project, co_await queries::active_project(db, ctx.request.params.project));
  QX_CO_CHECK(co_await authz::require_step(ctx, authz::requirements::ManageProject, authz::project_scope(project.id)));
  // This runs after the rights check, so a caller without ManageProject is refused as such even
  // when the body is empty.
  QX_CO_CHECK(assert_something_to_update(body));
  if (const std::optional<objects::ProjectName> name = renamed_to(body, project)) {
    // Both checks come before the first role write, so a name conflict is found while the rows are
    // still unchanged.
    QX_CO_CHECK(co_await queries::assert_project_name_free(db, *name));
    QX_CO_CHECK(co_await assert_role_names_free(db, *name));
    QX_CO_CHECK(co_await rename_project_roles(db, project.id, *name, ctx.request.context));
  }
  QX_CO_CHECK(co_await write_project(db, project, body, ctx.request.context));
  // The read goes by id because, after a rename, a name given in the request may no longer match
  // the project.
  co_return co_await project_steps::read_back(db, project.id);
}

} // namespace

ProjectUpdateService project_update_service(const ProjectResources& r) {
  return ProjectUpdateService(r.pool, r.rbac, update_project);
}

} // namespace qx::projects

QX_SERVICE_ENVELOPE(qx::projects::ProjectUpdateService);
