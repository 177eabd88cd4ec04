#pragma once
// The agent's vector embeddings of documents, one row per document key and embedder model: the
// list (paged by row id), the upsert (checked vector, then the source document stamped as
// embedded) and the delete of a document's embeddings (of one model or of all).

#include <cstdint>
#include <optional>
#include <variant>

#include "qx/objects/dxo/codec.hpp"
#include "qx/queries/lists/params.hpp"
#include "qz/aiagent/services/registry_services.hpp"

namespace qz::aiagent {

struct EmbeddingDeleteParam {
  Kind kind;
  System system;
  DocId doc_id;
  // From the query; absent: every model's embedding of the document.
  std::optional<EmbedModel> embed_model;
};
QX_RECORD(EmbeddingDeleteParam, (kind, system, doc_id, embed_model))

// Every member may be left out (null is not left out): the upsert's own checks judge what it gets.
struct EmbeddingUpsert {
  EmbedModel embed_model = text_of<EmbedModel>("");
  Dim dim{0};
  Vector vector = text_of<Vector>("");
  ContentHash content_hash = text_of<ContentHash>("");
};
QX_RECORD(EmbeddingUpsert, (embed_model, dim, vector, content_hash))
QX_RECORD_DEFAULTS(EmbeddingUpsert, "embed_model", "dim", "vector", "content_hash")

using EmbeddingListService = AgentReadService<records::ListRequest<>, qx::objects::ListResponse<EmbeddingRead>>;
using EmbeddingUpsertService =
    AgentWriteService<records::UpdateRequest<RegistryParam, EmbeddingUpsert>, std::monostate>;
using EmbeddingDeleteService = AgentWriteService<records::DeleteRequest<EmbeddingDeleteParam>, std::monostate>;

EmbeddingListService embedding_list_service(const AgentStoreResources& resources);
EmbeddingUpsertService embedding_upsert_service(const AgentStoreResources& resources);
EmbeddingDeleteService embedding_delete_service(const AgentStoreResources& resources);

// The checks of an upsert's body, in order: a positive dim, a strict base64 vector, and exactly
// four bytes per dimension.
Result<void> check_embedding(const EmbeddingUpsert& body);

} // namespace qz::aiagent
