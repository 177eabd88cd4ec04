/*
 * Keeps a user's session as a numbered sequence of items that can be listed, extended, popped from
 * the end and cleared. Adding and popping both take the session's turn and then look up the last
 * item, since that item decides the next number or the one to remove. The owner comes from the
 * request context throughout, so a session id alone does not reach another user's items.
 */
#include "qz/aiagent/services/session_item_services.hpp"

#include "qx/tower/service_envelope.hpp"
#include "qz/aiagent/json_rules.hpp"
#include "qz/aiagent/lists.hpp"
#include "qz/aiagent/services/store_list.hpp"

namespace qz::aiagent {

namespace {

namespace asio = boost::asio;

std::vector<qx::objects::ListCondition> session_item_owner(const SessionItemGetService::Ctx& ctx) {
  using Op = qx::objects::ListCondition::Op;
  return {qx::objects::ListCondition::compare("owner", Op::Eq,
                                              qx::objects::SqlValue(ctx.request.context.user_id.to_text())),
          qx::objects::ListCondition::compare("session_id", Op::Eq,
                                              qx::objects::SqlValue(ctx.request.params.session_id.str()))};
}

// The sequence number identifies a row here because the conditions already fix the owner and
// session.
const StoreList<LlmSessionItemDao, SessionItemGetService::Ctx> session_item_list{
    AgentList::SessionItem, session_item_cursor_text<SessionItemRead>,
    [](const SessionItemRead& row) -> std::string { return row.seq.to_string(); }, session_item_owner};

asio::awaitable<Result<qx::objects::ListResponse<SessionItemRead>>> get_session_items(SessionItemGetService::Ctx& ctx) {
  return list_store_rows(ctx, session_item_list);
}

asio::awaitable<Result<std::monostate>> add_session_items(SessionItemAddService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  const SessionAddItems& body = ctx.request.body;
  // Nothing to add is a success and returns before the turn is taken.
  if (body.items.empty())
    co_return std::monostate{};
  const UserId& owner = ctx.request.context.user_id;
  const SessionId& session = ctx.request.params.session_id;
  // The turn comes before the lookup: two adders that read the same last number would give their
  // items the same sequence numbers.
  QX_CO_CHECK(co_await take_session_turn(*ctx.connection, owner, session));
  QX_CO_TRY(auto last, co_await last_session_item(*ctx.connection, owner, session));
  // A session without items has base 0, so its first item gets number 1.
  const std::int64_t base = last ? last->seq.value() : 0;
  const std::vector<LlmSessionItemDao> rows = session_item_rows(owner, session, body.created_on, base, body.items);
  QX_CO_CHECK(co_await session_item_rows_insert(*ctx.connection, rows));
  co_return std::monostate{};
}

// Removes the last item and returns it. Since numbering follows the last remaining row, popping 3
// from items 1 to 3 means the next added item is 3 again.
asio::awaitable<Result<PayloadRead>> pop_session_item(SessionItemPopService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  const UserId& owner = ctx.request.context.user_id;
  const SessionId& session = ctx.request.params.session_id;
  QX_CO_CHECK(co_await take_session_turn(*ctx.connection, owner, session));
  QX_CO_TRY(auto last, co_await last_session_item(*ctx.connection, owner, session));
  // An empty session is a normal outcome, answered with a JSON null and not with a not-found
  // error.
  if (!last)
    co_return PayloadRead{boost::json::value(nullptr)};
  QX_CO_CHECK(co_await session_item_row_delete(*ctx.connection, owner, session, last->seq));
  co_return payload_read(last->item.view());
}

asio::awaitable<Result<std::monostate>> clear_session_items(SessionItemClearService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  // No turn is taken by this handler, as it does not depend on a value read beforehand.
  QX_CO_CHECK(
      co_await session_items_clear(*ctx.connection, ctx.request.context.user_id, ctx.request.params.session_id));
  co_return std::monostate{};
}

} // namespace

// Numbers the items on from base in their given order: base 7 with three items gives 8, 9 and 10.
// They share one created_on, so only the sequence number tells their order within a batch. The
// caller must hold the session's turn from reading base until the rows are inserted.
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
