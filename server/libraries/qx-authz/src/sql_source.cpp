#include "qx/authz/rbac/sql_source.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

#include <spdlog/spdlog.h>

#include "qx/queries/daos/grants.hpp"

namespace qx::authz {

namespace {
// What is kept of a row no kind knows: its id, role, entity type and permission.
PermissionRow skipped_row(const PermissionRow& row) {
  PermissionRow kept;
  kept.id = row.id;
  kept.role_id = row.role_id;
  kept.entity_type = row.entity_type;
  kept.permission_type = row.permission_type;
  return kept;
}

// Applies each permission row, in order, to its role's grants: rows of roles `known` already holds
// are left out (nullptr: none). Each role's rows applied are counted into `counts` (nullptr: not
// counted). The rows no kind knows go to `skipped`, their role, entity type and permission, with a
// warning unless `warn` is false (rows warned of when they were first read).
class RowApplier {
public:
  using Counts = decltype(LoadedRows::roles);
  RowApplier(const RbacRegistry& registry, RoleGrants& roles, const LoadedRows* known,
             std::vector<PermissionRow>& skipped, std::size_t& applied, Counts* counts, bool warn = true)
      : registry_(registry), roles_(roles), known_(known), skipped_(skipped), applied_(applied), counts_(counts),
        warn_(warn) {}

  void operator()(const PermissionRow& row) {
    // A role's rows come one after the other (they are written together), so the role of the row
    // before is looked up only when it changes.
    if (role_id_ != row.role_id) {
      role_id_ = row.role_id;
      // The role counts even when its rows are skipped.
      role_ = known_ != nullptr && known_->roles.contains(row.role_id) ? nullptr : &roles_[row.role_id];
      // Looked up at each change of role: a count added may move the others.
      role_rows_ = role_ != nullptr && counts_ != nullptr ? &(*counts_)[row.role_id] : nullptr;
    }
    if (role_ == nullptr)
      return;
    ++applied_;
    if (role_rows_ != nullptr)
      ++*role_rows_;
    if (!registry_.apply(*role_, row, warn_))
      skipped_.push_back(skipped_row(row));
  }

private:
  const RbacRegistry& registry_;
  RoleGrants& roles_;
  const LoadedRows* known_;
  std::vector<PermissionRow>& skipped_;
  std::size_t& applied_;
  Counts* counts_;
  bool warn_;
  GrantMap* role_ = nullptr;
  std::size_t* role_rows_ = nullptr;
  std::optional<RoleId> role_id_;
};

// A failed read of the permission rows, logged where the grants are built.
QxError logged_role_grants_failure(QxError error) {
  spdlog::error("authz.rbac.role_grants: error={}", error.message());
  return error;
}

void log_role_grants(std::size_t roles, std::size_t permissions) {
  spdlog::debug("authz.rbac.role_grants: loaded {} roles / {} permissions role_count={} permission_count={}", roles,
                permissions, roles, permissions);
}

// Merges `rows` into `into`, both newest id first, as a load of every row reads them.
void merge_newest_first(std::vector<PermissionRow>& into, std::vector<PermissionRow> rows) {
  if (rows.empty())
    return;
  std::vector<PermissionRow> merged;
  merged.reserve(into.size() + rows.size());
  std::merge(std::make_move_iterator(into.begin()), std::make_move_iterator(into.end()),
             std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()), std::back_inserter(merged),
             [](const PermissionRow& a, const PermissionRow& b) { return a.id > b.id; });
  into = std::move(merged);
}

void log_users(const UserGrants& users) {
  spdlog::debug("authz.rbac.get: built grants for {} users user_count={}", users.size(), users.size());
}
} // namespace

SqlRbacSource::SqlRbacSource(std::shared_ptr<const RbacRegistry> registry, std::shared_ptr<database::ServingPool> pool)
    : registry_(std::move(registry)), pool_(std::move(pool)), empty_(std::make_shared<const GrantMap>()) {}

