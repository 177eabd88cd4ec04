#pragma once
// The agent's metadata of the platform's data connections, one document per connection id: the
// list, the read of a document, the top-level merge into a stored document, the enrichment (the
// only write that creates a row), and the checked and refresh stamps. Writes of one connection
// take their turns.

#include <cstdint>
#include <optional>
#include <variant>

#include <boost/json/value.hpp>

#include "qx/objects/dxo/codec.hpp"
#include "qx/queries/lists/params.hpp"
#include "qz/aiagent/services/frame.hpp"
#include "qz/aiagent/views.hpp"

namespace qz::aiagent {

struct ConnIdParam {
  ConnectionId connection_id;
};
QX_RECORD(ConnIdParam, (connection_id))

struct DocUpsert {
  boost::json::value payload;
  // Absent or null keeps the stored flag.
  std::optional<NeedsEmbedding> needs_embedding;
};
QX_RECORD(DocUpsert, (payload, needs_embedding))

struct ConnEnrichmentUpsert {
  ConnName conn_name;
  ProjectId project_id;
  // 0 when absent; null is not a number.
  std::int64_t schema_version = 0;
  boost::json::value entities;
  // Absent or null removes the document's member.
  std::optional<boost::json::value> classification;
  std::optional<boost::json::value> index_doc;
  SchemaHash schema_hash;
};
QX_RECORD(ConnEnrichmentUpsert,
          (conn_name, project_id, schema_version, entities, classification, index_doc, schema_hash))
QX_RECORD_DEFAULTS(ConnEnrichmentUpsert, "schema_version")

using ConnMetaListService = AgentReadService<records::ListRequest<>, qx::objects::ListResponse<ConnMetaRead>>;
using ConnMetaReadService = AgentReadService<records::ReadRequest<ConnIdParam>, PayloadRead>;
using ConnMetaUpsertService = AgentWriteService<records::UpdateRequest<ConnIdParam, DocUpsert>, std::monostate>;
using ConnEnrichmentService =
    AgentWriteService<records::UpdateRequest<ConnIdParam, ConnEnrichmentUpsert>, std::monostate>;
// Checked and refresh: one handle type, two pipelines.
using ConnMetaStampService = AgentWriteService<records::UpdateRequest<ConnIdParam>, std::monostate>;
using ConnMetaCheckedService = ConnMetaStampService;
using ConnMetaRefreshService = ConnMetaStampService;

ConnMetaListService conn_meta_list_service(const AgentStoreResources& resources);
ConnMetaReadService conn_meta_read_service(const AgentStoreResources& resources);
ConnMetaUpsertService conn_meta_upsert_service(const AgentStoreResources& resources);
ConnEnrichmentService conn_enrichment_service(const AgentStoreResources& resources);
ConnMetaCheckedService conn_meta_checked_service(const AgentStoreResources& resources);
ConnMetaRefreshService conn_meta_refresh_service(const AgentStoreResources& resources);

// The new row of an enrichment: over the stored row when there is one, at the request time.
ConnMetaDao enriched_conn_meta(const std::optional<ConnMetaDao>& stored, const ConnectionId& connection,
                               const ConnEnrichmentUpsert& body, const AtTime& now);

} // namespace qz::aiagent
