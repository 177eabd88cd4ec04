/*
 * Seeds the rows the process relies on, then decides whether it may start in the configured
 * security mode. The agent store kind is registered first, because the grants given to the
 * sys_admin role are taken from the registry's extension grants. Three steps then share one write
 * transaction: those grants, the agent's role, user and membership, and the agent's session. Each
 * step looks before it writes, so a later start adds only what is absent. In simple mode the
 * committed catalog is read back and judged, and the start fails when it cannot be represented.
 */
#include "qx/authz/bootstrap.hpp"

#include <spdlog/spdlog.h>

#include "qx/authz/rbac/simple_mode.hpp"
#include "qx/common/logging.hpp"
#include "qx/common/random_text.hpp"
#include "qx/objects/clock.hpp"
#include "qx/queries/daos/grants.hpp"
#include "qx/security/password.hpp"

namespace qx::authz {
namespace {

using namespace std::string_literals;

using PgConnection = queries::GrantConnection;

// 2100-01-01T00:00:00Z in seconds since the epoch.
constexpr std::int64_t year_2100_s = 4102444800;

std::string text_of(std::string_view s) { return std::string(s); }

// The (entity type, permission) pairs of a role's rows, whatever their entity.
asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>>> role_pairs(PgConnection& c,
                                                                                     const RoleId& role) {
  // The pairs carry no entity, so a caller looking for a pair also finds it when the role holds it
  // on a single entity.
  co_return co_await queries::read_role_grant_pairs(c, role);
}

// A grant on every entity, stored with the any-entity id.
asio::awaitable<Result<void>> insert_grant(PgConnection& c, const RoleId& role, std::string_view type,
                                           std::string_view permission, objects::UtcDateTime at) {
  // Each call makes a new permission id, so callers check for the pair first. The permission text
  // goes before the entity type here, the reverse of this function's own parameters; both are
  // strings, so swapping them would still compile.
  co_return co_await queries::write_fixed_grant(c, PermissionId::new_id(), role, text_of(permission), text_of(type),
                                                text_of(any_entity_id_text), system_user_id, objects::epoch_millis(at));
}

asio::awaitable<Result<void>> ensure_sys_admin_extension_grants(PgConnection& c, const RbacRegistry& registry) {
  // With no extension grants, not even the role's rows are read.
  if (registry.extension_grants().empty())
    co_return Result<void>{};
  const auto at = objects::unique_utc_now();
  QX_CO_TRY(auto present, co_await role_pairs(c, sys_admin_role_id));
  for (const auto& pair : registry.extension_grants()) {
    // Type and permission must both match; a row already there is left as it is.
    if (std::find(present.begin(), present.end(), pair) != present.end())
      continue;
    auto r = co_await insert_grant(c, sys_admin_role_id, pair.first, pair.second, at);
    if (!r)
      co_return r;
  }
  co_return Result<void>{};
}

// Builds the identity in order of reference: the role, its grants, the user, then the membership
// that joins the two. Each part is checked separately, so a partly present identity is completed,
// not rewritten. The caller commits only if all of it succeeds.
asio::awaitable<Result<void>> ensure_agent_identity(PgConnection& c, const BootstrapSettings& settings,
                                                    security::HashingPool& hashing) {
  const auto at = objects::unique_utc_now();
  // Stamps the password alone; the role, grants, user and membership share `at`.
  const auto password_at = objects::unique_utc_now();
  const std::int64_t at_ms = objects::epoch_millis(at);

  QX_CO_TRY(auto role, co_await queries::has_role(c, aiagent_role_id));
  if (!role) {
    QX_CO_CHECK(co_await queries::write_fixed_system_role(c, aiagent_role_id, "ai_agent"s, "AI agent service identity"s,
                                                          at_ms, system_user_id));
  }

  // insert_grant stores these with the any-entity id, so manage_project covers every project, not
  // one.
  const std::pair<std::string_view, std::string_view> grants[] = {
      {"ai", "manage_ai"}, {"project", "manage_project"}, {"system", "create_projects"}};
  for (const auto& [type, permission] : grants) {
    // Read again on each pass, so rows inserted by earlier passes are seen too.
    QX_CO_TRY(auto present, co_await role_pairs(c, aiagent_role_id));
    std::pair<std::string, std::string> wanted{std::string(type), std::string(permission)};
    if (std::find(present.begin(), present.end(), wanted) != present.end())
      continue;
    auto r = co_await insert_grant(c, aiagent_role_id, type, permission, at);
    if (!r)
      co_return r;
  }

  QX_CO_TRY(auto user, co_await queries::has_user(c, aiagent_user_id));
  // The hash is computed only for a user about to be created; an existing user keeps the password
  // it has.
  if (!user) {
    // A password nobody knows: the agent authenticates with its provisioned token only.
    QX_CO_TRY(auto hash, co_await security::hash_password_on(hashing, settings.password,
                                                             security::PasswordCopy(common::random_alphanumeric_32())));
    QX_CO_CHECK(co_await queries::write_system_user(c, aiagent_user_id, "aiagent"s, "AI Agent"s, at_ms, system_user_id,
                                                    hash, objects::epoch_millis(password_at)));
  }

  // Checked even when role and user both existed, so a membership removed since is restored.
  QX_CO_TRY(auto member, co_await queries::has_user_role(c, aiagent_user_id, aiagent_role_id));
  if (!member) {
    QX_CO_CHECK(co_await queries::write_fixed_user_role(c, objects::UserRoleId::new_id(), aiagent_user_id,
                                                        aiagent_role_id, at_ms, system_user_id));
  }
  co_return Result<void>{};
}

// The session is looked up by the configured access-token id. Configuring another id adds a second
// session and leaves the earlier one untouched.
asio::awaitable<Result<void>> seed_agent_session(PgConnection& c, const BootstrapSettings& settings) {
  const std::string token = settings.aiagent_access_token_id.to_text();
  QX_CO_TRY(auto found, co_await queries::has_session(c, settings.aiagent_access_token_id));
  // An existing session is not rewritten, so its expiry stays as first stored.
  if (found)
    co_return Result<void>{};
  const auto now = objects::unique_utc_now();
  const std::int64_t now_ms = objects::epoch_millis(now);
  // Adds the whole seconds left until 2100 to the current milliseconds. With now_ms =
  // 1,750,000,000,500 the difference is 2,352,444,800 s and the result 4,102,444,800,500, keeping
  // the 500 ms. From 2100 on the difference is clamped to 0, so the expiry equals now, not a time
  // before it.
  const std::int64_t expires_ms = now_ms + std::max<std::int64_t>(0, year_2100_s - now_ms / 1000) * 1000;
  const auto status_change = objects::unique_utc_now();
  QX_CO_CHECK(co_await queries::write_active_session(c, settings.aiagent_access_token_id,
                                                     objects::RefreshTokenId::new_id(), aiagent_user_id, now_ms,
                                                     expires_ms, objects::epoch_millis(status_change)));
  common::log_target("qz_authz::token")
      .info("qz_authz.token: seeded aiagent session for provisioned bearer access_token_id={}", token);
  co_return Result<void>{};
}

} // namespace

// What `text` holds depends on the kind: the database error for the two transaction kinds, the
// joined reason lines for NotRepresentable, which alone uses `count`.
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
  // The {:?} form quotes and escapes the text, so reasons on several lines stay on one; doubled
  // braces print as single ones.
  case Kind::NotRepresentable: return fmt::format("NotRepresentable {{ count: {}, reasons: {:?} }}", count, text);
  }
  return text;
}

