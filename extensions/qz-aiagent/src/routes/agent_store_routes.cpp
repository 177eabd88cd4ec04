/*
 * Registers the agent store's routes, family by family, in one table and then completes their API
 * descriptions.
 */
#include "qz/aiagent/routes.hpp"

#include "routes/families.hpp"

namespace qz::aiagent {

void agent_store_routes(qx::apiserver::RouteGroups& groups, const AgentStoreServices& services) {
  qx::apiserver::handlers::RouteTable table(groups);
  routes::thread_routes(table.main, services);
  routes::session_routes(table.main, services);
  routes::event_routes(table.main, services);
  routes::history_routes(table.main, services);
  routes::connection_routes(table.main, services);
  routes::registry_routes(table.main, services);
  // Stays last, since it edits only operations already present in described.
  routes::complete_descriptions(groups.described);
}

} // namespace qz::aiagent