asio::awaitable<Result<std::shared_ptr<const GrantMap>>> SqlRbacSource::grants_for(const UserId& user) {
  auto cached = co_await users();
  if (!cached) {
    spdlog::error("authz.rbac.get: error={}", cached.error().message());
    co_return std::unexpected(std::move(cached).error());
  }
  auto it = (*cached)->find(user);
  co_return it == (*cached)->end() ? empty_ : it->second;
}

std::shared_ptr<const UserGrants> SqlRbacSource::current() const {
  std::lock_guard lk(mutex_);
  return value_;
}

asio::awaitable<Result<std::shared_ptr<const UserGrants>>> SqlRbacSource::users() {
  // The warm path needs no queueing behind a load.
  if (auto cached = current()) {
    provider_log().debug("Using cache");
    co_return cached;
  }
  auto guard = co_await lock_.lock();
  std::uint64_t generation;
  std::shared_ptr<const UserGrants> base;
  Purged purged;
  {
    std::lock_guard lk(mutex_);
    if (value_) {
      provider_log().debug("Using cache");
      co_return value_;
    }
    generation = generation_;
    base = base_;
    purged = purged_;
  }
  provider_log().debug("Cache miss, fetching data from underlying provider");
  QX_CO_TRY(auto loaded, co_await refill(base.get(), purged));
  auto shared = std::make_shared<const UserGrants>(std::move(loaded));
  {
    std::lock_guard lk(mutex_);
    if (generation_ == generation) {
      value_ = shared;
      base_.reset();
      purged_.clear();
    } else if (base && base_ == base) {
      // Only purges that keep the base came while it ran (any other drops the base and what was
      // purged): the next rebuild starts from this one, which the rows kept describe, and reads again
      // what was purged since it began, as that may have committed after it was read. What it was given
      // is done: a change it read uncommitted is purged again after its commit, which came later. The
      // lists only grew at their ends meanwhile.
      base_ = shared;
      purged_.drop_done(purged);
    }
  }
  co_return shared;
}

asio::awaitable<Result<UserGrants>> SqlRbacSource::refill(const UserGrants* base, const Purged& purged) {
  if (base != nullptr)
    co_return co_await rebuild(*base, purged);
  LoadedRows rows;
  QX_CO_TRY(auto loaded, co_await load(rows));
  rows_ = std::move(rows);
  co_return loaded;
}

void SqlRbacSource::Purged::clear() {
  created.clear();
  users.clear();
  deleted.clear();
  changed.clear();
}

void SqlRbacSource::Purged::drop_done(const Purged& done) {
  auto drop = [](auto& list, const auto& first) {
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(first.size()));
  };
  drop(created, done.created);
  drop(users, done.users);
  drop(deleted, done.deleted);
  drop(changed, done.changed);
}

bool SqlRbacSource::purge_keeping_base() {
  provider_log().debug("Purging provider and invalidating cache");
  ++generation_;
  if (value_)
    base_ = std::move(value_);
  value_.reset();
  // Without a base, a load of every row is due anyway.
  return base_ != nullptr;
}

void SqlRbacSource::purge_created(const ProjectId& project, const UserId& creator) {
  std::lock_guard lk(mutex_);
  if (purge_keeping_base())
    purged_.created.push_back(Created{project, creator});
}

void SqlRbacSource::purge_user(const UserId& user) {
  std::lock_guard lk(mutex_);
  if (purge_keeping_base())
    purged_.users.push_back(user);
}

void SqlRbacSource::purge_roles(const std::vector<RoleId>& roles, const std::vector<UserId>& members,
                                const std::vector<PermissionRow>& grants) {
  std::lock_guard lk(mutex_);
  if (purge_keeping_base())
    purged_.deleted.push_back(Deleted{roles, members, grants});
}

