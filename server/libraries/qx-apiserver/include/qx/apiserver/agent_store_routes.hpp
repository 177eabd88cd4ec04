#pragma once
// The agent store's HTTP routes under "/ai-agent/store", each bound to its service: they join the
// routes that need a bearer token (no project is resolved for them) and the agent API document.

#include "qx/apiserver/api_context.hpp"
#include "qz/aiagent/store_services.hpp"

namespace qz::aiagent {

void agent_store_routes(qx::apiserver::RouteGroups& groups, const AgentStoreServices& services);

} // namespace qz::aiagent
