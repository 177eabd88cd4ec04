#include "qx/apiserver/agent_store_routes.hpp"

#include "handlers/agent_store/families.hpp"
#include "qx/objects/dxo/query.hpp"
#include "qx/objects/lists/agent_store_query.hpp"

namespace qz::aiagent {

namespace routes {

std::expected<qx::objects::ListParams, qx::apiserver::Response>
list_query_extract(const qx::apiserver::Request& request) {
  auto params = qx::objects::agent_store_list_params(qx::objects::dxo::parse_query_string(request.query()));
  if (!params)
    return std::unexpected(qx::apiserver::rejection(
        400, "Failed to deserialize query string: " + params.error().message(), "FailedToDeserializeQueryString"));
  return std::move(*params);
}

} // namespace routes

void agent_store_routes(qx::apiserver::RouteGroups& groups, const AgentStoreServices& services) {
  qx::apiserver::Router store;
  routes::RouteGroup table(store, groups.described, false);
  routes::thread_routes(table, services);
  routes::session_routes(table, services);
  routes::event_routes(table, services);
  routes::history_routes(table, services);
  routes::connection_routes(table, services);
  routes::registry_routes(table, services);
  // A caller learns which methods a store path serves only once its bearer token is accepted.
  store.refuse_other_methods_behind_layers();
  groups.main.merge(std::move(store));
  routes::complete_descriptions(groups.described);
}

} // namespace qz::aiagent
