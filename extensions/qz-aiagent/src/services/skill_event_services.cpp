/*
 * Records skill events and lists them back to the user who caused them. Both paths take the user
 * id from the request context: the insert stores it as owner and the list filters on it. An insert
 * reads nothing beforehand, so it takes no turn.
 */
#include "qz/aiagent/services/skill_event_services.hpp"

#include "qx/tower/service_envelope.hpp"
#include "qz/aiagent/json_rules.hpp"
#include "qz/aiagent/lists.hpp"
#include "qz/aiagent/services/store_list.hpp"

namespace qz::aiagent {

namespace {

namespace asio = boost::asio;
using qx::objects::SqlValue;

asio::awaitable<Result<std::monostate>> insert_skill_event(SkillEventInsertService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  const SkillEventInsert& body = ctx.request.body;
  // The owner is not read from the body, so a client cannot record events for another user. The
  // time, by contrast, is the one the client sent, not that of the request.
  const SkillEventDao row{body.id,
                          ctx.request.context.user_id,
                          body.session_id,
                          body.skill_id,
                          body.category,
                          body.ts,
                          text_of<Payload>(compact_json(body.payload))};
  QX_CO_CHECK(co_await skill_event_row_insert(*ctx.connection, row));
  co_return std::monostate{};
}

// Owner is the only condition set here, so the list spans all of the user's sessions and skills.
std::vector<qx::objects::ListCondition> skill_event_owner(const SkillEventListService::Ctx& ctx) {
  return {qx::objects::ListCondition::compare("owner", qx::objects::ListCondition::Op::Eq,
                                              SqlValue(ctx.request.context.user_id.to_text()))};
}

const StoreList<SkillEventDao, SkillEventListService::Ctx> skill_event_list{
    AgentList::SkillEvent, skill_event_cursor_text<SkillEventRead>,
    [](const SkillEventRead& row) -> std::string { return row.event_id.str(); }, skill_event_owner};

asio::awaitable<Result<qx::objects::ListResponse<SkillEventRead>>> list_skill_events(SkillEventListService::Ctx& ctx) {
  return list_store_rows(ctx, skill_event_list);
}

} // namespace

SkillEventInsertService skill_event_insert_service(const AgentStoreResources& r) {
  return SkillEventInsertService(r.store, r.rbac, insert_skill_event);
}
SkillEventListService skill_event_list_service(const AgentStoreResources& r) {
  return SkillEventListService(r.store, r.rbac, list_skill_events);
}

} // namespace qz::aiagent

QX_SERVICE_ENVELOPE(qz::aiagent::SkillEventInsertService);
QX_SERVICE_ENVELOPE(qz::aiagent::SkillEventListService);