asio::awaitable<Result<void>> authz_bootstrap(database::ServingPool& pool, RbacRegistry& registry,
                                              const BootstrapSettings& settings, security::HashingPool& hashing) {
  // Must come before the seeding: it adds ("ai", "manage_ai") to the extension grants that the
  // first step writes for sys_admin.
  if (auto r = register_ai_kind(registry); !r)
    co_return fail(std::move(r).error());

  auto tx = co_await queries::begin_grant_write(pool);
  if (!tx)
    co_return fail(AuthzBootstrapError{AuthzBootstrapError::Kind::TransactionBegin, tx.error().text, 0});
  {
    // Each failing step returns from here before the commit below is reached.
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

  // Rbac mode can show any configuration, so nothing is judged.
  if (settings.security_mode == SecurityMode::Rbac) {
    common::log_target("qz_authz::bootstrap").info("Security mode 'rbac': RBAC management endpoints enabled");
    co_return Result<void>{};
  }
  // A new read transaction, begun after the commit, so the rows just seeded are judged with the
  // rest.
  QX_CO_TRY(auto read, co_await queries::begin_grant_read(pool));
  QX_CO_TRY(auto reasons, co_await simple_mode_reasons(read.connection(), registry));
  if (reasons.empty()) {
    common::log_target("qz_authz::bootstrap").info("Security mode 'simple': RBAC configuration is representable");
    co_return Result<void>{};
  }
  std::string text;
  for (const auto& reason : reasons) {
    // The separator goes before every reason but the first: "a" and "b" become "  - a\n  - b",
    // with no trailing newline.
    if (!text.empty())
      text += "\n";
    text += "  - " + reason;
  }
  common::log_target("qz_authz::bootstrap")
      .error("Cannot start in 'simple' security mode; RBAC configuration is not representable:\n{}", text);
  // The seeded rows are already committed and stay after this failure; the next start finds them.
  // The text is moved only now because the log line above still needed it.
  co_return fail(AuthzBootstrapError{AuthzBootstrapError::Kind::NotRepresentable, std::move(text), reasons.size()});
}

} // namespace qx::authz
