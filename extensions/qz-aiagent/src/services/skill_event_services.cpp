#include "qz/aiagent/services/skill_event_services.hpp"

#include <array>

#include "qx/database/entity_access.hpp"
#include "qx/objects/lists/cursor_text.hpp"
#include "qz/aiagent/json_rules.hpp"
#include "qz/aiagent/lists.hpp"
#include "qz/aiagent/row_writes.hpp"
#include "qz/aiagent/rows.hpp"

namespace qz::aiagent {

namespace {

namespace asio = boost::asio;
using qx::objects::SqlValue;

constexpr std::string_view skill_event_dao = "Skill Event Dao";
constexpr std::array<std::string_view, 7> skill_event_columns = {"event_id", "owner", "session_id", "skill_id",
                                                                 "category", "ts",    "payload"};
constexpr std::array<std::string_view, 2> skill_event_cursor_columns = {"event_id", "ts"};

asio::awaitable<Result<std::monostate>> insert_skill_event(SkillEventInsertService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  const SkillEventInsert& body = ctx.request.body;
  const SkillEventDao row{body.id,
                          ctx.request.context.user_id,
                          body.session_id,
                          body.skill_id,
                          body.category,
                          body.ts.value_or(AtTime(qx::objects::unique_utc_now())),
                          text_of<Payload>(compact_json(body.payload))};
  QX_CO_TRY(auto statement, dao_insert(row));
  const auto bindings = dao_bindings(row);
  QX_CO_CHECK(co_await qx::database::execute_of(*ctx.connection, skill_event_dao, statement, bindings));
  co_return std::monostate{};
}

asio::awaitable<Result<qx::objects::ListResponse<SkillEventRead>>> list_skill_events(SkillEventListService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  const qx::objects::ListParams& params = ctx.request.list_params;
  QX_CO_TRY(auto query, qx::objects::ListQueryParams::build(params, list_definition(AgentList::SkillEvent)));
  const std::array<qx::objects::ListCondition, 1> own = {qx::objects::ListCondition::compare(
      "owner", qx::objects::ListCondition::Op::Eq, SqlValue(ctx.request.context.user_id.to_text()))};
  const qx::objects::SqlStatement statement = query.select(skill_event_columns, own);
  QX_CO_TRY(auto rows, co_await qx::database::fetch_all_of<SkillEventDao>(*ctx.connection, skill_event_dao, statement));
  std::vector<SkillEventRead> views;
  views.reserve(rows.size());
  for (SkillEventDao& row : rows)
    views.push_back(view_from_row(std::move(row)));
  co_return qx::objects::make_list_response<SkillEventRead>(
      params, query, std::move(views), [](const SkillEventRead& row) { return row.event_id.str(); },
      [](const SkillEventRead& row, std::string_view column) {
        return qx::objects::cursor_text(row, column, skill_event_cursor_columns).value_or(std::string());
      });
}

} // namespace

SkillEventInsertService skill_event_insert_service(const AgentStoreResources& r) {
  return SkillEventInsertService(r.store, r.rbac, insert_skill_event);
}
SkillEventListService skill_event_list_service(const AgentStoreResources& r) {
  return SkillEventListService(r.store, r.rbac, list_skill_events);
}

} // namespace qz::aiagent
