#pragma once
// The refresh step of the services that change what the caches hold: permissions, role memberships,
// roles or projects (the grants), logins, refreshes, logouts and password changes (the sessions).
// The cache is purged at once and again after the commit: a load that ran between the two read the
// old rows, and the second purge drops what it stored.

#include <memory>
#include <vector>

#include <spdlog/spdlog.h>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/tower/post_commit.hpp"

namespace qx::authz {

template <class Cache> void refresh_after_commit(std::shared_ptr<Cache> cache, tower::PostCommitActions& after_commit) {
  spdlog::debug("authz.refresh");
  cache->purge();
  after_commit.push([cache = std::move(cache)]() -> boost::asio::awaitable<void> {
    cache->purge();
    co_return;
  });
}

// A creation that made a role, gave it its permission rows and its creator as the only member: once
// committed, the creator's cached grants take the role's, and no other user's grants change, so the
// cache is updated rather than loaded again. Before the commit nothing changes: a load cannot see
// the rows yet.
inline void add_membership_after_commit(std::shared_ptr<SqlRbacSource> rbac, UserId user,
                                        std::vector<PermissionRow> role_rows, tower::PostCommitActions& after_commit) {
  after_commit.push(
      [rbac = std::move(rbac), user = std::move(user), rows = std::move(role_rows)]() -> boost::asio::awaitable<void> {
        rbac->add_membership(user, rows);
        co_return;
      });
}

} // namespace qx::authz
