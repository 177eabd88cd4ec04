#include "qx/authz/rbac/sql_source.hpp"

namespace qx::authz {

void SqlRbacSource::add_membership(const UserId& user, std::span<const PermissionRow> role_rows) {
  GrantMap role;
  for (const PermissionRow& row : role_rows)
    registry_->apply(role, row);
  if (role.empty())
    return; // a load skips a role without grants as well
  cache_.update([&](const UserGrants& users) {
    // The role's grants come first, as a load reads the newest membership first. A flat copy of what
    // the user holds with the role's grants put ahead, unless one of them is held already (it moves
    // ahead then): the map is built again in the load's order.
    GrantMap grants;
    if (auto it = users.find(user); it == users.end()) {
      role.merge_into(grants);
    } else {
      grants = *it->second;
      if (!grants.put_ahead(role)) {
        grants = GrantMap{};
        role.merge_into(grants);
        it->second->merge_into(grants);
      }
    }
    UserGrants out = users;
    out.insert_or_assign(user, std::make_shared<const GrantMap>(std::move(grants)));
    return out;
  });
}

} // namespace qx::authz
