// Skill events.
#include "handlers/agent_store/families.hpp"

namespace qz::aiagent::routes {

void event_routes(RouteGroup& routes, const AgentStoreServices& s) {
  routes.post("/ai-agent/store/skill-events", {"insert_skill_event_10", store_tag, "Record a skill event"},
              s.skill_event_insert, create<std::monostate, SkillEventInsert>);
  routes.get("/ai-agent/store/skill-events",
             {"list_skill_events_11", store_tag,
              "Query skill events (filter on skill_id / session_id / category / ts; newest first)"},
             s.skill_event_list, list<>);
}

} // namespace qz::aiagent::routes
