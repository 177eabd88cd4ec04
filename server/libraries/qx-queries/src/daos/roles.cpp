/*
 * Reads roles and their members, writes new and changed roles, and deletes a role together with
 * its grants and assignments. The deletion collects the removed ids and grants in a `DeletedRoles`
 * for the caller. `members_of_roles` and `delete_role_grants` also serve the deletion of a whole
 * project's roles, so a change to them affects both.
 */
#include "qx/queries/daos/roles.hpp"

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/queries/access_statements.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/lookups_relations.hpp"

namespace qx::queries {

namespace asio = boost::asio;

namespace {
constexpr auto roles_with_names = relation<records::RoleDBWithNames, objects::RoleWithNamesColumns>();

// One body for a lookup by id and by id-or-name reference; a key type only needs an overload of
// `newest_role_with_names`.
template <class K>
asio::awaitable<Result<records::RoleDBWithNames>> newest_role_by(CatalogConnection& db, const K& key) {
  QX_CO_TRY(auto statement, newest_role_with_names(key));
  co_return co_await fetch_one_of(db, roles_with_names, statement);
}

// Receives the single column of the select in `members_of_roles`; the field has the column's name.
struct MemberRow {
  objects::UserId user_id;
};
QX_RECORD(MemberRow, (user_id))

struct DeletedGrantRow {
  objects::PermissionId id;
  objects::RoleId role_id;
  std::string permission_type;
  std::string entity_type;
  std::optional<objects::EntityId> entity_id;
};
QX_RECORD(DeletedGrantRow, (id, role_id, permission_type, entity_type, entity_id))
} // namespace

asio::awaitable<Result<std::vector<objects::UserId>>> members_of_roles(CatalogConnection& db,
                                                                       std::span<const objects::RoleId> roles) {
  // The roles travel as one array parameter, so the statement's text is the same for any number of
  // them. A user who holds two of the roles is listed once, and an empty list matches nobody.
  const SqlStatement statement{
      "SELECT DISTINCT user_id FROM users_roles WHERE role_id = ANY (CAST($1 AS text[])) ORDER BY user_id",
      {objects::SqlValue(id_array_literal(roles))}};
  QX_CO_TRY(auto rows, co_await database::fetch_all_of<MemberRow>(db, "User Role", statement));
  std::vector<objects::UserId> out;
  out.reserve(rows.size());
  for (MemberRow& row : rows)
    out.push_back(std::move(row.user_id));
  co_return out;
}

asio::awaitable<Result<records::RoleDBWithNames>> role_by_reference(CatalogConnection& db,
                                                                    const objects::RoleIdName& reference) {
  co_return co_await newest_role_by(db, reference);
}

asio::awaitable<Result<records::RoleDBWithNames>> role_with_names(CatalogConnection& db, const objects::RoleId& role) {
  co_return co_await newest_role_by(db, role);
}

asio::awaitable<Result<std::vector<records::RoleDBWithNames>>> role_list_page(CatalogConnection& db,
                                                                              const objects::ListQueryParams& query) {
  co_return co_await relation_page(db, roles_with_names, query);
}

asio::awaitable<Result<void>> write_new_role(CatalogConnection& db, const records::RoleDB& role) {
  co_return co_await insert_role(db, role);
}

asio::awaitable<Result<void>> write_role_changes(CatalogConnection& db, const objects::RoleId& role,
                                                 std::span<const RoleChange> changes) {
  // Only the columns named in `changes` are written, unlike `rename_role`, which sets a fixed
  // four.
  QX_CO_TRY(auto statement, update_role(role_update(changes), role));
  QX_CO_CHECK(co_await database::execute_of(db, roles_with_names.entity, statement));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> delete_role_grants(CatalogConnection& db, const objects::RoleId& role,
                                                 std::vector<PermissionRow>& grants) {
  QX_CO_TRY(const SqlStatement statement, delete_grants_of_role(role));
  // The delete itself returns the rows it removed, so no separate read is needed that could differ
  // from what was deleted.
  QX_CO_TRY(auto rows, co_await database::fetch_all_of<DeletedGrantRow>(db, "Permission", statement));
  for (DeletedGrantRow& row : rows) {
    // Appends without clearing, which lets a caller gather the grants of several roles in one
    // list. Fields of `PermissionRow` not set here keep their defaults.
    PermissionRow& deleted = grants.emplace_back();
    deleted.id = row.id;
    deleted.role_id = row.role_id;
    deleted.permission_type = std::move(row.permission_type);
    deleted.entity_type = std::move(row.entity_type);
    deleted.entity_id = row.entity_id;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<DeletedRoles>> delete_role_rows(CatalogConnection& db, const objects::RoleId& role) {
  DeletedRoles deleted;
  // Recorded before any statement runs, so the result names the role without proof that its row
  // existed.
  deleted.roles.push_back(role);
  // Must precede the deletion of the assignments, because the members are read from `users_roles`.
  QX_CO_TRY(deleted.members, co_await members_of_roles(db, deleted.roles));
  QX_CO_CHECK(co_await delete_role_grants(db, role, deleted.grants));
  QX_CO_TRY(auto assignments, delete_assignments_of_role(role));
  QX_CO_CHECK(co_await database::execute_of(db, "User Role", assignments));
  // The role's own row goes last, after the rows that refer to it.
  QX_CO_TRY(auto row, delete_role(role));
  QX_CO_CHECK(co_await database::execute_of(db, "Role", row));
  co_return deleted;
}

} // namespace qx::queries
