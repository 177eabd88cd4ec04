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
// One permission row into `row`, whose strings keep their room from row to row.
void read_permission(RowReader& r, PermissionRow& row) {
  row.id = r.id<PermissionId>("id");
  row.role_id = r.id<RoleId>("role_id");
  r.string_into("permission_type", row.permission_type);
  r.string_into("entity_type", row.entity_type);
  row.entity_id = r.optional_id<EntityId>("entity_id");
  row.granted_by_id = r.id<UserId>("granted_by_id");
  r.string_into("granted_on", row.granted_on);
  row.fixed = r.boolean("fixed");
}

// Every permission row, as the database answered them.
asio::awaitable<Result<database::PgRows>> permission_rows(database::PgConnection& conn) {
  auto rows = co_await queries::run_text(conn, queries::every_permission_row());
  if (!rows)
    co_return std::unexpected(db_failure("Permission", std::move(rows).error()));
  co_return std::move(*rows);
}
} // namespace

asio::awaitable<Result<std::vector<PermissionRow>>> read_permissions(database::PgConnection& conn) {
  QX_CO_TRY(auto rows, co_await permission_rows(conn));
  std::vector<PermissionRow> out;
  out.reserve(static_cast<std::size_t>(rows.rows()));
  RowReader r(rows, 0);
  for (int i = 0; i < rows.rows(); ++i) {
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
  auto rows = co_await queries::run_text(conn, queries::every_user_role_row());
  if (!rows)
    co_return std::unexpected(db_failure("User Role", std::move(rows).error()));
  std::vector<UserRoleRow> out;
  out.reserve(static_cast<std::size_t>(rows->rows()));
  RowReader r(*rows, 0);
  for (int i = 0; i < rows->rows(); ++i) {
    r.at(i);
    UserRoleRow row;
    row.id = r.id<objects::UserRoleId>("id");
    row.user_id = r.id<UserId>("user_id");
    row.role_id = r.id<RoleId>("role_id");
    row.added_on = r.string("added_on");
    row.added_by_id = r.id<UserId>("added_by_id");
    row.fixed = r.boolean("fixed");
    if (r.error())
      co_return std::unexpected(db_failure("User Role", *r.error()));
    out.push_back(std::move(row));
  }
  co_return out;
}

asio::awaitable<database::PgResultOf<std::shared_ptr<database::ServingPool>>>
open_grant_loads(database::ServingPoolSettings settings, const database::ServingPool& serving) {
  settings.pool.max_connections = 1;
  settings.pool.min_connections = std::min(settings.pool.min_connections, 1u);
  QX_CO_TRY(auto ro, co_await database::open_pool(settings, settings.schema, true, true));
  co_return std::make_shared<database::ServingPool>(database::ServingPool{std::move(ro), serving.rw, serving.writes});
}

SqlRbacSource::SqlRbacSource(std::shared_ptr<const RbacRegistry> registry, std::shared_ptr<database::ServingPool> pool)
    : registry_(std::move(registry)), pool_(std::move(pool)), empty_(std::make_shared<const GrantMap>()),
      cache_([this] { return fetch(); }) {}

asio::awaitable<Result<std::shared_ptr<const GrantMap>>> SqlRbacSource::grants_for(const UserId& user) {
  auto users = co_await cache_.get();
  if (!users) {
    spdlog::error("authz.rbac.get: error={}", users.error().message());
    co_return std::unexpected(std::move(users).error());
  }
  auto it = (*users)->find(user);
  co_return it == (*users)->end() ? empty_ : it->second;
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

Result<RoleGrants> SqlRbacSource::role_grants(const database::PgRows& permissions) const {
  // Each row is applied as it is read, into one row whose strings keep their room: a catalog of a
  // hundred thousand projects holds hundreds of thousands of rows, and the load is the wait of the
  // requests behind it.
  const auto count = static_cast<std::size_t>(permissions.rows());
  RoleGrants roles;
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
      role = &roles[row.role_id];
    }
    registry_->apply(*role, row);
  }
  spdlog::debug("authz.rbac.role_grants: loaded {} roles / {} permissions role_count={} permission_count={}",
                roles.size(), count, roles.size(), count);
  return roles;
}

asio::awaitable<Result<UserGrants>> SqlRbacSource::fetch() {
  // Only what writers have committed: the request's own transaction may hold changes not yet
  // committed, which must never reach the shared cache.
  auto tx = co_await database::begin_read(*pool_);
  if (!tx)
    co_return fail(
        database::DbError::with_driver(database::DbError::Variant::CannotGetDomainConnection, std::move(tx).error()));
  auto permissions = co_await permission_rows(tx->connection());
  if (!permissions) {
    spdlog::error("authz.rbac.role_grants: error={}", permissions.error().message());
    co_return std::unexpected(std::move(permissions).error());
  }
  QX_CO_TRY(auto roles, role_grants(*permissions));
  QX_CO_TRY(auto memberships, co_await read_user_roles(tx->connection()));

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
  spdlog::debug("authz.rbac.get: built grants for {} users user_count={}", out.size(), out.size());
  co_return out;
}

} // namespace qx::authz
