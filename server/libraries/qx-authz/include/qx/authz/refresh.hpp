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

// Runs the purge at once and again after the commit.
template <class Purge> void purge_now_and_after_commit(Purge purge, tower::PostCommitActions& after_commit) {
  spdlog::debug("authz.refresh");
  purge();
  after_commit.push([purge = std::move(purge)]() -> boost::asio::awaitable<void> {
    purge();
    co_return;
  });
}

template <class Cache> void refresh_after_commit(std::shared_ptr<Cache> cache, tower::PostCommitActions& after_commit) {
  purge_now_and_after_commit([cache = std::move(cache)] { cache->purge(); }, after_commit);
}

// The same refresh after a project's creation by `creator`: the grants are rebuilt from those cached
// and the project's own rows.
inline void refresh_after_creation(std::shared_ptr<SqlRbacSource> source, const ProjectId& project,
                                   const UserId& creator, tower::PostCommitActions& after_commit) {
  purge_now_and_after_commit(
      [source = std::move(source), project, creator] { source->purge_created(project, creator); }, after_commit);
}

// The same refresh after a change of the user's memberships, or of the user: the grants are rebuilt
// from those cached and the user's own rows.
inline void refresh_after_user_change(std::shared_ptr<SqlRbacSource> source, const UserId& user,
                                      tower::PostCommitActions& after_commit) {
  purge_now_and_after_commit([source = std::move(source), user] { source->purge_user(user); }, after_commit);
}

// The same refresh after the deletion of roles whose members, before it, and whose grants' rows are
// given: the grants are rebuilt from those cached without what the roles granted their members, and the
// rows kept without the roles'.
inline void refresh_after_roles_deleted(std::shared_ptr<SqlRbacSource> source, std::vector<RoleId> roles,
                                        std::vector<UserId> members, std::vector<PermissionRow> grants,
                                        tower::PostCommitActions& after_commit) {
  purge_now_and_after_commit([source = std::move(source), roles = std::move(roles), members = std::move(members),
                              grants = std::move(grants)] { source->purge_roles(roles, members, grants); },
                             after_commit);
}

// The same refresh after a permission row of the role was added, or deleted (the row given): the grants
// are rebuilt from those cached, the role's rows and its members' rows.
inline void refresh_after_role_rows_changed(std::shared_ptr<SqlRbacSource> source, const RoleId& role,
                                            std::optional<PermissionRow> deleted,
                                            tower::PostCommitActions& after_commit) {
  purge_now_and_after_commit(
      [source = std::move(source), role, deleted = std::move(deleted)] { source->purge_role_rows(role, deleted); },
      after_commit);
}

} // namespace qx::authz
