#include <algorithm>
#include <limits>

#include "qx/authz/bootstrap.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "startup.hpp"

namespace qx::server {

namespace {
// A configured cost beyond 32 bits stays out of range, so the hasher refuses it instead of taking
// a wrapped value.
std::uint32_t cost_of(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}
} // namespace

boost::asio::awaitable<Result<std::shared_ptr<const authz::RbacRegistry>>>
enable_authz_extensions(database::ServingPool& pool, const storage::Config& config, security::HashingPool& hashing) {
  objects::AccessTokenId token_id = authz::default_aiagent_access_token_id;
  if (config.aiagent_access_token_id) {
    QX_CO_TRY(auto configured, objects::AccessTokenId::parse(*config.aiagent_access_token_id));
    token_id = configured;
  }
  authz::BootstrapSettings settings{
      token_id,
      security::PasswordHashingConfig{config.password.algorithm, cost_of(config.password.version),
                                      cost_of(config.password.memory_cost_mib), cost_of(config.password.time_cost),
                                      cost_of(config.password.parallelism_cost), cost_of(config.password.kdf_len)},
      config.security_mode == objects::SecurityMode::Rbac ? authz::SecurityMode::Rbac : authz::SecurityMode::Simple};
  // The built-in kinds, then the agent store's: the bootstrap adds "ai" with its extension grant,
  // writes what is missing in one transaction, commits, and then judges the security mode.
  authz::RbacRegistry registry = authz::RbacRegistry::with_core_kinds();
  QX_CO_CHECK(co_await authz::authz_bootstrap(pool, registry, settings, hashing));
  co_return std::make_shared<const authz::RbacRegistry>(std::move(registry));
}

} // namespace qx::server
