/*
 * Reads and writes roles, permissions, users and projects in the catalog, with one coroutine for
 * each operation on a connection that the caller supplies. Single-row lookups hand a relation and
 * a typed key to a shared helper, while the others build a statement first and then run it. The
 * two source readers at the end load whole tables one after another and bundle the rows for the
 * caller to combine. No transaction is opened here, so how well several reads agree with each
 * other depends on the connection passed in.
 */
#include "qx/queries/daos/permissions.hpp"

#include <span>
#include <string>
#include <utility>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/queries/access_statements.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/projects_statements.hpp"

namespace qx::queries {

namespace asio = boost::asio;

namespace {

// Shared by the single lookup and the page below, so both return the same columns.
constexpr auto permission_names_relation =
    relation<records::PermissionDBWithNames, objects::PermissionWithNamesColumns>();

// The current rows of a table, newest first, by the statement that reads them all.
template <class R>
asio::awaitable<Result<std::vector<R>>> every_source_row(CatalogConnection& db, const Relation<R>& relation,
                                                         SqlStatement (*every_row)()) {
  // Held in a named local so that it stays alive in the coroutine frame while the fetch is
  // suspended.
  const SqlStatement statement = every_row();
  co_return co_await database::fetch_all_of<R>(db, relation.entity, statement);
}

} // namespace

// ---- role permissions ----------------------------------------------------------------------------

asio::awaitable<Result<records::RoleDB>> permission_role(CatalogConnection& db, const objects::RoleIdName& reference) {
  // The key's type is all that tells the helper how to match, since no column is named here.
  co_return co_await select_one_by(db, relations::roles, reference);
}

asio::awaitable<Result<records::PermissionDBWithNames>> permission_with_names(CatalogConnection& db,
                                                                              const objects::PermissionId& id) {
  co_return co_await select_one_by(db, permission_names_relation, id);
}

asio::awaitable<Result<std::vector<records::PermissionDBWithNames>>>
permission_list_page(CatalogConnection& db, const objects::ListQueryParams& query, const objects::RoleId& role) {
  // Compared as text: the in-place tag picks the string alternative of the SQL value explicitly.
  // The condition must be a local, because the span below only points at it and is used across the
  // await.
  const objects::ListCondition of_role = objects::ListCondition::compare(
      "role_id", objects::ListCondition::Op::Eq, objects::SqlValue(std::in_place_type<std::string>, role.to_text()));
  // The role condition travels beside the caller's query, which stays unchanged, as a span of
  // exactly one element.
  co_return co_await relation_page(db, permission_names_relation, query,
                                   std::span<const objects::ListCondition>(&of_role, 1));
}

asio::awaitable<Result<records::ActiveProjectDB>> permission_project_named(CatalogConnection& db,
                                                                           const objects::ProjectName& name) {
  co_return co_await select_one_by(db, relations::projects_active, name);
}

asio::awaitable<Result<void>> store_permission(CatalogConnection& db, const records::PermissionDB& permission) {
  co_return co_await insert_one(db, relations::permissions, permission);
}

asio::awaitable<Result<void>> delete_permission_row(CatalogConnection& db, const objects::PermissionId& permission) {
  // Building the statement can fail by itself, in which case nothing is sent to the database.
  QX_CO_TRY(auto statement, delete_permission(permission));
  // No relation is passed here, so the entity name is written out. Only success or failure goes
  // back to the caller.
  QX_CO_CHECK(co_await database::execute_of(db, "Permission", statement));
  co_return Result<void>{};
}

// ---- flat permissions ----------------------------------------------------------------------------

asio::awaitable<Result<records::UserDB>> non_system_user_named(CatalogConnection& db, const objects::UserName& name) {
  // The choice among users who share a name is made inside the statement, not by the plain key
  // lookup used for roles.
  QX_CO_TRY(auto statement, newest_non_system_user_named(name));
  co_return co_await fetch_one_of(db, relations::users, statement);
}

// An absent role is a normal outcome here, returned as an empty optional. Use role_of_name when
// the role has to exist, since its result has no empty state.
asio::awaitable<Result<std::optional<records::RoleDB>>> find_role_of_name(CatalogConnection& db,
                                                                          const objects::RoleName& name) {
  QX_CO_TRY(auto statement, first_role_named(name));
  co_return co_await fetch_optional_of(db, relations::roles, statement);
}

asio::awaitable<Result<records::RoleDB>> role_of_name(CatalogConnection& db, const objects::RoleName& name) {
  co_return co_await select_one_by(db, relations::roles, name);
}

// The reads run in sequence on one connection, and the first failure ends the function without a
// partial bundle. Projects come from the active relation only.
asio::awaitable<Result<UserPermissionSources>> user_permission_sources(CatalogConnection& db) {
  QX_CO_TRY(auto memberships, co_await every_source_row(db, relations::users_roles, every_user_role));
  QX_CO_TRY(auto permissions, co_await every_source_row(db, relations::permissions, every_permission));
  QX_CO_TRY(auto projects, co_await every_source_row(db, relations::projects_active, every_active_project));
  co_return UserPermissionSources{std::move(memberships), std::move(permissions), std::move(projects)};
}

// Same pattern as user_permission_sources, but with roles and users in place of projects. The
// bundle is filled by position, so the order in the braces matters, not the order of the reads.
asio::awaitable<Result<ProjectAccessSources>> project_access_sources(CatalogConnection& db) {
  QX_CO_TRY(auto permissions, co_await every_source_row(db, relations::permissions, every_permission));
  QX_CO_TRY(auto roles, co_await every_source_row(db, relations::roles, every_role));
  QX_CO_TRY(auto memberships, co_await every_source_row(db, relations::users_roles, every_user_role));
  QX_CO_TRY(auto users, co_await every_source_row(db, relations::users, every_user));
  co_return ProjectAccessSources{std::move(permissions), std::move(roles), std::move(memberships), std::move(users)};
}

} // namespace qx::queries
