#include "qz/aiagent/services/subagent_services.hpp"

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
using qx::database::PgParam;

constexpr std::string_view subagent_history_dao = "Subagent History Dao";
constexpr std::array<std::string_view, 6> subagent_read_columns = {"owner",         "session_id", "thread_id",
                                                                   "parent_run_id", "updated_at", "payload"};

asio::awaitable<Result<std::monostate>> upsert_subagent(SubagentHistoryUpsertService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  QX_CO_TRY(auto conn, co_await store_connection(ctx));
  const SubagentUpsert& body = ctx.request.body;
  const AtTime updated_at = body.updated_at;
  std::optional<std::string> parent;
  if (body.parent_run_id)
    parent = body.parent_run_id->str();
  const std::vector<PgParam> row{ctx.request.context.user_id.to_text(),
                                 ctx.request.params.session_id.str(),
                                 body.thread_id.str(),
                                 parent,
                                 std::to_string(updated_at.value().time_since_epoch().count()),
                                 compact_json(body.payload)};
  QX_CO_CHECK(co_await store_run(*conn, subagent_history_dao, subagent_history_upsert(row)));
  co_return std::monostate{};
}

asio::awaitable<Result<PayloadRead>> read_subagent(SubagentHistoryReadService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  QX_CO_TRY(auto conn, co_await store_connection(ctx));
  const std::vector<PgParam> key{ctx.request.context.user_id.to_text(), ctx.request.params.session_id.str()};
  const TextStatement statement = subagent_history_of(key);
  QX_CO_TRY(auto row, co_await fetch_optional_dao<SubagentHistoryDao>(*conn, subagent_history_dao, statement.text,
                                                                      statement.params));
  if (!row)
    co_return std::unexpected(not_found("subagent history"));
  co_return payload_read(row->payload.view());
}

std::vector<qx::objects::ListCondition> subagent_owner(const SubagentHistoryListService::Ctx& ctx) {
  return {qx::objects::ListCondition::compare("owner", qx::objects::ListCondition::Op::Eq,
                                              qx::objects::SqlValue(ctx.request.context.user_id.to_text()))};
}

const StoreList<SubagentHistoryDao, SubagentHistoryListService::Ctx> subagent_list{
    AgentList::SubagentHistory,
    subagent_history_dao,
    subagent_read_columns,
    subagent_history_cursor_text<SubagentHistoryRead>,
    [](const SubagentHistoryRead& row) -> std::string { return row.session_id.str(); },
    subagent_owner};

asio::awaitable<Result<qx::objects::ListResponse<SubagentHistoryRead>>>
list_subagent(SubagentHistoryListService::Ctx& ctx) {
  return list_store_rows(ctx, subagent_list);
}

asio::awaitable<Result<std::monostate>> delete_subagent(SubagentHistoryDeleteService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  QX_CO_TRY(auto conn, co_await store_connection(ctx));
  const std::vector<PgParam> key{ctx.request.context.user_id.to_text(), ctx.request.params.session_id.str()};
  QX_CO_CHECK(co_await store_run(*conn, subagent_history_dao, subagent_history_delete(key)));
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

QX_SERVICE_ENVELOPE(qz::aiagent::SubagentHistoryUpsertService);
QX_SERVICE_ENVELOPE(qz::aiagent::SubagentHistoryReadService);
QX_SERVICE_ENVELOPE(qz::aiagent::SubagentHistoryListService);
QX_SERVICE_ENVELOPE(qz::aiagent::SubagentHistoryDeleteService);
