#pragma once
// The messages of the caller's threads: the insert, which also brings the thread row up to date
// (created when missing; its document's "id", "messageCount", "lastUpdated" and "title"), and the
// list of one thread's messages.

#include <optional>
#include <string>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qx/objects/clock.hpp"
#include "qx/queries/lists/params.hpp"
#include "qz/aiagent/services/frame.hpp"
#include "qz/aiagent/services/thread_services.hpp"
#include "qz/aiagent/views.hpp"

namespace qz::aiagent {

struct MessagesParam {
  ThreadId thread_id;
};
QX_RECORD(MessagesParam, (thread_id))

struct MessageInsert {
  MessageId id;
  // When absent, the record clock's next time.
  AtTime ts{qx::objects::unique_utc_now()};
  boost::json::value payload;
  std::optional<std::string> title;
};
QX_RECORD(MessageInsert, (id, ts, payload, title))
QX_RECORD_DEFAULTS(MessageInsert, "ts")

using MessageListService =
    AgentReadService<records::ListRequest<MessagesParam>, qx::objects::ListResponse<MessageRead>>;
using MessageInsertService = AgentWriteService<records::CreateRequest<MessagesParam, MessageInsert>, std::monostate>;

MessageListService message_list_service(const AgentStoreResources& resources);
MessageInsertService message_insert_service(const AgentStoreResources& resources);

// The thread's new document and time after one more message: the stored document when it is a JSON
// object (else a fresh one) with "id", "messageCount", "lastUpdated" and perhaps "title" set, and
// the later of the stored time and the message's.
struct ThreadAfterMessage {
  AtTime last_updated;
  std::string payload; // compact JSON
};
ThreadAfterMessage update_thread_payload(const std::optional<ThreadDao>& row, const ThreadId& thread,
                                         const AtTime& message_ts, const std::optional<std::string>& title);

} // namespace qz::aiagent
