#include <optional>

#include "qx/authz/rbac/sql_source.hpp"

namespace qx::authz {

void SqlRbacSource::add_membership(const UserId& user, std::span<const PermissionRow> role_rows) {
  GrantMap role;
  for (const PermissionRow& row : role_rows)
    registry_->apply(role, row);
  if (role.empty())
    return; // a load skips a role without grants as well
  cache_.update([role = std::move(role), user](const UserGrants& users) -> std::optional<UserGrants> {
    // The role's grants come first, as a load reads the newest membership first: ahead of what the
    // user holds, which the new map mostly shares, unless one of them is held already (it moves
    // ahead then): the map is built again in the load's order. So a load that read the membership
    // already comes out the same.
    auto it = users.find(user);
    const std::shared_ptr<const GrantMap> before = it != users.end() ? it->second->get() : nullptr;
    std::optional<GrantMap> grants;
    if (before)
      grants = GrantMap::ahead_of(role, *before);
    if (!grants) {
      grants.emplace();
      role.merge_into(*grants);
      if (before)
        before->merge_into(*grants);
    }
    auto held = std::make_shared<const GrantMap>(std::move(*grants));
    if (it != users.end()) {
      it->second->set(std::move(held));
      return std::nullopt; // the user's entry changed in place
    }
    UserGrants out = users; // a user's first grants: an entry of their own
    out.emplace(user, std::make_shared<HeldGrants>(std::move(held)));
    return out;
  });
}

} // namespace qx::authz
