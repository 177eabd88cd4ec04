/*
 * Serves one user's threads: list, read, store and delete. Each factory pairs the shared store and
 * rbac handles with a handler from the anonymous namespace. Read, upsert and delete pass
 * require_manage_ai before they touch the connection, and take the owner from the request context
 * and the thread id from the params. The list is described by a constant and run by
 * list_store_rows, with thread_owner adding the caller as a condition.
 */
#include "qz/aiagent/services/thread_services.hpp"

#include <array>

#include "qz/aiagent/json_rules.hpp"

#include "qx/tower/service_envelope.hpp"
#include "qz/aiagent/lists.hpp"
#include "qz/aiagent/services/store_list.hpp"

namespace qz::aiagent {

namespace {

namespace asio = boost::asio;

std::string owner_text(const UserId& owner) { return owner.to_text(); }

// Equality on the owner column, compared with the text form of the user id, keeps the threads of
// other users out of the list.
std::vector<qx::objects::ListCondition> thread_owner(const ThreadListService::Ctx& ctx) {
  return {qx::objects::ListCondition::compare("owner", qx::objects::ListCondition::Op::Eq,
                                              qx::objects::SqlValue(owner_text(ctx.request.context.user_id)))};
}

// Static storage lets this description outlive the awaitable returned by list_threads, which is no
// coroutine and so has no frame to keep it in.
const StoreList<ThreadDao, ThreadListService::Ctx> thread_list{
    AgentList::Thread, thread_cursor_text<ThreadRead>,
    [](const ThreadRead& row) -> std::string { return row.thread_id.str(); }, thread_owner};

asio::awaitable<Result<qx::objects::ListResponse<ThreadRead>>> list_threads(ThreadListService::Ctx& ctx) {
  return list_store_rows(ctx, thread_list);
}

asio::awaitable<Result<PayloadRead>> read_thread(ThreadReadService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  QX_CO_TRY(auto row, co_await thread_row_by_key(*ctx.connection, ctx.request.context.user_id,
                                                 ctx.request.params.thread_id, false));
  // No row for this owner and thread id ends as not found; a query error has already returned
  // above.
  if (!row)
    co_return std::unexpected(not_found("thread"));
  co_return payload_read(row->payload.view());
}

asio::awaitable<Result<std::monostate>> upsert_thread(ThreadUpsertService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  const ThreadUpsert& body = ctx.request.body;
  // Given by position, so the order must follow ThreadDao. The payload is stored as compact JSON
  // text, not as a parsed value.
  const ThreadDao row{ctx.request.context.user_id, ctx.request.params.thread_id, body.last_updated,
                      text_of<Payload>(compact_json(body.payload))};
  QX_CO_CHECK(co_await thread_row_upsert(*ctx.connection, row));
  co_return std::monostate{};
}

asio::awaitable<Result<std::monostate>> delete_thread(ThreadDeleteService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  // The messages of the thread go with it through this one call, so no separate step is needed for
  // them.
  QX_CO_CHECK(
      co_await thread_delete_with_messages(*ctx.connection, ctx.request.context.user_id, ctx.request.params.thread_id));
  co_return std::monostate{};
}

} // namespace

ThreadListService thread_list_service(const AgentStoreResources& r) {
  return ThreadListService(r.store, r.rbac, list_threads);
}
ThreadReadService thread_read_service(const AgentStoreResources& r) {
  return ThreadReadService(r.store, r.rbac, read_thread);
}
ThreadUpsertService thread_upsert_service(const AgentStoreResources& r) {
  return ThreadUpsertService(r.store, r.rbac, upsert_thread);
}
ThreadDeleteService thread_delete_service(const AgentStoreResources& r) {
  return ThreadDeleteService(r.store, r.rbac, delete_thread);
}

} // namespace qz::aiagent

QX_SERVICE_ENVELOPE(qz::aiagent::ThreadListService);
QX_SERVICE_ENVELOPE(qz::aiagent::ThreadReadService);
QX_SERVICE_ENVELOPE(qz::aiagent::ThreadUpsertService);
QX_SERVICE_ENVELOPE(qz::aiagent::ThreadDeleteService);
