#include "qx/authz/rbac/sql_source.hpp"

#include <algorithm>
#include <optional>

#include <spdlog/spdlog.h>

#include "qx/queries/authz_reads.hpp"
#include "rows.hpp"

namespace qx::authz {

using detail::db_failure;
using detail::RowReader;

namespace {
// The columns of a permission row that make its grant into `row`, whose strings keep their room from
// row to row.
void read_permission(RowReader& r, PermissionRow& row) {
  row.role_id = r.id<RoleId>("role_id");
  r.string_into("permission_type", row.permission_type);
  r.string_into("entity_type", row.entity_type);
  row.entity_id = r.optional_id<EntityId>("entity_id");
}

// The permission rows of the statement, as the database answered them.
asio::awaitable<Result<database::PgRows>> permission_rows(database::PgConnection& conn,
                                                          const queries::TextStatement& statement) {
  auto rows = co_await queries::run_text(conn, statement);
  if (!rows) {
    QxError error = db_failure("Permission", std::move(rows).error());
    spdlog::error("authz.rbac.role_grants: error={}", error.message());
    co_return std::unexpected(std::move(error));
  }
  co_return std::move(*rows);
}

asio::awaitable<Result<std::vector<UserRoleRow>>> user_role_rows(database::PgConnection& conn,
                                                                 const queries::TextStatement& statement) {
  auto rows = co_await queries::run_text(conn, statement);
  if (!rows)
    co_return std::unexpected(db_failure("User Role", std::move(rows).error()));
  std::vector<UserRoleRow> out;
  out.reserve(static_cast<std::size_t>(rows->rows()));
  RowReader r(*rows, 0);
  for (int i = 0; i < rows->rows(); ++i) {
    r.at(i);
    UserRoleRow row;
    row.user_id = r.id<UserId>("user_id");
    row.role_id = r.id<RoleId>("role_id");
    if (r.error())
      co_return std::unexpected(db_failure("User Role", *r.error()));
    out.push_back(std::move(row));
  }
  co_return out;
}

asio::awaitable<Result<database::PgTransaction>> begin_load(const database::ServingPool& pool) {
  auto tx = co_await database::begin_read(pool);
  if (!tx)
    co_return fail(
        database::DbError::with_driver(database::DbError::Variant::CannotGetDomainConnection, std::move(tx).error()));
  co_return std::move(*tx);
}

// Applies each row, in order, to its role's grants: rows of roles `known` already holds are left out
// (nullptr: none). The rows no kind knows go to `skipped`, their entity type and permission.
Result<void> apply_rows(const RbacRegistry& registry, const database::PgRows& permissions, RoleGrants& roles,
                        const LoadedRows* known, std::vector<PermissionRow>& skipped, std::size_t& applied) {
  // Each row is applied as it is read, into one row whose strings keep their room: a catalog of a
  // hundred thousand projects holds hundreds of thousands of rows, and the load is the wait of the
  // requests behind it.
  RowReader r(permissions, 0);
  PermissionRow row;
  // A role's rows come one after the other (they are written together), so the role of the row
  // before is looked up only when it changes.
  GrantMap* role = nullptr;
  std::optional<RoleId> role_id;
  for (int i = 0; i < permissions.rows(); ++i) {
    r.at(i);
    read_permission(r, row);
    if (r.error()) {
      QxError error = db_failure("Permission", *r.error());
      spdlog::error("authz.rbac.role_grants: error={}", error.message());
      return std::unexpected(std::move(error));
    }
    if (role_id != row.role_id) {
      role_id = row.role_id;
      // The role counts even when its rows are skipped.
      role = known != nullptr && known->roles.contains(row.role_id) ? nullptr : &roles[row.role_id];
    }
    if (role == nullptr)
      continue;
    ++applied;
    if (!registry.apply(*role, row)) {
      PermissionRow& kept = skipped.emplace_back();
      kept.entity_type = row.entity_type;
      kept.permission_type = row.permission_type;
    }
  }
  return {};
}

void log_role_grants(std::size_t roles, std::size_t permissions) {
  spdlog::debug("authz.rbac.role_grants: loaded {} roles / {} permissions role_count={} permission_count={}", roles,
                permissions, roles, permissions);
}

void log_users(const UserGrants& users) {
  spdlog::debug("authz.rbac.get: built grants for {} users user_count={}", users.size(), users.size());
}
} // namespace

asio::awaitable<Result<std::vector<PermissionRow>>> read_permissions(database::PgConnection& conn) {
  auto rows = co_await queries::run_text(conn, queries::every_permission_row());
  if (!rows)
    co_return std::unexpected(db_failure("Permission", std::move(rows).error()));
  std::vector<PermissionRow> out;
  out.reserve(static_cast<std::size_t>(rows->rows()));
  RowReader r(*rows, 0);
  for (int i = 0; i < rows->rows(); ++i) {
    r.at(i);
    PermissionRow row;
    read_permission(r, row);
    if (r.error())
      co_return std::unexpected(db_failure("Permission", *r.error()));
    out.push_back(std::move(row));
  }
  co_return out;
}

asio::awaitable<Result<std::vector<UserRoleRow>>> read_user_roles(database::PgConnection& conn) {
  co_return co_await user_role_rows(conn, queries::every_user_role_row());
}

asio::awaitable<database::PgResultOf<std::shared_ptr<database::ServingPool>>>
open_grant_loads(database::ServingPoolSettings settings, const database::ServingPool& serving) {
  settings.pool.max_connections = 1;
  settings.pool.min_connections = std::min(settings.pool.min_connections, 1u);
  QX_CO_TRY(auto ro, co_await database::open_pool(settings, settings.schema, true, true));
  co_return std::make_shared<database::ServingPool>(database::ServingPool{std::move(ro), serving.rw, serving.writes});
}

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
  std::vector<Created> created;
  {
    std::lock_guard lk(mutex_);
    if (value_) {
      provider_log().debug("Using cache");
      co_return value_;
    }
    generation = generation_;
    base = base_;
    created = created_;
  }
  provider_log().debug("Cache miss, fetching data from underlying provider");
  QX_CO_TRY(auto loaded, co_await refill(base.get(), created));
  auto shared = std::make_shared<const UserGrants>(std::move(loaded));
  {
    std::lock_guard lk(mutex_);
    if (generation_ == generation) {
      value_ = shared;
      base_.reset();
      created_.clear();
    } else if (base && base_ == base) {
      // Only creations came while it ran (any other purge drops the base): the next rebuild starts
      // from this one, which the rows kept describe, and reads every project purged since again, as
      // one may have committed after it was read.
      base_ = shared;
    }
  }
  co_return shared;
}

