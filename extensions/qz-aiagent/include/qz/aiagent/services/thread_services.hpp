#pragma once
// The caller's conversation threads: list, read, upsert, and delete with the thread's messages.
// Every statement is confined to the caller's rows.

#include <optional>
#include <variant>

#include <boost/json/value.hpp>

#include "qx/objects/clock.hpp"
#include "qx/queries/lists/params.hpp"
#include "qz/aiagent/services/frame.hpp"
#include "qz/aiagent/views.hpp"

namespace qz::aiagent {

struct ThreadParam {
  ThreadId thread_id;
};
QX_RECORD(ThreadParam, (thread_id))

// Members in the order the array form of the body lists them.
struct ThreadUpsert {
  // When absent, the record clock's next time.
  AtTime last_updated{qx::objects::unique_utc_now()};
  boost::json::value payload;
};
QX_RECORD(ThreadUpsert, (last_updated, payload))
QX_RECORD_DEFAULTS(ThreadUpsert, "last_updated")

using ThreadListService = AgentReadService<records::ListRequest<>, qx::objects::ListResponse<ThreadRead>>;
using ThreadReadService = AgentReadService<records::ReadRequest<ThreadParam>, PayloadRead>;
using ThreadUpsertService = AgentWriteService<records::UpdateRequest<ThreadParam, ThreadUpsert>, std::monostate>;
using ThreadDeleteService = AgentWriteService<records::DeleteRequest<ThreadParam>, std::monostate>;

ThreadListService thread_list_service(const AgentStoreResources& resources);
ThreadReadService thread_read_service(const AgentStoreResources& resources);
ThreadUpsertService thread_upsert_service(const AgentStoreResources& resources);
ThreadDeleteService thread_delete_service(const AgentStoreResources& resources);

} // namespace qz::aiagent
