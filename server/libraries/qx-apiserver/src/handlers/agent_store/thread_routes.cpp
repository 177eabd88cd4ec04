// Conversation threads and their messages.
#include "handlers/agent_store/families.hpp"

namespace qz::aiagent::routes {

void thread_routes(RouteGroup& routes, const AgentStoreServices& s) {
  routes.get("/ai-agent/store/threads",
             {"list_threads_0", store_tag, "List the caller's conversation threads (newest first)"}, s.thread_list,
             list<>);
  routes.get("/ai-agent/store/threads/{thread_id}", {"read_thread_1", store_tag, "Fetch a conversation thread"},
             s.thread_read, read<ThreadParam>);
  routes.post("/ai-agent/store/threads/{thread_id}",
              {"upsert_thread_2", store_tag, "Create or replace a conversation thread"}, s.thread_upsert,
              update<ThreadParam, ThreadUpsert>);
  routes.del("/ai-agent/store/threads/{thread_id}",
             {"delete_thread_3", store_tag, "Delete a conversation thread and its messages"}, s.thread_delete,
             remove<ThreadParam>);
  routes.get("/ai-agent/store/threads/{thread_id}/messages",
             {"list_messages_4", store_tag, "List a thread's messages (oldest first)"}, s.message_list,
             list<MessagesParam>);
  routes.post("/ai-agent/store/threads/{thread_id}/messages",
              {"insert_message_5", store_tag, "Append a message to a thread"}, s.message_insert,
              create<MessagesParam, MessageInsert>);
}

} // namespace qz::aiagent::routes