asio::awaitable<Result<UserGrants>> SqlRbacSource::refill(const UserGrants* base, const std::vector<Created>& created) {
  if (base != nullptr)
    co_return co_await rebuild(*base, created);
  LoadedRows rows;
  QX_CO_TRY(auto users, co_await load(rows));
  rows_ = std::move(rows);
  co_return users;
}

void SqlRbacSource::purge() {
  provider_log().debug("Purging provider and invalidating cache");
  std::lock_guard lk(mutex_);
  ++generation_;
  value_.reset();
  base_.reset();
  created_.clear();
}

void SqlRbacSource::purge_created(const ProjectId& project, const UserId& creator) {
  provider_log().debug("Purging provider and invalidating cache");
  std::lock_guard lk(mutex_);
  ++generation_;
  if (value_)
    base_ = std::move(value_);
  value_.reset();
  // Without a base, a load of every row is due anyway.
  if (base_)
    created_.push_back(Created{project, creator});
}

GrantMap& RoleGrants::operator[](const RoleId& role) {
  const auto [at, added] = index_.try_emplace(role, grants_.size());
  if (added)
    grants_.emplace_back();
  return grants_[at->second];
}

const GrantMap* RoleGrants::find(const RoleId& role) const {
  const auto at = index_.find(role);
  return at == index_.end() ? nullptr : &grants_[at->second];
}

