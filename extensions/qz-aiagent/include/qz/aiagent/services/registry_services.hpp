#pragma once
// The instance-wide registry of the agent's content documents, keyed by (kind, system, doc_id): the
// list, the read, the upsert and the delete (which blanks and disables the row). Baseline rows
// (system true) belong to provisioning: writes refuse them.

#include <optional>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "qx/objects/dxo/codec.hpp"
#include "qx/queries/lists/params.hpp"
#include "qz/aiagent/services/frame.hpp"
#include "qz/aiagent/views.hpp"

namespace qz::aiagent {

struct RegistryParam {
  Kind kind;
  System system;
  DocId doc_id;
};
QX_RECORD(RegistryParam, (kind, system, doc_id))

// The flags are false when absent; null is not a flag.
struct RegistryUpsert {
  boost::json::value payload;
  Tombstone tombstone{false};
  NeedsEmbedding needs_embedding{false};
};
QX_RECORD(RegistryUpsert, (payload, tombstone, needs_embedding))
QX_RECORD_DEFAULTS(RegistryUpsert, "tombstone", "needs_embedding")

using RegistryListService = AgentReadService<records::ListRequest<>, qx::objects::ListResponse<RegistryRead>>;
using RegistryReadService = AgentReadService<records::ReadRequest<RegistryParam>, RegistryRead>;
using RegistryUpsertService = AgentWriteService<records::UpdateRequest<RegistryParam, RegistryUpsert>, std::monostate>;
using RegistryDeleteService = AgentWriteService<records::DeleteRequest<RegistryParam>, std::monostate>;

RegistryListService registry_list_service(const AgentStoreResources& resources);
RegistryReadService registry_read_service(const AgentStoreResources& resources);
RegistryUpsertService registry_upsert_service(const AgentStoreResources& resources);
RegistryDeleteService registry_delete_service(const AgentStoreResources& resources);

// Rows with system true are provisioning's: Forbidden, naming `what` ("registry entries",
// "registry embeddings").
Result<void> reject_system_row(System system, std::string_view what);

} // namespace qz::aiagent
