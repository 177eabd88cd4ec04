#include "qx/authz/rbac/sql_source.hpp"

namespace qx::authz {

void SqlRbacSource::add_membership(const UserId& user, std::span<const PermissionRow> role_rows) {
  GrantMap role;
  for (const PermissionRow& row : role_rows)
    registry_->apply(role, row);
  if (role.empty())
    return; // a load skips a role without grants as well
  cache_.update([&](const UserGrants& users) {
    GrantMap grants;
    role.merge_into(grants);
    UserGrants out = users;
    if (auto it = users.find(user); it != users.end())
      it->second->merge_into(grants);
    out.insert_or_assign(user, std::make_shared<const GrantMap>(std::move(grants)));
    return out;
  });
}

} // namespace qx::authz
