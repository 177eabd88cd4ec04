/*
 * Lists the messages of a thread and inserts new ones, keeping the thread's own row in step. An
 * insert takes the thread's turn, stores the message and, only if it was new, rewrites the thread
 * row with the count, time and title from update_thread_payload. Both lists and inserts use the
 * user id of the request context as owner.
 */
#include "qz/aiagent/services/message_services.hpp"

#include <cstdint>
#include <limits>

#include "qz/aiagent/json_rules.hpp"

#include "qx/tower/service_envelope.hpp"
#include "qz/aiagent/lists.hpp"
#include "qz/aiagent/services/store_list.hpp"

namespace qz::aiagent {

namespace {

namespace asio = boost::asio;

// The stored count plus one when it is an integer that still fits after the step; 1 otherwise.
std::int64_t next_message_count(const boost::json::value* stored) {
  // A stored 41 gives 42. An absent member, a string or 9223372036854775807 gives 1, so the step
  // cannot overflow.
  if (stored != nullptr && stored->is_int64() && stored->as_int64() < std::numeric_limits<std::int64_t>::max())
    return stored->as_int64() + 1;
  if (stored != nullptr && stored->is_uint64() && stored->as_uint64() < std::numeric_limits<std::int64_t>::max())
    return static_cast<std::int64_t>(stored->as_uint64()) + 1;
  return 1;
}

// The owner is matched along with the thread id, so asking for another user's thread id does not
// return that user's messages.
std::vector<qx::objects::ListCondition> message_owner(const MessageListService::Ctx& ctx) {
  using Op = qx::objects::ListCondition::Op;
  return {qx::objects::ListCondition::compare("owner", Op::Eq,
                                              qx::objects::SqlValue(ctx.request.context.user_id.to_text())),
          qx::objects::ListCondition::compare("thread_id", Op::Eq,
                                              qx::objects::SqlValue(ctx.request.params.thread_id.str()))};
}

const StoreList<MessageDao, MessageListService::Ctx> message_list{
    AgentList::Message, message_cursor_text<MessageRead>,
    [](const MessageRead& row) -> std::string { return row.message_id.str(); }, message_owner};

asio::awaitable<Result<qx::objects::ListResponse<MessageRead>>> list_messages(MessageListService::Ctx& ctx) {
  return list_store_rows(ctx, message_list);
}

asio::awaitable<Result<std::monostate>> insert_message(MessageInsertService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  const UserId& owner = ctx.request.context.user_id;
  const ThreadId& thread = ctx.request.params.thread_id;
  const MessageInsert& body = ctx.request.body;

  // Must precede both the insert and the read of the thread row: two inserts that each read a
  // count of 4 would both write 5.
  QX_CO_CHECK(co_await take_thread_turn(*ctx.connection, owner, thread));

  const AtTime ts = body.ts;
  const MessageDao message{body.id, owner, thread, ts, text_of<Payload>(compact_json(body.payload))};
  QX_CO_TRY(const bool inserted, co_await message_row_insert(*ctx.connection, message));
  // Leaving before the thread update keeps a message that is sent twice from being counted twice.
  if (!inserted)
    co_return std::monostate{}; // a message of that id is stored already

  // The row may be absent; the upsert below then creates the thread with its first message.
  QX_CO_TRY(auto row, co_await thread_row_by_key(*ctx.connection, owner, thread, true));
  ThreadAfterMessage next = update_thread_payload(row, thread, ts, body.title);
  const ThreadDao updated{owner, thread, next.last_updated, text_of<Payload>(std::move(next.payload))};
  QX_CO_CHECK(co_await thread_row_upsert(*ctx.connection, updated));
  co_return std::monostate{};
}

} // namespace

// Computes the thread's next payload and time without I/O. With count 4 and last update 2000
// stored, a message stamped 1500 gives count 5 and keeps 2000.
ThreadAfterMessage update_thread_payload(const std::optional<ThreadDao>& row, const ThreadId& thread,
                                         const AtTime& message_ts, const std::optional<std::string>& title) {
  boost::json::object document;
  if (row) {
    boost::system::error_code ec;
    boost::json::value stored = parse_stored(row->payload.view(), ec);
    // A payload that does not parse or is not an object is replaced by a new document instead of
    // failing the insert, so its count starts again at 1.
    if (!ec && stored.is_object())
      document = std::move(stored.as_object());
  }
  document["id"] = thread.str();
  document["messageCount"] = next_message_count(document.if_contains("messageCount"));
  // Takes the later of the two times, so a message that arrives late does not move the thread
  // back.
  const AtTime last_updated = row && row->last_updated > message_ts ? row->last_updated : message_ts;
  document["lastUpdated"] = last_updated.millis();
  if (title) {
    const boost::json::value* current = document.if_contains("title");
    // A title is filled in only where none is usable; a non-empty stored title is not overwritten
    // by later messages.
    if (current == nullptr || !current->is_string() || current->as_string().empty())
      document["title"] = *title;
  }
  return {last_updated, compact_json(document)};
}

MessageListService message_list_service(const AgentStoreResources& r) {
  return MessageListService(r.store, r.rbac, list_messages);
}
MessageInsertService message_insert_service(const AgentStoreResources& r) {
  return MessageInsertService(r.store, r.rbac, insert_message);
}

} // namespace qz::aiagent

QX_SERVICE_ENVELOPE(qz::aiagent::MessageListService);
QX_SERVICE_ENVELOPE(qz::aiagent::MessageInsertService);
