#include "qx/authz/bootstrap.hpp"

#include <spdlog/spdlog.h>

#include "qx/authz/rbac/simple_mode.hpp"
#include "qx/common/logging.hpp"
#include "qx/objects/clock.hpp"
#include "qx/security/password.hpp"
#include "rows.hpp"

namespace qx::authz {
namespace {

using namespace std::string_literals;

using database::PgConnection;
using database::PgParam;
using detail::db_failure;

// 2100-01-01T00:00:00Z in seconds since the epoch.
constexpr std::int64_t year_2100_s = 4102444800;

// A point in time bound as epoch milliseconds.
constexpr std::string_view at_millis = "(timestamptz 'epoch' + {}::bigint * interval '1 millisecond')";

std::string millis_param(objects::UtcDateTime t) { return std::to_string(objects::epoch_millis(t)); }
std::string text_of(std::string_view s) { return std::string(s); }

asio::awaitable<Result<database::PgRows>> run(PgConnection& c, std::string_view entity, std::string sql,
                                              std::vector<PgParam> params) {
  auto rows = co_await c.query(sql, params);
  if (!rows)
    co_return std::unexpected(db_failure(entity, std::move(rows).error()));
  co_return std::move(*rows);
}

// The (entity type, permission) pairs of a role's rows, whatever their entity.
asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>>> role_pairs(PgConnection& c,
                                                                                     const RoleId& role) {
  std::vector<PgParam> params{role.to_text()};
  QX_CO_TRY(auto rows,
            co_await run(c, "Permission", "SELECT entity_type, permission_type FROM permissions WHERE role_id = $1",
                         std::move(params)));
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < rows.rows(); ++i)
    out.emplace_back(std::string(rows.value(i, 0)), std::string(rows.value(i, 1)));
  co_return out;
}

// A grant on every entity, stored with the any-entity id.
asio::awaitable<Result<void>> insert_grant(PgConnection& c, const RoleId& role, std::string_view type,
                                           std::string_view permission, objects::UtcDateTime at) {
  std::vector<PgParam> params{
      PermissionId::new_id().to_text(), role.to_text(),           text_of(permission), text_of(type),
      text_of(any_entity_id_text),      system_user_id.to_text(), millis_param(at)};
  QX_CO_CHECK(co_await run(c, "Permission",
                           fmt::format("INSERT INTO permissions (id, role_id, permission_type, entity_type, entity_id, "
                                       "granted_by_id, granted_on, fixed) VALUES ($1, $2, $3, $4, $5, $6, {}, true)",
                                       fmt::format(at_millis, "$7")),
                           std::move(params)));
  co_return Result<void>{};
}

asio::awaitable<Result<bool>> exists(PgConnection& c, std::string_view entity, std::string sql,
                                     std::vector<PgParam> params) {
  QX_CO_TRY(auto rows, co_await run(c, entity, std::move(sql), std::move(params)));
  co_return rows.rows() > 0;
}

asio::awaitable<Result<void>> ensure_sys_admin_extension_grants(PgConnection& c, const RbacRegistry& registry) {
  if (registry.extension_grants().empty())
    co_return Result<void>{};
  const auto at = objects::unique_utc_now();
  QX_CO_TRY(auto present, co_await role_pairs(c, sys_admin_role_id));
  for (const auto& pair : registry.extension_grants()) {
    if (std::find(present.begin(), present.end(), pair) != present.end())
      continue;
    auto r = co_await insert_grant(c, sys_admin_role_id, pair.first, pair.second, at);
    if (!r)
      co_return r;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ensure_agent_identity(PgConnection& c, const BootstrapSettings& settings,
                                                    security::HashingPool& hashing) {
  const auto at = objects::unique_utc_now();
  const auto password_at = objects::unique_utc_now();
  const std::string system = system_user_id.to_text();

  std::vector<PgParam> role_key{aiagent_role_id.to_text()};
  QX_CO_TRY(auto role, co_await exists(c, "Role", "SELECT id FROM roles WHERE id = $1", role_key));
  if (!role) {
    std::vector<PgParam> params{aiagent_role_id.to_text(), "ai_agent"s, "AI agent service identity"s, millis_param(at),
                                system};
    QX_CO_CHECK(
        co_await run(c, "Role",
                     fmt::format("INSERT INTO roles (id, name, description, created_on, created_by_id, "
                                 "modified_on, modified_by_id, kind, project_id, fixed) VALUES ($1, $2, $3, {0}, "
                                 "$5, {0}, $5, 'default', NULL, true)",
                                 fmt::format(at_millis, "$4")),
                     std::move(params)));
  }

  const std::pair<std::string_view, std::string_view> grants[] = {
      {"ai", "manage_ai"}, {"project", "manage_project"}, {"system", "create_projects"}};
  for (const auto& [type, permission] : grants) {
    QX_CO_TRY(auto present, co_await role_pairs(c, aiagent_role_id));
    std::pair<std::string, std::string> wanted{std::string(type), std::string(permission)};
    if (std::find(present.begin(), present.end(), wanted) != present.end())
      continue;
    auto r = co_await insert_grant(c, aiagent_role_id, type, permission, at);
    if (!r)
      co_return r;
  }

  std::vector<PgParam> user_key{aiagent_user_id.to_text()};
  QX_CO_TRY(auto user, co_await exists(c, "User", "SELECT id FROM users WHERE id = $1", user_key));
  if (!user) {
    // A password nobody knows: the agent authenticates with its provisioned token only.
    QX_CO_TRY(auto hash,
              co_await security::hash_password_on(hashing, settings.password, common::random_alphanumeric_32()));
    std::vector<PgParam> params{aiagent_user_id.to_text(), "aiagent"s, "AI Agent"s, millis_param(at), system, hash,
                                millis_param(password_at)};
    QX_CO_CHECK(
        co_await run(c, "User",
                     fmt::format("INSERT INTO users (id, name, full_name, email, created_on, created_by_id, "
                                 "modified_on, modified_by_id, password_hash, password_set_on, "
                                 "password_must_change, enabled, system) VALUES ($1, $2, $3, NULL, {0}, $5, {0}, "
                                 "$5, $6, {1}, false, true, true)",
                                 fmt::format(at_millis, "$4"), fmt::format(at_millis, "$7")),
                     std::move(params)));
  }

  std::vector<PgParam> member_key{aiagent_user_id.to_text(), aiagent_role_id.to_text()};
  QX_CO_TRY(auto member, co_await exists(c, "User Role",
                                         "SELECT id FROM users_roles WHERE user_id = $1 AND role_id = $2", member_key));
  if (!member) {
    std::vector<PgParam> params{objects::UserRoleId::new_id().to_text(), aiagent_user_id.to_text(),
                                aiagent_role_id.to_text(), millis_param(at), system};
    QX_CO_CHECK(co_await run(c, "User Role",
                             fmt::format("INSERT INTO users_roles (id, user_id, role_id, added_on, added_by_id, fixed) "
                                         "VALUES ($1, $2, $3, {}, $5, true)",
                                         fmt::format(at_millis, "$4")),
                             std::move(params)));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> seed_agent_session(PgConnection& c, const BootstrapSettings& settings) {
  const std::string token = settings.aiagent_access_token_id.to_text();
  std::vector<PgParam> key{token};
  QX_CO_TRY(auto found,
            co_await exists(c, "Session", "SELECT access_token_id FROM sessions WHERE access_token_id = $1", key));
  if (found)
    co_return Result<void>{};
  const auto now = objects::unique_utc_now();
  const std::int64_t now_ms = objects::epoch_millis(now);
  const std::int64_t expires_ms = now_ms + std::max<std::int64_t>(0, year_2100_s - now_ms / 1000) * 1000;
  const auto status_change = objects::unique_utc_now();
  std::vector<PgParam> params{token,
                              objects::RefreshTokenId::new_id().to_text(),
                              aiagent_user_id.to_text(),
                              std::to_string(now_ms),
                              std::to_string(expires_ms),
                              millis_param(status_change)};
  QX_CO_CHECK(co_await run(c, "Session",
                           fmt::format("INSERT INTO sessions (access_token_id, refresh_token_id, user_id, created_on, "
                                       "expires_on, status_change_on, status) VALUES ($1, $2, $3, {}, {}, {}, 'a')",
                                       fmt::format(at_millis, "$4"), fmt::format(at_millis, "$5"),
                                       fmt::format(at_millis, "$6")),
                           std::move(params)));
  common::log_target("qz_authz::token")
      .info("qz_authz.token: seeded aiagent session for provisioned bearer access_token_id={}", token);
  co_return Result<void>{};
}

} // namespace

std::string AuthzBootstrapError::message() const {
  switch (kind) {
  case Kind::TransactionBegin: return "Could not start the authz bootstrap transaction: " + text + ".";
  case Kind::TransactionCommit: return "Could not commit the authz bootstrap transaction: " + text + ".";
  case Kind::NotRepresentable:
    return fmt::format("Cannot start in 'simple' security mode: the current RBAC configuration is not representable on "
                       "the Simple surface. Revert the offending configuration or start in 'rbac' security mode. "
                       "Offending rows ({}):\n{}",
                       count, text);
  }
  return text;
}

std::string AuthzBootstrapError::debug() const {
  switch (kind) {
  case Kind::TransactionBegin: return fmt::format("TransactionBegin({:?})", text);
  case Kind::TransactionCommit: return fmt::format("TransactionCommit({:?})", text);
  case Kind::NotRepresentable: return fmt::format("NotRepresentable {{ count: {}, reasons: {:?} }}", count, text);
  }
  return text;
}

asio::awaitable<Result<void>> authz_bootstrap(database::ServingPool& pool, RbacRegistry& registry,
                                              const BootstrapSettings& settings, security::HashingPool& hashing) {
  if (auto r = register_ai_kind(registry); !r)
    co_return fail(std::move(r).error());

  auto tx = co_await database::begin_write(pool);
  if (!tx)
    co_return fail(AuthzBootstrapError{AuthzBootstrapError::Kind::TransactionBegin, tx.error().text, 0});
  {
    auto& c = tx->connection();
    if (auto r = co_await ensure_sys_admin_extension_grants(c, registry); !r)
      co_return r;
    if (auto r = co_await ensure_agent_identity(c, settings, hashing); !r)
      co_return r;
    if (auto r = co_await seed_agent_session(c, settings); !r)
      co_return r;
  }
  if (auto r = co_await tx->commit(); !r)
    co_return fail(AuthzBootstrapError{AuthzBootstrapError::Kind::TransactionCommit, r.error().text, 0});

  if (settings.security_mode == SecurityMode::Rbac) {
    common::log_target("qz_authz::bootstrap").info("Security mode 'rbac': RBAC management endpoints enabled");
    co_return Result<void>{};
  }
  auto read = co_await database::begin_read(pool);
  if (!read)
    co_return fail(
        database::DbError::with_driver(database::DbError::Variant::CannotGetDomainConnection, std::move(read).error()));
  QX_CO_TRY(auto reasons, co_await simple_mode_reasons(read->connection(), registry));
  if (reasons.empty()) {
    common::log_target("qz_authz::bootstrap").info("Security mode 'simple': RBAC configuration is representable");
    co_return Result<void>{};
  }
  std::string text;
  for (const auto& reason : reasons) {
    if (!text.empty())
      text += "\n";
    text += "  - " + reason;
  }
  common::log_target("qz_authz::bootstrap")
      .error("Cannot start in 'simple' security mode; RBAC configuration is not representable:\n{}", text);
  co_return fail(AuthzBootstrapError{AuthzBootstrapError::Kind::NotRepresentable, std::move(text), reasons.size()});
}

} // namespace qx::authz