void SqlRbacSource::purge_role_rows(const RoleId& role, std::optional<PermissionRow> deleted) {
  std::lock_guard lk(mutex_);
  if (purge_keeping_base())
    purged_.changed.push_back(Changed{role, std::move(deleted)});
}

GrantMap& RoleGrants::operator[](const RoleId& role) {
  const auto [found, added] = index_.try_emplace(role, index_.size());
  if (added) {
    if (found->second % chunk == 0) {
      chunks_.emplace_back();
      if (found->second > 0)
        chunks_.back().reserve(chunk);
    }
    chunks_.back().emplace_back();
  }
  return at(found->second);
}

const GrantMap* RoleGrants::find(const RoleId& role) const {
  const auto found = index_.find(role);
  return found == index_.end() ? nullptr : &at(found->second);
}

asio::awaitable<Result<RoleGrants>> SqlRbacSource::role_grants(queries::GrantConnection& conn, LoadedRows& rows) const {
  // Each row is applied as it is read, into one row whose strings keep their room: a catalog of a
  // hundred thousand projects holds hundreds of thousands of rows, and the load is the wait of the
  // requests behind it.
  RoleGrants roles;
  const queries::PermissionRowVisit apply =
      RowApplier(*registry_, roles, nullptr, rows.skipped, rows.permissions, &rows.roles);
  auto applied = co_await queries::visit_permission_rows(conn, apply);
  if (!applied)
    co_return std::unexpected(logged_role_grants_failure(std::move(applied).error()));
  // The ids of the rows no kind knows keep them in the order of a load when a rebuild changes them. They
  // are few if any, so they are read again for their roles alone rather than with every row.
  if (!rows.skipped.empty()) {
    std::vector<RoleId> of;
    for (const PermissionRow& row : rows.skipped)
      if (std::find(of.begin(), of.end(), row.role_id) == of.end())
        of.push_back(row.role_id);
    std::vector<PermissionRow> skipped;
    GrantMap ignored;
    const queries::PermissionRowVisit keep = [&](const PermissionRow& row) {
      if (!registry_->apply(ignored, row, false))
        skipped.push_back(skipped_row(row));
    };
    auto reread = co_await queries::visit_roles_permission_rows(conn, of, keep);
    if (!reread)
      co_return std::unexpected(logged_role_grants_failure(std::move(reread).error()));
    rows.skipped = std::move(skipped);
  }
  log_role_grants(roles.size(), rows.permissions);
  co_return roles;
}

asio::awaitable<Result<UserGrants>> SqlRbacSource::load(LoadedRows& rows) {
  // Only what writers have committed: the request's own transaction may hold changes not yet
  // committed, which must never reach the shared cache.
  QX_CO_TRY(auto tx, co_await queries::begin_grant_read(*pool_));
  QX_CO_TRY(RoleGrants roles, co_await role_grants(tx.connection(), rows));
  QX_CO_TRY(auto memberships, co_await queries::read_user_roles(tx.connection()));

  std::unordered_map<UserId, GrantMap> users;
  GrantMap* user = nullptr;
  const UserId* user_id = nullptr;
  for (const auto& m : memberships) {
    const GrantMap* role = roles.find(m.role_id);
    if (role == nullptr)
      continue;
    if (user == nullptr || *user_id != m.user_id) {
      user = &users[m.user_id];
      user_id = &m.user_id;
    }
    role->merge_into(*user);
  }
  UserGrants out;
  out.reserve(users.size());
  for (auto& [user, grants] : users)
    out.emplace(user, std::make_shared<const GrantMap>(std::move(grants)));
  log_users(out);
  co_return out;
}

// The steps of a rebuild from the cached map and what was purged since, on the rebuild's connection, in
// the order they are run; the rows kept change only once every read has succeeded.
class SqlRbacSource::Rebuild {
public:
  Rebuild(SqlRbacSource& source, const UserGrants& base, const Purged& purged, queries::GrantConnection& conn)
      : registry_(*source.registry_), kept_(source.rows_), base_(base), purged_(purged), conn_(conn),
        users_(purged.users) {}

