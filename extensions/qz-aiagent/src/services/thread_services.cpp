#include "qz/aiagent/services/thread_services.hpp"

#include <array>

#include "qz/aiagent/json_rules.hpp"

#include "qx/database/access.hpp"
#include "qx/tower/service_envelope.hpp"
#include "qz/aiagent/lists.hpp"
#include "qz/aiagent/rows.hpp"
#include "qz/aiagent/services/store_list.hpp"

namespace qz::aiagent {

namespace {

namespace asio = boost::asio;
using qx::database::PgConnection;
using qx::database::PgParam;

constexpr std::string_view thread_dao = "Thread Dao";
constexpr std::array<std::string_view, 4> thread_read_columns = {"owner", "thread_id", "last_updated", "payload"};

std::string owner_text(const UserId& owner) { return owner.to_text(); }

std::vector<qx::objects::ListCondition> thread_owner(const ThreadListService::Ctx& ctx) {
  return {qx::objects::ListCondition::compare("owner", qx::objects::ListCondition::Op::Eq,
                                              qx::objects::SqlValue(owner_text(ctx.request.context.user_id)))};
}

const StoreList<ThreadDao, ThreadListService::Ctx> thread_list{
    AgentList::Thread,
    thread_dao,
    thread_read_columns,
    thread_cursor_text<ThreadRead>,
    [](const ThreadRead& row) -> std::string { return row.thread_id.str(); },
    thread_owner};

asio::awaitable<Result<qx::objects::ListResponse<ThreadRead>>> list_threads(ThreadListService::Ctx& ctx) {
  return list_store_rows(ctx, thread_list);
}

asio::awaitable<Result<PayloadRead>> read_thread(ThreadReadService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  QX_CO_TRY(auto conn, co_await store_connection(ctx));
  QX_CO_TRY(auto row,
            co_await thread_row_by_key(*conn, ctx.request.context.user_id, ctx.request.params.thread_id, false));
  if (!row)
    co_return std::unexpected(not_found("thread"));
  co_return payload_read(row->payload.view());
}

asio::awaitable<Result<std::monostate>> upsert_thread(ThreadUpsertService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  QX_CO_TRY(auto conn, co_await store_connection(ctx));
  const ThreadUpsert& body = ctx.request.body;
  const ThreadDao row{ctx.request.context.user_id, ctx.request.params.thread_id, body.last_updated,
                      text_of<Payload>(compact_json(body.payload))};
  QX_CO_CHECK(co_await thread_row_upsert(*conn, row));
  co_return std::monostate{};
}

// The messages first, so that either both go or neither does.
asio::awaitable<Result<std::monostate>> delete_thread(ThreadDeleteService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  QX_CO_TRY(auto conn, co_await store_connection(ctx));
  const std::vector<PgParam> key{owner_text(ctx.request.context.user_id), ctx.request.params.thread_id.str()};
  QX_CO_CHECK(co_await store_run(*conn, "Message Dao", thread_messages_delete(key)));
  QX_CO_CHECK(co_await store_run(*conn, thread_dao, thread_delete(key)));
  co_return std::monostate{};
}

} // namespace

asio::awaitable<Result<std::optional<ThreadDao>>> thread_row_by_key(PgConnection& conn, const UserId& owner,
                                                                    const ThreadId& thread, bool lock) {
  const std::vector<PgParam> key{owner_text(owner), thread.str()};
  const TextStatement statement = newest_thread_row(key, lock);
  co_return co_await fetch_optional_dao<ThreadDao>(conn, thread_dao, statement.text, statement.params);
}

asio::awaitable<Result<void>> thread_row_upsert(PgConnection& conn, const ThreadDao& row) {
  const std::vector<PgParam> values{owner_text(row.owner), row.thread_id.str(),
                                    std::to_string(row.last_updated.value().time_since_epoch().count()),
                                    row.payload.str()};
  QX_CO_CHECK(co_await store_run(conn, thread_dao, thread_upsert(values)));
  co_return Result<void>{};
}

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