Result<RoleGrants> SqlRbacSource::role_grants(const database::PgRows& permissions, LoadedRows& rows) const {
  RoleGrants roles;
  QX_TRY(apply_rows(*registry_, permissions, roles, nullptr, rows.skipped, rows.permissions));
  log_role_grants(roles.size(), rows.permissions);
  return roles;
}

asio::awaitable<Result<UserGrants>> SqlRbacSource::load(LoadedRows& rows) {
  // Only what writers have committed: the request's own transaction may hold changes not yet
  // committed, which must never reach the shared cache.
  QX_CO_TRY(auto tx, co_await begin_load(*pool_));
  QX_CO_TRY(auto permissions, co_await permission_rows(tx.connection(), queries::every_permission_row()));
  QX_CO_TRY(RoleGrants roles, role_grants(permissions, rows));
  QX_CO_TRY(auto memberships, co_await read_user_roles(tx.connection()));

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
  rows.roles.reserve(roles.size());
  roles.each_role([&](const RoleId& role) { rows.roles.insert(role); });
  log_users(out);
  co_return out;
}

asio::awaitable<Result<UserGrants>> SqlRbacSource::rebuild(const UserGrants& base,
                                                           const std::vector<Created>& created) {
  QX_CO_TRY(auto tx, co_await begin_load(*pool_));
  // What the projects add; the rows kept change only once every read has succeeded.
  std::vector<RoleId> added_roles;
  std::size_t added_permissions = 0;
  std::vector<PermissionRow> added_skipped;
  std::unordered_map<UserId, GrantMap> changed;
  // Newest first, as a load of every row reads them.
  std::vector<ProjectId> seen;
  for (auto at = created.rbegin(); at != created.rend(); ++at) {
    if (std::find(seen.begin(), seen.end(), at->project) != seen.end())
      continue;
    seen.push_back(at->project);
    QX_CO_TRY(auto permissions,
              co_await permission_rows(tx.connection(), queries::permission_rows_of_project(at->project.to_text())));
    // The rows of roles already kept were committed when the base was read (a creation writes them all
    // at once), and so were their memberships.
    RoleGrants roles;
    QX_CO_CHECK(apply_rows(*registry_, permissions, roles, &rows_, added_skipped, added_permissions));
    if (roles.size() == 0)
      continue;
    roles.each_role([&](const RoleId& role) { added_roles.push_back(role); });
    QX_CO_TRY(auto memberships,
              co_await user_role_rows(tx.connection(),
                                      queries::user_roles_of_project(at->project.to_text(), at->creator.to_text())));
    for (const auto& m : memberships) {
      const GrantMap* role = roles.find(m.role_id);
      if (role == nullptr)
        continue;
      role->merge_into(changed[m.user_id]);
    }
  }
  // The grants a user held before come after the new ones, as in a load of every row, which merges the
  // newest memberships first.
  for (auto& [user, grants] : changed)
    if (auto held = base.find(user); held != base.end())
      grants.append_missing(*held->second);
  // The rows kept that no kind knows are skipped again, with their warnings.
  GrantMap ignored;
  for (const auto& row : rows_.skipped)
    registry_->apply(ignored, row);
  rows_.roles.insert(added_roles.begin(), added_roles.end());
  rows_.permissions += added_permissions;
  rows_.skipped.insert(rows_.skipped.begin(), added_skipped.begin(), added_skipped.end());
  log_role_grants(rows_.roles.size(), rows_.permissions);

  UserGrants out = base;
  for (auto& [user, grants] : changed)
    out.insert_or_assign(user, std::make_shared<const GrantMap>(std::move(grants)));
  log_users(out);
  co_return out;
}

asio::awaitable<Result<UserGrants>> SqlRbacSource::fetch() {
  LoadedRows rows;
  co_return co_await load(rows);
}

} // namespace qx::authz