  // The roles whose rows changed: their rows now, and their members, whose grants are read again, or,
  // when the role's changes were all deletions, lose what the deleted rows granted (see trim_members).
  asio::awaitable<Result<void>> reread_changed_roles() {
    for (const Changed& change : purged_.changed) {
      const RoleId& role = change.role;
      if (std::any_of(changed_roles_.begin(), changed_roles_.end(),
                      [&](const auto& done) { return done.role == role; }))
        continue;
      ChangedRole& now = changed_roles_.emplace_back(ChangedRole{role, 0, {}});
      RoleGrants ignored;
      const queries::PermissionRowVisit apply =
          RowApplier(registry_, ignored, nullptr, now.skipped, now.rows, nullptr, false);
      auto applied = co_await queries::visit_role_permission_rows(conn_, role, apply);
      if (!applied)
        co_return std::unexpected(logged_role_grants_failure(std::move(applied).error()));
      QX_CO_TRY(auto members, co_await queries::read_role_members(conn_, role));
      Deleted deleted;
      bool only_deletions = true;
      for (const Changed& c : purged_.changed)
        if (c.role == role) {
          only_deletions = only_deletions && c.deleted.has_value();
          if (c.deleted)
            deleted.grants.push_back(*c.deleted);
        }
      for (const auto& m : members)
        (only_deletions ? deleted.members : users_).push_back(m.user_id);
      if (only_deletions)
        deleted_rows_.push_back(std::move(deleted));
    }
    co_return Result<void>{};
  }

  // What the projects created add: their roles' rows, and their grants to the creators, before those
  // the creators held, as in a load of every row, which merges the newest memberships first.
  asio::awaitable<Result<void>> add_creations() {
    // Newest first, as a load of every row reads them.
    std::vector<ProjectId> seen;
    for (auto at = purged_.created.rbegin(); at != purged_.created.rend(); ++at) {
      if (std::find(seen.begin(), seen.end(), at->project) != seen.end())
        continue;
      seen.push_back(at->project);
      // The rows of roles already kept were committed when the base was read (a creation writes them all
      // at once), and so were their memberships.
      RoleGrants roles;
      const queries::PermissionRowVisit apply =
          RowApplier(registry_, roles, &kept_, added_skipped_, added_permissions_, &added_roles_, false);
      auto applied = co_await queries::visit_project_permission_rows(conn_, at->project, apply);
      if (!applied)
        co_return std::unexpected(logged_role_grants_failure(std::move(applied).error()));
      if (roles.size() == 0)
        continue;
      QX_CO_TRY(auto memberships, co_await queries::read_project_user_roles(conn_, at->project, at->creator));
      for (const auto& m : memberships)
        if (const GrantMap* role = roles.find(m.role_id); role != nullptr)
          role->merge_into(created_[m.user_id]);
    }
    for (auto& [user, grants] : created_)
      if (auto held = base_.find(user); held != base_.end())
        grants.append_missing(held->second);
    co_return Result<void>{};
  }

  // The deleted roles that are gone in this read (a deletion purged before its commit may not be).
  asio::awaitable<Result<void>> find_gone_roles() {
    std::vector<RoleId> deleted;
    for (const Deleted& d : purged_.deleted)
      deleted.insert(deleted.end(), d.roles.begin(), d.roles.end());
    if (deleted.empty())
      co_return Result<void>{};
    QX_CO_TRY(auto existing, co_await queries::read_existing_roles(conn_, deleted));
    for (const RoleId& role : deleted)
      if (std::find(existing.begin(), existing.end(), role) == existing.end())
        gone_.push_back(role);
    co_return Result<void>{};
  }

