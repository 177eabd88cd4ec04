#pragma once
// The agent store's routes, one file per family of records. Every route is declared once: method,
// path, operation id with its tag and summary, the service and the handler's pipeline.

#include "qx/apiserver/route_binder.hpp"
#include "qz/aiagent/store_services.hpp"

namespace qz::aiagent::routes {

namespace handlers = qx::apiserver::handlers;
using handlers::RouteGroup;

// The tag of every agent-store operation in the API description.
inline constexpr std::string_view store_tag = "AI Agent Store";

void thread_routes(RouteGroup& routes, const AgentStoreServices& s);
void session_routes(RouteGroup& routes, const AgentStoreServices& s);
void history_routes(RouteGroup& routes, const AgentStoreServices& s);

} // namespace qz::aiagent::routes
