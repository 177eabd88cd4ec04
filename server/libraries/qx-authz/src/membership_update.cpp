#include "qx/authz/rbac/sql_source.hpp"

namespace qx::authz {

void SqlRbacSource::add_membership(const UserId& user, std::span<const PermissionRow> role_rows) {
  GrantMap role;
  for (const PermissionRow& row : role_rows)
    registry_->apply(role, row);
  if (role.empty())
    return; // a load skips a role without grants as well
  cache_.update([&](const UserGrants& users) {
    // The role's grants come first, as a load reads the newest membership first: ahead of what the
    // user holds, which the new map mostly shares, unless one of them is held already (it moves
    // ahead then): the map is built again in the load's order.
    std::optional<GrantMap> grants;
    if (auto it = users.find(user); it == users.end()) {
      grants.emplace();
      role.merge_into(*grants);
    } else if (grants = GrantMap::ahead_of(role, *it->second); !grants) {
      grants.emplace();
      role.merge_into(*grants);
      it->second->merge_into(*grants);
    }
    UserGrants out = users;
    out.insert_or_assign(user, std::make_shared<const GrantMap>(std::move(*grants)));
    return out;
  });
}

} // namespace qx::authz
