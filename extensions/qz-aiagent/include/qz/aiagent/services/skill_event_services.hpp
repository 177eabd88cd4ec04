#pragma once
// The caller's skill events: recorded once each (an event id is unique in the whole store) and
// listed, filtered by session, skill, category or time.

#include <optional>
#include <variant>

#include <boost/json/value.hpp>

#include "qx/objects/clock.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/queries/lists/params.hpp"
#include "qz/aiagent/services/frame.hpp"
#include "qz/aiagent/views.hpp"

namespace qz::aiagent {

struct SkillEventInsert {
  EventId id;
  SessionId session_id;
  SkillId skill_id;
  std::optional<Category> category;
  // When absent, the record clock's next time.
  AtTime ts{qx::objects::unique_utc_now()};
  boost::json::value payload;
};
QX_RECORD(SkillEventInsert, (id, session_id, skill_id, category, ts, payload))
QX_RECORD_DEFAULTS(SkillEventInsert, "ts")

using SkillEventInsertService =
    AgentWriteService<records::CreateRequest<std::monostate, SkillEventInsert>, std::monostate>;
using SkillEventListService = AgentReadService<records::ListRequest<>, qx::objects::ListResponse<SkillEventRead>>;

SkillEventInsertService skill_event_insert_service(const AgentStoreResources& resources);
SkillEventListService skill_event_list_service(const AgentStoreResources& resources);

} // namespace qz::aiagent