  // A member of gone roles, or of a role whose deleted rows are known, loses what they granted, and
  // keeps the order of the rest, as a load of every row would give it: unless another role of the
  // member grants some of it too (that grant would take the other role's place), or the member's grants
  // are read again anyway. Such a grant is one of the member's rows on the same entity, or on every
  // entity when the grant is (stored as no entity or the marker); system and agent grants keep no
  // entity, so the members of roles that granted one are read again.
  asio::awaitable<Result<void>> trim_members() {
    auto lost = lost_grants();
    for (auto& [member, what] : lost) {
      const auto held = base_.find(member);
      if (held == base_.end() || created_.contains(member) || !what.grants.system.empty() || !what.grants.ai.empty() ||
          std::find(users_.begin(), users_.end(), member) != users_.end()) {
        users_.push_back(member);
        continue;
      }
      std::ranges::sort(what.entities);
      what.entities.erase(std::unique(what.entities.begin(), what.entities.end()), what.entities.end());
      GrantMap still;
      const queries::PermissionRowVisit apply = [&](const PermissionRow& row) { registry_.apply(still, row, false); };
      auto applied = co_await queries::visit_user_permission_rows_on(conn_, member, what.entities, apply);
      if (!applied)
        co_return std::unexpected(logged_role_grants_failure(std::move(applied).error()));
      if (still.shares_any(what.grants)) {
        users_.push_back(member);
        continue;
      }
      GrantMap left = *held->second;
      left.remove_all(what.grants);
      if (left.empty()) {
        // An entry stays only for a member of a role with rows, whose rows may all be skipped.
        QX_CO_TRY(const bool holds, co_await queries::user_holds_permission_rows(conn_, member));
        if (!holds) {
          trimmed_.emplace_back(member, std::nullopt);
          continue;
        }
      }
      trimmed_.emplace_back(member, std::move(left));
    }
    co_return Result<void>{};
  }

  // A user whose memberships changed, a member of a role whose rows changed, or a member of gone roles
  // not trimmed, gets what a load of every row would give them: their memberships, newest first, each
  // merging its role's grants, and no entry without a role that has rows. Those rows are counted, and
  // any no kind knows warned of, with the rows kept.
  asio::awaitable<Result<void>> reread_users() {
    for (const UserId& user : users_) {
      if (std::any_of(reread_.begin(), reread_.end(), [&](const auto& done) { return done.first == user; }))
        continue;
      RoleGrants roles;
      std::vector<PermissionRow> known_skipped;
      std::size_t known_applied = 0;
      const queries::PermissionRowVisit apply =
          RowApplier(registry_, roles, nullptr, known_skipped, known_applied, nullptr, false);
      auto applied = co_await queries::visit_user_permission_rows(conn_, user, apply);
      if (!applied)
        co_return std::unexpected(logged_role_grants_failure(std::move(applied).error()));
      QX_CO_TRY(auto memberships, co_await queries::read_user_roles_of(conn_, user));
      std::optional<GrantMap> grants;
      for (const auto& m : memberships)
        if (const GrantMap* role = roles.find(m.role_id); role != nullptr)
          role->merge_into(grants ? *grants : grants.emplace());
      reread_.emplace_back(user, std::move(grants));
    }
    co_return Result<void>{};
  }

  // The rows kept: without the gone roles', with the projects' added, and with the changed roles' as read
  // now; then the rows no kind knows are skipped again, with their warnings, in the order of a load.
  void update_rows_kept() {
    for (const RoleId& role : gone_)
      forget(role);
    kept_.roles.insert(added_roles_.begin(), added_roles_.end());
    kept_.permissions += added_permissions_;
    merge_newest_first(kept_.skipped, std::move(added_skipped_));
    for (ChangedRole& role : changed_roles_) {
      forget(role.role);
      if (role.rows == 0)
        continue;
      kept_.roles.emplace(role.role, role.rows);
      kept_.permissions += role.rows;
      merge_newest_first(kept_.skipped, std::move(role.skipped));
    }
    GrantMap ignored;
    for (const auto& row : kept_.skipped)
      registry_.apply(ignored, row);
    log_role_grants(kept_.roles.size(), kept_.permissions);
  }

