/*
 * Declares the request records and service types for sub-agent history, with a factory for each
 * service that takes the shared store resources. Upsert, read and delete find their record by the
 * session id in the path record, while the list has no path record. Read and list run in the read
 * frame; upsert and delete run in the write frame and answer with an empty value.
 */
#pragma once
// The caller's sub-agent history, one record per sub-agent session: upsert (replacing the record
// whole), read, list filtered by parent run, delete.

#include <optional>
#include <variant>

#include <boost/json/value.hpp>

#include "qx/objects/clock.hpp"
#include "qx/queries/lists/params.hpp"
#include "qz/aiagent/services/frame.hpp"
#include "qz/aiagent/views.hpp"

namespace qz::aiagent {

struct SubagentParam {
  SessionId session_id;
};
QX_RECORD(SubagentParam, (session_id))

struct SubagentUpsert {
  ThreadId thread_id;
  std::optional<ParentRunId> parent_run_id;
  // When absent, the record clock's next time.
  AtTime updated_at{qx::objects::unique_utc_now()};
  boost::json::value payload;
};
QX_RECORD(SubagentUpsert, (thread_id, parent_run_id, updated_at, payload))
QX_RECORD_DEFAULTS(SubagentUpsert, "updated_at")

using SubagentHistoryUpsertService =
    AgentWriteService<records::UpdateRequest<SubagentParam, SubagentUpsert>, std::monostate>;
using SubagentHistoryReadService = AgentReadService<records::ReadRequest<SubagentParam>, PayloadRead>;
using SubagentHistoryListService =
    AgentReadService<records::ListRequest<>, qx::objects::ListResponse<SubagentHistoryRead>>;
using SubagentHistoryDeleteService = AgentWriteService<records::DeleteRequest<SubagentParam>, std::monostate>;

SubagentHistoryUpsertService subagent_history_upsert_service(const AgentStoreResources& resources);
// Answers with the stored document alone; the thread, parent run and time given to the upsert are
// not in PayloadRead.
SubagentHistoryReadService subagent_history_read_service(const AgentStoreResources& resources);
SubagentHistoryListService subagent_history_list_service(const AgentStoreResources& resources);
SubagentHistoryDeleteService subagent_history_delete_service(const AgentStoreResources& resources);

} // namespace qz::aiagent
