// The raw items of the caller's language-model sessions.
#include "handlers/agent_store/families.hpp"

namespace qz::aiagent::routes {

void session_routes(RouteGroup& routes, const AgentStoreServices& s) {
  routes.get("/ai-agent/store/sessions/{session_id}/items",
             {"get_session_items_6", store_tag, "Get a session's raw LLM items (in order)"}, s.session_item_get,
             list<SessionParam>);
  routes.post("/ai-agent/store/sessions/{session_id}/items",
              {"add_session_items_7", store_tag, "Append raw LLM items to a session"}, s.session_item_add,
              create<SessionParam, SessionAddItems>);
  routes.del("/ai-agent/store/sessions/{session_id}/items",
             {"clear_session_items_8", store_tag, "Clear a session's raw LLM items"}, s.session_item_clear,
             remove<SessionParam>);
  // The pop answers what it removed, as a read does.
  routes.del("/ai-agent/store/sessions/{session_id}/items/last",
             {"pop_session_item_9", store_tag, "Pop a session's most recent item (JSON null if empty)"},
             s.session_item_pop, take<SessionParam>);
}

} // namespace qz::aiagent::routes
