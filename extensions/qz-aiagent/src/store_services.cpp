/*
 * Picks the database pools for the agent store services by name and builds the hydrated connection
 * service from their parts.
 */
#include "qz/aiagent/store_services.hpp"
#include "qz/aiagent/error_codes.hpp"

#include <fmt/format.h>

namespace qz::aiagent {

namespace {

QxError missing_pool(std::string_view which) {
  return QxError::from_located_error(qx::InlineError::at(
      qx::ApiError::InternalError, fmt::format("service {} pool not configured", which), codes::store_pool_missing));
}

} // namespace

HydratedConnectionService AgentStoreServices::hydrated_connection() const {
  // The bridge is passed on only while a catalog is set; otherwise the service gets a null one.
  return HydratedConnectionService(hydrated_target, hydrated_collection, catalog ? bridge : nullptr);
}

Result<AgentStoreServices> agent_store_services_build(const AgentStorePools& pools,
                                                      std::shared_ptr<qx::authz::SqlRbacSource> rbac,
                                                      qx::bridge::BridgeProviderHandle bridge) {
  // The error names the role, not the key: without "aiagent" the text is "service domain pool not
  // configured". Both lookups come before rbac and bridge are moved from.
  const auto store = pools.find(std::string_view("aiagent"));
  if (store == pools.end())
    return std::unexpected(missing_pool("domain"));
  const auto catalog = pools.find(std::string_view("apiserver"));
  if (catalog == pools.end())
    return std::unexpected(missing_pool("read_connection"));
  return AgentStoreServices(AgentStoreResources{store->second, std::move(rbac)}, catalog->second, std::move(bridge));
}

} // namespace qz::aiagent
