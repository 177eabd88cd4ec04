/*
 * Serves one user's subagent history rows: store, read, list and delete. Each public factory joins
 * the store and rbac handles of the resources with one handler coroutine, and the handlers share
 * no mutable state. Upsert, read and delete await require_manage_ai first and then work on the
 * request's connection, keyed by the user id of the request context and the session id of the
 * params. The list differs: it hands one constant description of the table to list_store_rows.
 */
#include "qz/aiagent/services/subagent_services.hpp"

#include "qz/aiagent/json_rules.hpp"

#include "qx/tower/service_envelope.hpp"
#include "qz/aiagent/lists.hpp"
#include "qz/aiagent/services/store_list.hpp"

namespace qz::aiagent {

namespace {

namespace asio = boost::asio;

asio::awaitable<Result<std::monostate>> upsert_subagent(SubagentHistoryUpsertService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  // The owner comes from the request context and the session from the params, so the body has no
  // say in which row is written. The values are given by position, so their order has to follow
  // SubagentHistoryDao.
  const SubagentUpsert& body = ctx.request.body;
  const SubagentHistoryDao row{ctx.request.context.user_id,
                               ctx.request.params.session_id,
                               body.thread_id,
                               body.parent_run_id,
                               body.updated_at,
                               text_of<Payload>(compact_json(body.payload))};
  QX_CO_CHECK(co_await subagent_history_row_upsert(*ctx.connection, row));
  co_return std::monostate{};
}

asio::awaitable<Result<PayloadRead>> read_subagent(SubagentHistoryReadService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  QX_CO_TRY(auto row,
            co_await subagent_history_row(*ctx.connection, ctx.request.context.user_id, ctx.request.params.session_id));
  // A failed query has already left through QX_CO_TRY; an empty row means that this user has
  // nothing under the session id, which is reported as not found.
  if (!row)
    co_return std::unexpected(not_found("subagent history"));
  co_return payload_read(row->payload.view());
}

std::vector<qx::objects::ListCondition> subagent_owner(const SubagentHistoryListService::Ctx& ctx) {
  return {qx::objects::ListCondition::compare("owner", qx::objects::ListCondition::Op::Eq,
                                              qx::objects::SqlValue(ctx.request.context.user_id.to_text()))};
}

// Must outlive the awaitable that list_subagent returns, which static storage ensures. The cursor
// text and the lambda both work on the read form of a row, and subagent_owner narrows the query to
// the caller.
const StoreList<SubagentHistoryDao, SubagentHistoryListService::Ctx> subagent_list{
    AgentList::SubagentHistory, subagent_history_cursor_text<SubagentHistoryRead>,
    [](const SubagentHistoryRead& row) -> std::string { return row.session_id.str(); }, subagent_owner};

asio::awaitable<Result<qx::objects::ListResponse<SubagentHistoryRead>>>
list_subagent(SubagentHistoryListService::Ctx& ctx) {
  // Passes the awaitable on without being a coroutine itself, so nothing local to this function
  // may be handed over by reference.
  return list_store_rows(ctx, subagent_list);
}

asio::awaitable<Result<std::monostate>> delete_subagent(SubagentHistoryDeleteService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  QX_CO_CHECK(co_await subagent_history_row_delete(*ctx.connection, ctx.request.context.user_id,
                                                   ctx.request.params.session_id));
  co_return std::monostate{};
}

} // namespace

SubagentHistoryUpsertService subagent_history_upsert_service(const AgentStoreResources& r) {
  return SubagentHistoryUpsertService(r.store, r.rbac, upsert_subagent);
}
SubagentHistoryReadService subagent_history_read_service(const AgentStoreResources& r) {
  return SubagentHistoryReadService(r.store, r.rbac, read_subagent);
}
SubagentHistoryListService subagent_history_list_service(const AgentStoreResources& r) {
  return SubagentHistoryListService(r.store, r.rbac, list_subagent);
}
SubagentHistoryDeleteService subagent_history_delete_service(const AgentStoreResources& r) {
  return SubagentHistoryDeleteService(r.store, r.rbac, delete_subagent);
}

} // namespace qz::aiagent

// These stand outside the namespace, hence the full type names; a new service here gets its own
// line.
QX_SERVICE_ENVELOPE(qz::aiagent::SubagentHistoryUpsertService);
QX_SERVICE_ENVELOPE(qz::aiagent::SubagentHistoryReadService);
QX_SERVICE_ENVELOPE(qz::aiagent::SubagentHistoryListService);
QX_SERVICE_ENVELOPE(qz::aiagent::SubagentHistoryDeleteService);
