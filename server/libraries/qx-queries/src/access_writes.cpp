/*
 * Builds the inserts for users, roles, sessions and role assignments, and the SET part of a role
 * update. Plain inserts pass a whole record to insert_record, while the guarded session insert is
 * put together by hand because its values go through a SELECT on the user's row.
 */
#include "qx/queries/access_writes.hpp"

#include "qx/queries/catalog_parts.hpp"

namespace qx::queries {

Result<SqlStatement> insert_user(const records::UserDB& user) { return insert_record(relations::users, user); }
Result<SqlStatement> insert_role(const records::RoleDB& role) { return insert_record(relations::roles, role); }
Result<SqlStatement> insert_session(const records::SessionDB& session) {
  return insert_record(relations::sessions, session);
}
// The session is inserted only if the user still has this id, name and password hash, is enabled
// and has no password change due. Otherwise the SELECT gives no row and the statement succeeds
// with nothing inserted, so the caller must look at the row count.
Result<SqlStatement> insert_session_of_unchanged_user(const records::SessionDB& session, const records::UserDB& user) {
  const auto& sessions = relations::sessions;
  std::vector<Sql> columns, values;
  for (std::string_view column : sessions.columns)
    columns.push_back(Sql::ident(column));
  // INSERT pairs columns and values by position, so record_values has to follow the order of the
  // relation's columns.
  for (SqlValue& value : record_values(session))
    values.push_back(Sql::value(std::move(value)));
  const Sql unchanged = all_of({eq(Sql::ident("id"), Sql::value(field_sql_value(user.id))),
                                eq(Sql::ident("name"), Sql::value(field_sql_value(user.name))),
                                eq(Sql::ident("password_hash"), Sql::value(field_sql_value(user.password_hash))),
                                Sql::ident("enabled"), not_(Sql::ident("password_must_change"))});
  return (Sql("INSERT INTO ") + Sql::ident(sessions.name) + " (" + joined(columns, ", ") + ") SELECT " +
          joined(values, ", ") + " FROM " + Sql::ident(relations::users.name) + " WHERE " + unchanged)
      .statement();
}
Result<SqlStatement> insert_user_role(const records::UserRoleDB& user_role) {
  return insert_record(relations::users_roles, user_role);
}

// The names are indexed by the change's column, as in update_group, so their order must match the
// enumerators. SQL has no UPDATE without a SET, so at least one change is needed; update_role adds
// the condition.
Update role_update(std::span<const RoleChange> changes) {
  static constexpr std::string_view columns[] = {"name", "description", "modified_on", "modified_by_id"};
  Update update = update_of<objects::RoleColumns>();
  for (const RoleChange& change : changes)
    update.set(columns[static_cast<std::size_t>(change.column)], change.value);
  return update;
}

} // namespace qx::queries
