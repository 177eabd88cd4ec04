#pragma once
// The raw items of the caller's language-model sessions, an ordered list per session: a page of
// them, an append of a batch, the removal of the last one (answered) and of all of them. Adds and
// pops of one session take their turns.

#include <optional>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "qx/objects/clock.hpp"
#include "qx/queries/lists/params.hpp"
#include "qz/aiagent/services/frame.hpp"
#include "qz/aiagent/views.hpp"

namespace qz::aiagent {

struct SessionParam {
  SessionId session_id;
};
QX_RECORD(SessionParam, (session_id))

struct SessionAddItems {
  std::vector<boost::json::value> items;
  // When absent, the record clock's time, the same for every item of the batch.
  AtTime created_on{qx::objects::unique_utc_now()};
};
QX_RECORD(SessionAddItems, (items, created_on))
QX_RECORD_DEFAULTS(SessionAddItems, "created_on")

using SessionItemGetService =
    AgentReadService<records::ListRequest<SessionParam>, qx::objects::ListResponse<SessionItemRead>>;
using SessionItemAddService = AgentWriteService<records::CreateRequest<SessionParam, SessionAddItems>, std::monostate>;
using SessionItemPopService = AgentWriteService<records::DeleteRequest<SessionParam>, PayloadRead>;
using SessionItemClearService = AgentWriteService<records::DeleteRequest<SessionParam>, std::monostate>;

SessionItemGetService session_item_get_service(const AgentStoreResources& resources);
SessionItemAddService session_item_add_service(const AgentStoreResources& resources);
SessionItemPopService session_item_pop_service(const AgentStoreResources& resources);
SessionItemClearService session_item_clear_service(const AgentStoreResources& resources);

// The rows an append inserts: seq base + 1, base + 2, ... in the order of the items, each item as
// its compact JSON text, all with the same owner, session and time.
std::vector<LlmSessionItemDao> session_item_rows(const UserId& owner, const SessionId& session,
                                                 const AtTime& created_on, std::int64_t base,
                                                 const std::vector<boost::json::value>& items);

} // namespace qz::aiagent
