#pragma once
// Every agent-store service, built once at start-up from the store's resources and shared by the
// store's routes. Each route copies its service; copies share the service's composition.

#include "qz/aiagent/services/frame.hpp"
#include "qz/aiagent/services/message_services.hpp"
#include "qz/aiagent/services/session_item_services.hpp"
#include "qz/aiagent/services/subagent_services.hpp"
#include "qz/aiagent/services/thread_services.hpp"
#include "qz/aiagent/services/transcript_services.hpp"

namespace qz::aiagent {

// A service is one member, built from `resources` where it is declared.
struct AgentStoreServices {
  explicit AgentStoreServices(AgentStoreResources store) : resources(std::move(store)) {}

  AgentStoreResources resources;

  ThreadListService thread_list = thread_list_service(resources);
  ThreadReadService thread_read = thread_read_service(resources);
  ThreadUpsertService thread_upsert = thread_upsert_service(resources);
  ThreadDeleteService thread_delete = thread_delete_service(resources);
  MessageListService message_list = message_list_service(resources);
  MessageInsertService message_insert = message_insert_service(resources);
  SessionItemGetService session_item_get = session_item_get_service(resources);
  SessionItemAddService session_item_add = session_item_add_service(resources);
  SessionItemPopService session_item_pop = session_item_pop_service(resources);
  SessionItemClearService session_item_clear = session_item_clear_service(resources);
  SkillTranscriptSubmitService transcript_submit = skill_transcript_submit_service(resources);
  SkillTranscriptReadService transcript_read = skill_transcript_read_service(resources);
  SubagentHistoryUpsertService subagent_upsert = subagent_history_upsert_service(resources);
  SubagentHistoryReadService subagent_read = subagent_history_read_service(resources);
  SubagentHistoryListService subagent_list = subagent_history_list_service(resources);
  SubagentHistoryDeleteService subagent_delete = subagent_history_delete_service(resources);
};

} // namespace qz::aiagent
