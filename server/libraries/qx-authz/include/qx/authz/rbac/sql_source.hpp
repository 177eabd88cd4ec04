#pragma once
// The grants of every user, built from the catalog's permission rows and role memberships and kept
// until a change of permissions, roles, memberships or projects purges them. After a project's
// creation they are rebuilt from the map they were and the project's rows alone; after a change of one
// user's memberships (or of the user) from the map and that user's rows alone; after a change of a
// role's permissions, or a role's deletion, from the map and the rows of the role's members.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "qx/authz/cached_provider.hpp"
#include "qx/authz/rbac/registry.hpp"
#include "qx/queries/daos/grants.hpp"

namespace qx::authz {

// Each user's grants, shared with the requests that read them.
using UserGrants = std::unordered_map<UserId, std::shared_ptr<const GrantMap>>;
// The grants of each role, in the order the roles were first seen, kept flat (a load builds one per
// project of the catalog): an open-addressed index of positions in an array of fixed-size chunks. A
// catalog of many projects has a million roles or more, whose maps one growing array would move into
// fresh memory at each doubling; a chunk, once made, stays where it is.
class RoleGrants {
public:
  // The role's grants, empty ones added if it had none.
  GrantMap& operator[](const RoleId& role);
  // The role's grants; nullptr when it has none.
  const GrantMap* find(const RoleId& role) const;
  std::size_t size() const { return index_.size(); }

private:
  // Every chunk holds `chunk` maps but the last. The first grows as a vector does, since most builds
  // are of a few roles (a creation's); the others take their room at once: about 18 MiB, which the
  // allocator maps on its own and gives back when it is freed (chunks of 4,096 stayed in its heaps
  // after a load until the thread went quiet).
  static constexpr std::size_t chunk = 65536;
  GrantMap& at(std::size_t i) { return chunks_[i / chunk][i % chunk]; }
  const GrantMap& at(std::size_t i) const { return chunks_[i / chunk][i % chunk]; }

  boost::unordered_flat_map<RoleId, std::size_t, std::hash<RoleId>> index_;
  std::vector<std::vector<GrantMap>> chunks_;
};

// What a rebuild needs of the rows the cached grants were built from: the roles with permission rows,
// each with the count of its rows, the count of rows read, and the rows no kind knows, newest id first
// with their ids and roles (a load of every row warns of them again, in that order).
struct LoadedRows {
  boost::unordered_flat_map<RoleId, std::size_t, std::hash<RoleId>> roles;
  std::size_t permissions = 0;
  std::vector<PermissionRow> skipped;
};

class SqlRbacSource {
public:
  // `pool` is the one the loads go through: open_grant_loads' for a serving process.
  SqlRbacSource(std::shared_ptr<const RbacRegistry> registry, std::shared_ptr<database::ServingPool> pool);
  SqlRbacSource(const SqlRbacSource&) = delete;
  SqlRbacSource& operator=(const SqlRbacSource&) = delete;

  // The user's grants from the cache, loading them first on a miss. A user without grants gets the
  // shared empty map.
  asio::awaitable<Result<std::shared_ptr<const GrantMap>>> grants_for(const UserId& user);

  // The grants of every role that has permission rows, whether anyone holds it or not, read on the
  // connection; the rows read and skipped are counted into `rows`.
  asio::awaitable<Result<RoleGrants>> role_grants(queries::GrantConnection& conn, LoadedRows& rows) const;

  // Drops the cached grants after the creation of a project by `creator`, keeping what they were built
  // from: the next request rebuilds them from it and the project's own rows. Nothing else a creation
  // writes holds grants.
  void purge_created(const ProjectId& project, const UserId& creator);
  // Drops the cached grants after a change of the user's memberships, or the user's creation or
  // deletion, keeping what they were built from: the next request rebuilds the user's grants from
  // the user's own memberships and their roles' rows. Such a change writes no permission row and no
  // role, so every other user's grants and the rows kept stay as they were.
  void purge_user(const UserId& user);
  // Drops the cached grants after the deletion of roles with their memberships and rows, whose members
  // and rows are given as they were before it: the next request takes what the rows granted out of
  // those members' grants (or rebuilds a member's grants, when another role of theirs grants some of it
  // too), and leaves the deleted roles' rows out of the rows kept.
  void purge_roles(const std::vector<RoleId>& roles, const std::vector<UserId>& members,
                   const std::vector<PermissionRow>& grants);
  // Drops the cached grants after a permission row of the role was added, or deleted (the row given):
  // the next request reads the role's rows again and rebuilds the grants of its members, or takes the
  // deleted row's grant out of them (as after a role's deletion).
  void purge_role_rows(const RoleId& role, std::optional<PermissionRow> deleted = std::nullopt);

  const RbacRegistry& registry() const { return *registry_; }

private:
  struct Created {
    ProjectId project;
    UserId creator;
  };
  struct Deleted {
    std::vector<RoleId> roles;
    std::vector<UserId> members;
    std::vector<PermissionRow> grants;
  };
  struct Changed {
    RoleId role;
    std::optional<PermissionRow> deleted; // none: a row added
  };
  // What was purged since the map a rebuild starts from: the projects it adds, the users it reads
  // again, the roles deleted and the roles whose rows changed, each in the order purged.
  struct Purged {
    std::vector<Created> created;
    std::vector<UserId> users;
    std::vector<Deleted> deleted;
    std::vector<Changed> changed;
    void clear();
    // Drops the first entries of each list, as many as `done` holds.
    void drop_done(const Purged& done);
  };
  // The steps of a rebuild from a base.
  class Rebuild;
  // Under mutex_: drops the cached map, keeping it as the base of the next rebuild when there is none
  // yet; whether there is a base, to which the purge's changes are then added.
  bool purge_keeping_base();
  // The cached user map, loading or rebuilding it on a miss.
  asio::awaitable<Result<std::shared_ptr<const UserGrants>>> users();
  // A rebuild from `base` when there is one, else a load of every row.
  asio::awaitable<Result<UserGrants>> refill(const UserGrants* base, const Purged& purged);
  // Every row, the rows' summary into `rows`.
  asio::awaitable<Result<UserGrants>> load(LoadedRows& rows);
  asio::awaitable<Result<UserGrants>> rebuild(const UserGrants& base, const Purged& purged);
  std::shared_ptr<const UserGrants> current() const;

  std::shared_ptr<const RbacRegistry> registry_;
  std::shared_ptr<database::ServingPool> pool_;
  std::shared_ptr<const GrantMap> empty_;
  // One load at a time. The rows of the newest map built (the cached one, or the one a rebuild starts
  // from) are touched only by loads, under this lock.
  AsyncLock lock_;
  LoadedRows rows_;
  // The cached map; after a purge that keeps it, the map a rebuild starts from and what was purged
  // since; the count of purges, by which a load that a purge overtook knows not to store its result.
  mutable std::mutex mutex_;
  std::shared_ptr<const UserGrants> value_;
  std::shared_ptr<const UserGrants> base_;
  Purged purged_;
  std::uint64_t generation_ = 0;
};

} // namespace qx::authz
