#include "qx/authz/rbac/sql_source.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "qx/queries/authz_reads.hpp"
#include "rows.hpp"

namespace qx::authz {

using detail::db_failure;
using detail::RowReader;

asio::awaitable<Result<std::vector<PermissionRow>>> read_permissions(database::PgConnection& conn) {
  auto rows = co_await queries::run_text(conn, queries::every_permission_row());
  if (!rows)
    co_return std::unexpected(db_failure("Permission", std::move(rows).error()));
  std::vector<PermissionRow> out;
  out.reserve(static_cast<std::size_t>(rows->rows()));
  for (int i = 0; i < rows->rows(); ++i) {
    RowReader r(*rows, i);
    PermissionRow row;
    row.id = r.id<PermissionId>("id");
    row.role_id = r.id<RoleId>("role_id");
    row.permission_type = r.string("permission_type");
    row.entity_type = r.string("entity_type");
    row.entity_id = r.optional_id<EntityId>("entity_id");
    row.granted_by_id = r.id<UserId>("granted_by_id");
    row.granted_on = r.string("granted_on");
    row.fixed = r.boolean("fixed");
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
  for (int i = 0; i < rows->rows(); ++i) {
    RowReader r(*rows, i);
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
  co_return it == (*users)->end() ? empty_ : it->second->get();
}

asio::awaitable<Result<RoleGrants>> SqlRbacSource::role_grants(database::PgConnection& conn) {
  auto rows = co_await read_permissions(conn);
  if (!rows) {
    spdlog::error("authz.rbac.role_grants: error={}", rows.error().message());
    co_return std::unexpected(std::move(rows).error());
  }
  RoleGrants roles;
  for (const auto& row : *rows)
    registry_->apply(roles[row.role_id], row); // the role counts even when its rows are skipped
  spdlog::debug("authz.rbac.role_grants: loaded {} roles / {} permissions role_count={} permission_count={}",
                roles.size(), rows->size(), roles.size(), rows->size());
  co_return roles;
}

asio::awaitable<Result<UserGrants>> SqlRbacSource::fetch() {
  // Only what writers have committed: the request's own transaction may hold changes not yet
  // committed, which must never reach the shared cache.
  auto tx = co_await database::begin_read(*pool_);
  if (!tx)
    co_return fail(
        database::DbError::with_driver(database::DbError::Variant::CannotGetDomainConnection, std::move(tx).error()));
  QX_CO_TRY(auto roles, co_await role_grants(tx->connection()));
  QX_CO_TRY(auto memberships, co_await read_user_roles(tx->connection()));

  std::unordered_map<UserId, GrantMap> users;
  for (const auto& m : memberships) {
    auto role = roles.find(m.role_id);
    if (role == roles.end())
      continue;
    role->second.merge_into(users[m.user_id]);
  }
  UserGrants out;
  out.reserve(users.size());
  for (auto& [user, grants] : users)
    out.emplace(user, std::make_shared<HeldGrants>(std::make_shared<const GrantMap>(std::move(grants))));
  spdlog::debug("authz.rbac.get: built grants for {} users user_count={}", out.size(), out.size());
  co_return out;
}

} // namespace qx::authz