  // The base with every user's grants the steps changed.
  UserGrants grants() {
    UserGrants out = base_;
    for (auto& [user, grants] : created_)
      out.insert_or_assign(user, std::make_shared<const GrantMap>(std::move(grants)));
    for (auto* changed : {&trimmed_, &reread_})
      for (auto& [user, grants] : *changed)
        if (grants)
          out.insert_or_assign(user, std::make_shared<const GrantMap>(std::move(*grants)));
        else
          out.erase(user);
    return out;
  }

private:
  struct ChangedRole {
    RoleId role;
    std::size_t rows = 0;
    std::vector<PermissionRow> skipped;
  };
  // What deleted rows granted one of their members, and the entities of those rows.
  struct Lost {
    GrantMap grants;
    std::vector<std::string> entities;
  };

  // What the rows deleted with the gone roles, and the permission rows deleted, granted each member.
  std::unordered_map<UserId, Lost> lost_grants() const {
    std::unordered_map<UserId, Lost> lost;
    auto lose = [&](const Deleted& d, bool gone_only) {
      Lost granted;
      bool any = false;
      for (const PermissionRow& row : d.grants) {
        if (gone_only && std::find(gone_.begin(), gone_.end(), row.role_id) == gone_.end())
          continue;
        any = true;
        registry_.apply(granted.grants, row, false);
        granted.entities.push_back(row.entity_id ? row.entity_id->to_text() : std::string(any_entity_id_text));
      }
      if (!any)
        return;
      for (const UserId& member : d.members) {
        Lost& of = lost[member];
        granted.grants.merge_into(of.grants);
        of.entities.insert(of.entities.end(), granted.entities.begin(), granted.entities.end());
      }
    };
    for (const Deleted& d : deleted_rows_)
      lose(d, false);
    for (const Deleted& d : purged_.deleted)
      lose(d, true);
    return lost;
  }

  // Takes the role's rows out of those kept.
  void forget(const RoleId& role) {
    if (auto kept = kept_.roles.find(role); kept != kept_.roles.end()) {
      kept_.permissions -= kept->second;
      kept_.roles.erase(kept);
    }
    std::erase_if(kept_.skipped, [&](const PermissionRow& row) { return row.role_id == role; });
  }

  using Rebuilt = std::vector<std::pair<UserId, std::optional<GrantMap>>>;

  const RbacRegistry& registry_;
  LoadedRows& kept_;
  const UserGrants& base_;
  const Purged& purged_;
  queries::GrantConnection& conn_;
  std::vector<UserId> users_;
  std::vector<ChangedRole> changed_roles_;
  // The roles whose changes were all deletions: their members and the rows deleted.
  std::vector<Deleted> deleted_rows_;
  RowApplier::Counts added_roles_;
  std::size_t added_permissions_ = 0;
  std::vector<PermissionRow> added_skipped_;
  std::unordered_map<UserId, GrantMap> created_;
  std::vector<RoleId> gone_;
  Rebuilt trimmed_;
  Rebuilt reread_;
};

asio::awaitable<Result<UserGrants>> SqlRbacSource::rebuild(const UserGrants& base, const Purged& purged) {
  QX_CO_TRY(auto tx, co_await queries::begin_grant_read(*pool_));
  Rebuild step(*this, base, purged, tx.connection());
  QX_CO_CHECK(co_await step.reread_changed_roles());
  QX_CO_CHECK(co_await step.add_creations());
  QX_CO_CHECK(co_await step.find_gone_roles());
  QX_CO_CHECK(co_await step.trim_members());
  QX_CO_CHECK(co_await step.reread_users());
  step.update_rows_kept();
  UserGrants out = step.grants();
  log_users(out);
  co_return out;
}

} // namespace qx::authz
