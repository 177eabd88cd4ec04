#include "qx/queries/access_writes.hpp"

#include "qx/queries/catalog_parts.hpp"

namespace qx::queries {

Result<SqlStatement> insert_user(const records::UserDB& user) { return insert_record(relations::users, user); }
Result<SqlStatement> insert_role(const records::RoleDB& role) { return insert_record(relations::roles, role); }
Result<SqlStatement> insert_session(const records::SessionDB& session) {
  return insert_record(relations::sessions, session);
}
Result<SqlStatement> insert_user_role(const records::UserRoleDB& user_role) {
  return insert_record(relations::users_roles, user_role);
}

Update role_update(std::span<const RoleChange> changes) {
  static constexpr std::string_view columns[] = {"name", "description", "modified_on", "modified_by_id"};
  Update update = update_of<objects::RoleColumns>();
  for (const RoleChange& change : changes)
    update.set(columns[static_cast<std::size_t>(change.column)], change.value);
  return update;
}

} // namespace qx::queries
