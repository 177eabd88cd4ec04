#include "qz/aiagent/services/session_item_services.hpp"

#include <algorithm>
#include <array>

#include "qz/aiagent/json_rules.hpp"
#include <fmt/format.h>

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

constexpr std::string_view session_item_dao = "Llm Session Item Dao";
constexpr std::array<std::string_view, 5> session_item_read_columns = {"owner", "session_id", "seq", "item",
                                                                       "created_on"};
constexpr std::size_t append_chunk = 100;

// Adds and pops of one session take their turns from here to the end of their transaction.
asio::awaitable<Result<void>> lock_session(PgConnection& conn, const UserId& owner, const SessionId& session) {
  const std::string key = fmt::format("llm_session_item\x1f{}\x1f{}", owner.to_text(), session.str());
  QX_CO_CHECK(co_await store_run(conn, session_item_dao, key_turn(key)));
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<LlmSessionItemDao>>>
find_last_session_item(PgConnection& conn, const UserId& owner, const SessionId& session) {
  const std::vector<PgParam> key{owner.to_text(), session.str()};
  const TextStatement statement = last_session_item(key);
  co_return co_await fetch_optional_dao<LlmSessionItemDao>(conn, session_item_dao, statement.text, statement.params);
}

std::vector<qx::objects::ListCondition> session_item_owner(const SessionItemGetService::Ctx& ctx) {
  using Op = qx::objects::ListCondition::Op;
  return {qx::objects::ListCondition::compare("owner", Op::Eq,
                                              qx::objects::SqlValue(ctx.request.context.user_id.to_text())),
          qx::objects::ListCondition::compare("session_id", Op::Eq,
                                              qx::objects::SqlValue(ctx.request.params.session_id.str()))};
}

const StoreList<LlmSessionItemDao, SessionItemGetService::Ctx> session_item_list{
    AgentList::SessionItem,
    session_item_dao,
    session_item_read_columns,
    session_item_cursor_text<SessionItemRead>,
    [](const SessionItemRead& row) -> std::string { return row.seq.to_string(); },
    session_item_owner};

asio::awaitable<Result<qx::objects::ListResponse<SessionItemRead>>> get_session_items(SessionItemGetService::Ctx& ctx) {
  return list_store_rows(ctx, session_item_list);
}

asio::awaitable<Result<std::monostate>> add_session_items(SessionItemAddService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  const SessionAddItems& body = ctx.request.body;
  if (body.items.empty())
    co_return std::monostate{};
  QX_CO_TRY(auto conn, co_await store_connection(ctx));
  const UserId& owner = ctx.request.context.user_id;
  const SessionId& session = ctx.request.params.session_id;
  QX_CO_CHECK(co_await lock_session(*conn, owner, session));
  QX_CO_TRY(auto last, co_await find_last_session_item(*conn, owner, session));
  const std::int64_t base = last ? last->seq.value() : 0;
  const AtTime created_on = body.created_on;
  const std::vector<LlmSessionItemDao> rows = session_item_rows(owner, session, created_on, base, body.items);
  const std::string micros = std::to_string(created_on.value().time_since_epoch().count());
  for (std::size_t from = 0; from < rows.size(); from += append_chunk) {
    const std::size_t to = std::min(rows.size(), from + append_chunk);
    std::vector<std::pair<std::string, std::string>> items;
    for (std::size_t i = from; i < to; ++i)
      items.emplace_back(rows[i].seq.to_string(), rows[i].item.str());
    QX_CO_CHECK(co_await store_run(*conn, session_item_dao,
                                   session_items_insert(owner.to_text(), session.str(), micros, items)));
  }
  co_return std::monostate{};
}

asio::awaitable<Result<PayloadRead>> pop_session_item(SessionItemPopService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  QX_CO_TRY(auto conn, co_await store_connection(ctx));
  const UserId& owner = ctx.request.context.user_id;
  const SessionId& session = ctx.request.params.session_id;
  QX_CO_CHECK(co_await lock_session(*conn, owner, session));
  QX_CO_TRY(auto last, co_await find_last_session_item(*conn, owner, session));
  if (!last)
    co_return PayloadRead{boost::json::value(nullptr)};
  const std::vector<PgParam> key{owner.to_text(), session.str(), last->seq.to_string()};
  QX_CO_CHECK(co_await store_run(*conn, session_item_dao, session_item_delete(key)));
  co_return payload_read(last->item.view());
}

asio::awaitable<Result<std::monostate>> clear_session_items(SessionItemClearService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  QX_CO_TRY(auto conn, co_await store_connection(ctx));
  const std::vector<PgParam> key{ctx.request.context.user_id.to_text(), ctx.request.params.session_id.str()};
  QX_CO_CHECK(co_await store_run(*conn, session_item_dao, session_items_delete(key)));
  co_return std::monostate{};
}

} // namespace

std::vector<LlmSessionItemDao> session_item_rows(const UserId& owner, const SessionId& session,
                                                 const AtTime& created_on, std::int64_t base,
                                                 const std::vector<boost::json::value>& items) {
  std::vector<LlmSessionItemDao> rows;
  rows.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    rows.push_back({owner, session, Seq(base + static_cast<std::int64_t>(i) + 1), text_of<Item>(compact_json(items[i])),
                    created_on});
  return rows;
}

SessionItemGetService session_item_get_service(const AgentStoreResources& r) {
  return SessionItemGetService(r.store, r.rbac, get_session_items);
}
SessionItemAddService session_item_add_service(const AgentStoreResources& r) {
  return SessionItemAddService(r.store, r.rbac, add_session_items);
}
SessionItemPopService session_item_pop_service(const AgentStoreResources& r) {
  return SessionItemPopService(r.store, r.rbac, pop_session_item);
}
SessionItemClearService session_item_clear_service(const AgentStoreResources& r) {
  return SessionItemClearService(r.store, r.rbac, clear_session_items);
}

} // namespace qz::aiagent

QX_SERVICE_ENVELOPE(qz::aiagent::SessionItemGetService);
QX_SERVICE_ENVELOPE(qz::aiagent::SessionItemAddService);
QX_SERVICE_ENVELOPE(qz::aiagent::SessionItemPopService);
QX_SERVICE_ENVELOPE(qz::aiagent::SessionItemClearService);
