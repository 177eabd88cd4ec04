#include <fmt/format.h>

#include "projects/project_steps.hpp"
#include "qx/authz/rbac/layers.hpp"
#include "qx/authz/refresh.hpp"
#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/records/rows/collections.hpp"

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
  queries::Select select;
  select.column(queries::Sql::ident("id")).from("projects").where(queries::fixed_key_condition("id", project));
  const queries::SqlStatement statement = (select.sql() + queries::Sql(" FOR UPDATE")).statement();
  QX_CO_CHECK(co_await database::execute_of(db, "Project Delete", statement));
  co_return Result<void>{};
}

// Deleting a project with active collections would strand them.
asio::awaitable<Result<void>> assert_no_collections(Db& db, const objects::ProjectId& project) {
  const auto& collections = relations::collections_active;
  queries::Select select;
  select.columns(collections.columns)
      .from(collections.name)
      .where(queries::fixed_key_condition("project_id", project))
      .limit(1);
  const queries::SqlStatement statement = select.statement();
  QX_CO_TRY(auto found,
            co_await database::fetch_optional_of<records::ActiveCollectionDB>(db, collections.entity, statement));
  if (found)
    co_return fail(ProjectServiceError::not_empty(project));
  co_return Result<void>{};
}

// The row stays under a generated name; its former name is free at once.
asio::awaitable<Result<void>> retire_project(Db& db, const records::ActiveProjectDB& project,
                                             const records::RequestContext& requester) {
  const std::string generated = fmt::format("deleted_{}", objects::Id::new_id().to_text());
  queries::Update update("projects");
  update.set("name", objects::SqlValue(std::in_place_type<std::string>, generated));
  update.set("modified_on", queries::field_sql_value(objects::AtTime(requester.time)));
  update.set("modified_by_id", queries::field_sql_value(requester.user_id));
  update.set("name_when_deleted", queries::field_sql_value(project.name));
  update.where(queries::fixed_key_condition("id", project.id));
  QX_CO_TRY(auto statement, update.statement());
  QX_CO_CHECK(co_await database::execute_of(db, "Project Delete", statement));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> delete_where(Db& db, queries::Delete target, std::string_view column,
                                           std::string_view entity, const objects::SqlValue& value) {
  target.where(queries::eq(queries::Sql::ident(column), queries::Sql::value(value)));
  const queries::SqlStatement statement = target.statement();
  QX_CO_CHECK(co_await database::execute_of(db, entity, statement));
  co_return Result<void>{};
}

// Every role of the project, fixed or custom, with its grants and its assignments.
asio::awaitable<Result<void>> delete_project_roles(Db& db, const objects::ProjectId& project) {
  const auto& roles = relations::roles;
  queries::Select select;
  select.columns(roles.columns).from(roles.name).where(queries::fixed_key_condition("project_id", project));
  const queries::SqlStatement statement = select.statement();
  QX_CO_TRY(auto found, co_await database::fetch_all_of<records::RoleDB>(db, roles.entity, statement));
  if (found.empty())
    co_return Result<void>{};
  for (const records::RoleDB& role : found) {
    const objects::SqlValue id = queries::key_sql_value(role.id);
    QX_CO_CHECK(co_await delete_where(db, queries::delete_permissions(), "role_id", "Permission", id));
    QX_CO_CHECK(co_await delete_where(db, queries::delete_users_roles(), "role_id", "User Role", id));
  }
  const objects::SqlValue owner = queries::key_sql_value(project);
  co_return co_await delete_where(db, queries::delete_roles(), "project_id", roles.entity, owner);
}

asio::awaitable<Result<std::monostate>> delete_project(ProjectDeleteService::Ctx& ctx) {
  Db& db = *ctx.connection;
  QX_CO_TRY(auto project, co_await project_steps::active_project(db, ctx.request.params.project));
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
