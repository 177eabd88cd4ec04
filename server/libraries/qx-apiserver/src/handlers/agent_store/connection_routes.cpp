// Connection metadata, and the connection with its secret values for the agent service.
#include "handlers/agent_store/families.hpp"

namespace qz::aiagent::routes {

void connection_routes(RouteGroup& routes, const AgentStoreServices& s) {
  routes.get("/ai-agent/store/connections", {"list_conn_meta_18", store_tag, "List the caller's connection metadata"},
             s.conn_meta_list, list<>);
  routes.get("/ai-agent/store/connections/{connection_id}",
             {"read_conn_meta_19", store_tag,
              "Fetch connection metadata by its stable connection_id (unambiguous across projects)"},
             s.conn_meta_read, read<ConnIdParam>);
  routes.get("/ai-agent/store/projects/{project}/connections/{conn_name}/hydrated",
             {"fetch_hydrated_conn_20", store_tag,
              "Fetch a source/destination collection's connection WITH secret values. Server-only: restricted to "
              "the AI-agent service identity (no permission grants it, not even an admin). The values back "
              "server-side connector explorers and never reach an LLM-facing surface."},
             s.hydrated_connection(), read<HydratedConnParam>);
  routes.post("/ai-agent/store/connections/{connection_id}",
              {"upsert_conn_meta_21", store_tag,
               "Upsert connection metadata (server-side JSON merge-patch of the supplied fields)"},
              s.conn_meta_upsert, update<ConnIdParam, DocUpsert>);
  routes.post("/ai-agent/store/connections/{connection_id}/enrichment",
              {"upsert_conn_enrichment_22", store_tag,
               "Upsert a connection's full enrichment (entities + classification + index vector) atomically in one "
               "transaction"},
              s.conn_enrichment, update<ConnIdParam, ConnEnrichmentUpsert>);
  routes.post("/ai-agent/store/connections/{connection_id}/checked",
              {"mark_conn_checked_23", store_tag, "Mark a connection drift-checked with no change (stamps checked_on)"},
              s.conn_meta_checked, update<ConnIdParam>);
  routes.post(
      "/ai-agent/store/connections/{connection_id}/refresh",
      {"refresh_conn_24", store_tag, "Clear a connection's classified_on so the next metadata sweep re-examines it"},
      s.conn_meta_refresh, update<ConnIdParam>);
}

} // namespace qz::aiagent::routes
