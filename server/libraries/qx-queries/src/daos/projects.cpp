/*
 * Reads projects and writes their creation, update and removal over a caller's connection, except
 * for one lookup that takes its own from a pool. A creation is gathered as a list of statements in
 * `ProjectCreation` and sent as one batch, whose answers are then told apart by their position.
 * Update and removal are separate small steps that the caller puts in order on one connection. No
 * function here commits, so a failure halfway through a sequence leaves it to the caller to undo
 * the earlier statements.
 */
#include "qx/queries/daos/projects.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "qx/database/batch.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/database/pool.hpp"
#include "qx/database/sql_error.hpp"
#include "qx/queries/access_statements.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/daos/roles.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/projects_statements.hpp"

namespace qx::queries {

namespace asio = boost::asio;

asio::awaitable<Result<records::ActiveProjectDB>> active_project(CatalogConnection& db,
                                                                 const objects::ProjectIdName& reference) {
  co_return co_await select_one_by(db, relations::projects_active, reference);
}

// No match is an empty optional here, so an error means that the statement could not be built or
// run. `active_project` has no such empty state in its result type.
asio::awaitable<Result<std::optional<records::ActiveProjectDB>>>
find_active_project(CatalogConnection& db, const objects::ProjectIdName& reference) {
  const auto& projects = relations::projects_active;
  QX_CO_TRY(const auto statement, select_by_key(projects, reference));
  co_return co_await fetch_optional_of(db, projects, statement);
}

asio::awaitable<Result<std::optional<records::ActiveProjectDB>>>
find_active_project(const database::ServingPool& pool, const objects::ProjectIdName& reference) {
  // One statement needs no transaction of its own: it sees one snapshot all the same.
  auto conn = co_await pool.ro->acquire();
  // A failure to get a connection is reported under the project entity, like a failure of the
  // query itself.
  if (!conn)
    co_return fail(
        database::SqlError::from_driver_error(std::string(relations::projects_active.entity), std::move(conn).error()));
  CatalogConnection db(std::move(*conn));
  // Awaited here rather than handed on as an awaitable: the inner coroutine holds a reference to
  // `db`, which lives in this frame and must outlast the query.
  co_return co_await find_active_project(db, reference);
}

asio::awaitable<Result<records::ActiveProjectDBWithNames>> project_with_names(CatalogConnection& db,
                                                                              const objects::ProjectIdName& reference) {
  co_return co_await select_one_by(db, relations::projects_with_names, reference);
}

asio::awaitable<Result<records::ActiveProjectDBWithNames>> project_with_names(CatalogConnection& db,
                                                                              const objects::ProjectId& project) {
  co_return co_await select_one_by(db, relations::projects_with_names, project);
}

asio::awaitable<Result<std::vector<records::ActiveProjectDBWithNames>>>
project_list_page(CatalogConnection& db, const objects::ListQueryParams& query,
                  std::span<const objects::ListCondition> own) {
  co_return co_await relation_page(db, relations::projects_with_names, query, own);
}

namespace {
// What the check's rows answer: none is a free name.
Result<void> name_free_in(const database::PgRows& rows, const objects::ProjectName& name) {
  const auto& projects = relations::projects_active;
  // Two failures can leave this function: a row that does not decode, returned by `QX_TRY`, and a
  // row that does, which means the name is taken. For the name 'sales' the second one ends in "
  // for 'name' = 'sales'".
  auto found = QX_TRY(database::first_record_of<records::ActiveProjectDB>(rows, projects.entity));
  if (found)
    return fail(database::SqlError::entity_already_exists(std::string(projects.entity),
                                                          fmt::format(" for 'name' = '{}'", name.str())));
  return {};
}
} // namespace

// Asks the question on its own, outside a creation. It shares `name_free_in` with
// `write_project_creation`, so a taken name gives the same error on both paths.
asio::awaitable<Result<void>> assert_project_name_free(CatalogConnection& db, const objects::ProjectName& name) {
  QX_CO_TRY(auto statement, first_active_project_named(name));
  QX_CO_TRY(auto rows, co_await database::rows_of(db, relations::projects_active.entity, statement));
  co_return name_free_in(rows, name);
}

// ---- the creation ---------------------------------------------------------------------------------

Result<ProjectCreation> ProjectCreation::start(const NewProjectRow& project, ProjectScopeChange scope) {
  // The name is kept beside the statements because `write_project_creation` needs it to word the
  // error for a taken name. The id is kept to read the new project back.
  ProjectCreation creation(project.id, project.name, scope.failure);
  // The order of these three calls is fixed: the name check, the project's insert, then the scope
  // change. `write_project_creation` finds the answers through `check_index` and `scope_index`, so
  // a statement put in between would shift them.
  creation.add(QX_TRY(first_active_project_named(project.name)), relations::projects_active.entity);
  creation.add(
      QX_TRY(insert_project(project.id, project.name, project.description, project.base_path, project.at, project.by)),
      "Project Create");
  // From here on the rows written belong to the new project.
  creation.add(std::move(scope.statement), {});
  return creation;
}

// Both lists grow together, so one index names a statement and the entity its failure is reported
// under. The entity is only a view: pass a literal or a relation's name, not a temporary string.
void ProjectCreation::add(SqlStatement statement, std::string_view entity) {
  statements.push_back(std::move(statement));
  entities.push_back(entity);
}

// If the statement cannot be built, the error returns before `add` runs and the two lists stay
// paired; the other `add_` methods work the same way. Statements run in the order of these calls,
// so rows that others refer to have to be added first.
Result<void> ProjectCreation::add_groups(std::span<const records::GroupDB> groups) {
  add(QX_TRY(insert_groups(groups)), relations::groups.entity);
  return {};
}

Result<void> ProjectCreation::add_roles(std::span<const records::RoleDB> roles) {
  add(QX_TRY(insert_records(relations::roles, roles)), relations::roles.entity);
  return {};
}

Result<void> ProjectCreation::add_permissions(std::span<const records::PermissionDB> permissions) {
  add(QX_TRY(insert_records(relations::permissions, permissions)), relations::permissions.entity);
  return {};
}

Result<void> ProjectCreation::add_assignment(const records::UserRoleDB& assignment) {
  add(QX_TRY(insert_record(relations::users_roles, assignment)), relations::users_roles.entity);
  return {};
}

// Takes the creation by value because it adds a last statement of its own; everything else must
// have been added before this call.
asio::awaitable<Result<records::ActiveProjectDBWithNames>> write_project_creation(CatalogConnection& db,
                                                                                  ProjectCreation creation) {
  const auto& read = relations::projects_with_names;
  QX_CO_TRY(auto read_back, select_by_key(read, creation.project));
  // Must stay the last statement: the result is read from `rows->back()`, and the select has to
  // run after the inserts to see their rows.
  creation.add(std::move(read_back), read.entity);
  auto rows = co_await database::run_batch(db, creation.statements);
  if (!rows) {
    database::PgBatchError failed = std::move(rows).error();
    // A taken name can also make a later statement fail, for instance the project's insert. The
    // check's rows are therefore looked at first, so that the caller gets the "already exists"
    // error and not the one that followed from it. Both conditions are needed: the check must have
    // run before the failure, and its rows must be among those handed back.
    if (failed.index > ProjectCreation::check_index && failed.before.size() > ProjectCreation::check_index)
      QX_CO_CHECK(name_free_in(failed.before[ProjectCreation::check_index], creation.name));
    // The scope change comes with its own translation of errors, given to `start`, so its failure
    // does not take the general path below.
    if (failed.index == ProjectCreation::scope_index)
      co_return std::unexpected(creation.scope_failure(std::move(failed.error)));
    // The index is clamped to the last entity, so one past the end still finds a name: with 6
    // statements, index 6 would use `entities[5]`.
    co_return std::unexpected(database::entity_failure(
        creation.entities[std::min(failed.index, creation.entities.size() - 1)], std::move(failed.error)));
  }
  // Finding a row is no SQL error, so the batch runs to its end even when the name is taken. In
  // that case the inserts have already been executed when this returns the error, and the caller
  // must not commit.
  QX_CO_CHECK(name_free_in((*rows)[ProjectCreation::check_index], creation.name));
  co_return database::one_record_of<records::ActiveProjectDBWithNames>(rows->back(), read.entity);
}

// ---- the update ----------------------------------------------------------------------------------

asio::awaitable<Result<void>> write_project_update(CatalogConnection& db, const objects::ProjectId& project,
                                                   const objects::ProjectName& name,
                                                   const objects::Description& description, const objects::AtTime& at,
                                                   const objects::UserId& by) {
  QX_CO_TRY(auto statement, update_project(project, name, description, at, by));
  // The row count is dropped, so the caller does not learn from the result how many rows were
  // changed.
  QX_CO_CHECK(co_await database::execute_of(db, "Project Update", statement));
  co_return Result<void>{};
}

// The lookup takes no project, only the name, so the question is not limited to the roles of one
// project.
asio::awaitable<Result<void>> assert_role_name_free(CatalogConnection& db, const objects::RoleName& name) {
  const auto& roles = relations::roles;
  QX_CO_TRY(auto statement, first_role_named(name));
  QX_CO_TRY(auto found, co_await fetch_optional_of(db, roles, statement));
  if (found)
    co_return fail(database::SqlError::entity_already_exists(std::string(roles.entity),
                                                             fmt::format(" for 'name' = '{}'", name.str())));
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<records::RoleDB>>> project_roles(CatalogConnection& db,
                                                                    const objects::ProjectId& project) {
  const SqlStatement statement = roles_of_project(project);
  co_return co_await fetch_all_of(db, relations::roles, statement);
}

asio::awaitable<Result<void>> rename_role(CatalogConnection& db, const objects::RoleId& role,
                                          const objects::RoleName& name, const objects::Description& description,
                                          const objects::AtTime& at, const objects::UserId& by) {
  // All four columns are written on each call. A caller that changes only the name must pass the
  // current description too, or it is overwritten.
  const std::array<RoleChange, 4> changes{{
      {RoleUpdateColumn::Name, field_sql_value(name)},
      {RoleUpdateColumn::Description, field_sql_value(description)},
      {RoleUpdateColumn::ModifiedOn, field_sql_value(at)},
      {RoleUpdateColumn::ModifiedById, field_sql_value(by)},
  }};
  QX_CO_TRY(auto statement, update_role(role_update(changes), role));
  QX_CO_CHECK(co_await database::execute_of(db, relations::roles.entity, statement));
  co_return Result<void>{};
}

// ---- the delete ----------------------------------------------------------------------------------

asio::awaitable<Result<void>> lock_project_row(CatalogConnection& db, const objects::ProjectId& project) {
  // A PostgreSQL row lock lasts until its transaction ends. Checks and writes that rely on this
  // one have to run on the same connection before the commit.
  const SqlStatement statement = lock_project_for_delete(project);
  QX_CO_CHECK(co_await database::execute_of(db, "Project Delete", statement));
  co_return Result<void>{};
}

// One row is enough for the answer, so the collections are neither counted nor returned.
asio::awaitable<Result<bool>> has_active_collection(CatalogConnection& db, const objects::ProjectId& project) {
  const SqlStatement statement = first_active_collection_of_project(project);
  QX_CO_TRY(auto found, co_await fetch_optional_of(db, relations::collections_active, statement));
  co_return found.has_value();
}

// `new_name` is a plain string while `former_name` is a `ProjectName`: nothing in this function
// holds the new name to the rules of that type.
asio::awaitable<Result<void>> retire_project_row(CatalogConnection& db, const objects::ProjectId& project,
                                                 const std::string& new_name, const objects::AtTime& at,
                                                 const objects::UserId& by, const objects::ProjectName& former_name) {
  QX_CO_TRY(auto statement, retire_project(project, new_name, at, by, former_name));
  QX_CO_CHECK(co_await database::execute_of(db, "Project Delete", statement));
  co_return Result<void>{};
}

namespace {
asio::awaitable<Result<void>> execute_delete(CatalogConnection& db, std::string_view entity,
                                             const SqlStatement& statement) {
  QX_CO_CHECK(co_await database::execute_of(db, entity, statement));
  co_return Result<void>{};
}
} // namespace

// Removes the roles of a project with their grants and assignments, and returns what was removed.
// With 3 roles it runs 9 statements: one to find the roles, one for the members, two for each
// role, and one for the role rows.
asio::awaitable<Result<DeletedRoles>> delete_project_roles(CatalogConnection& db, const objects::ProjectId& project) {
  const auto& roles = relations::roles;
  const SqlStatement statement = roles_of_project(project);
  QX_CO_TRY(auto found, co_await fetch_all_of(db, roles, statement));
  DeletedRoles deleted;
  // Without roles nothing else is sent, and the caller gets an empty `DeletedRoles`.
  if (found.empty())
    co_return deleted;
  for (const records::RoleDB& role : found)
    deleted.roles.push_back(role.id);
  // Has to come before the loop: the members are read from the assignments that the loop deletes.
  QX_CO_TRY(deleted.members, co_await members_of_roles(db, deleted.roles));
  for (const records::RoleDB& role : found) {
    // Appends to the same list on each pass, so `deleted.grants` ends up with the grants of all
    // the roles.
    QX_CO_CHECK(co_await delete_role_grants(db, role.id, deleted.grants));
    QX_CO_TRY(auto assignments, delete_assignments_of_role(role.id));
    QX_CO_CHECK(co_await execute_delete(db, "User Role", assignments));
  }
  // The role rows go last, once the grants and assignments that name them are gone, and in one
  // statement by project instead of one for each role.
  QX_CO_TRY(auto project_roles, delete_roles_of_project(project));
  QX_CO_CHECK(co_await execute_delete(db, roles.entity, project_roles));
  co_return deleted;
}

} // namespace qx::queries
