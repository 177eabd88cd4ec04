// Skill-session transcripts and sub-agent history.
#include "handlers/agent_store/families.hpp"

namespace qz::aiagent::routes {

void history_routes(RouteGroup& routes, const AgentStoreServices& s) {
  routes.post(
      "/ai-agent/store/skill-transcripts/{session_id}",
      {"submit_transcript_12", store_tag, "Submit a skill-session transcript (write-once; first submission wins)"},
      s.transcript_submit, update<TranscriptParam, TranscriptSubmit>);
  routes.get("/ai-agent/store/skill-transcripts/{session_id}",
             {"read_transcript_13", store_tag, "Fetch a skill-session transcript"}, s.transcript_read,
             read<TranscriptParam>);
  routes.get("/ai-agent/store/subagent-history",
             {"list_subagent_by_parent_14", store_tag,
              "List sub-agent history rows (filter on parent_run_id; page by updated_at)"},
             s.subagent_list, list<>);
  routes.post("/ai-agent/store/subagent-history/{session_id}",
              {"upsert_subagent_15", store_tag, "Upsert a sub-agent history row"}, s.subagent_upsert,
              update<SubagentParam, SubagentUpsert>);
  routes.get("/ai-agent/store/subagent-history/{session_id}",
             {"read_subagent_16", store_tag, "Fetch a sub-agent history row"}, s.subagent_read, read<SubagentParam>);
  routes.del("/ai-agent/store/subagent-history/{session_id}",
             {"delete_subagent_17", store_tag, "Delete a sub-agent history row"}, s.subagent_delete,
             remove<SubagentParam>);
}

} // namespace qz::aiagent::routes
