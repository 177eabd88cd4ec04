/*
 * Lists, stores and deletes embeddings, whose source is either a connection or a registry entry.
 * An upsert passes the permission check, the refusal of system rows and check_embedding before
 * anything is written. It then stores the vector and marks the source row as embedded. Deletion
 * passes the first two gates only and leaves the source row alone.
 */
#include "qz/aiagent/services/embedding_services.hpp"

#include <fmt/format.h>

#include "qx/tower/service_envelope.hpp"
#include "qz/aiagent/error_codes.hpp"
#include "qz/aiagent/json_rules.hpp"
#include "qz/aiagent/lists.hpp"
#include "qz/aiagent/services/store_list.hpp"
#include "qz/aiagent/statements.hpp"

namespace qz::aiagent {

namespace {

namespace asio = boost::asio;

QxError input_error(std::string message, qx::InlineCode site) {
  return QxError::from_located_error(qx::InlineError::at(qx::ApiError::InputError, std::move(message), site));
}

// The embedded document's row: embedded now, no longer queued. Only those two columns change, and
// nothing is written when the document has no row.
template <class Ctx> asio::awaitable<Result<void>> mark_source_embedded(Ctx& ctx, const RegistryParam& key) {
  const AtTime now(ctx.request.context.time);
  // For this kind the doc_id holds a connection id, which has to parse, and key.system is not
  // used. Other kinds are looked up in the registry by the full key.
  if (key.kind.view() == "connection") {
    QX_CO_TRY(auto connection, ConnectionId::parse(key.doc_id.view()));
    co_return co_await conn_meta_mark_embedded(*ctx.connection, connection, now);
  }
  co_return co_await registry_mark_embedded(*ctx.connection, key.kind, key.system, key.doc_id, now);
}

const StoreList<EmbeddingRowDao, EmbeddingListService::Ctx> embedding_list{
    AgentList::Embedding, embedding_cursor_text<EmbeddingRead>,
    [](const EmbeddingRead& row) -> std::string { return row.id.to_string(); }};

asio::awaitable<Result<qx::objects::ListResponse<EmbeddingRead>>> list_embeddings(EmbeddingListService::Ctx& ctx) {
  return list_store_rows(ctx, embedding_list);
}

asio::awaitable<Result<std::monostate>> upsert_embedding(EmbeddingUpsertService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  const RegistryParam& key = ctx.request.params;
  // Tested before the body, so a system key is answered with Forbidden whatever vector comes with
  // it.
  QX_CO_CHECK(reject_system_row(key.system, "registry embeddings"));
  const EmbeddingUpsert& body = ctx.request.body;
  QX_CO_CHECK(check_embedding(body));
  const EmbeddingDao row{key.kind, key.system,  key.doc_id,        body.embed_model,
                         body.dim, body.vector, body.content_hash, AtTime(ctx.request.context.time)};
  QX_CO_CHECK(co_await embedding_row_upsert(*ctx.connection, row));
  // Marking takes the document off the queue, so it must follow the store; if it came first, a
  // failed store could leave a document marked as embedded without its vector.
  QX_CO_CHECK(co_await mark_source_embedded(ctx, key));
  co_return std::monostate{};
}

asio::awaitable<Result<std::monostate>> delete_embeddings(EmbeddingDeleteService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  const EmbeddingDeleteParam& key = ctx.request.params;
  QX_CO_CHECK(reject_system_row(key.system, "registry embeddings"));
  // The source row's embedding flag is not touched, so deleting a vector does not queue the
  // document again.
  QX_CO_CHECK(co_await embedding_rows_delete(*ctx.connection, key.kind, key.system, key.doc_id, key.embed_model));
  co_return std::monostate{};
}

} // namespace

// Checks that the decoded vector holds exactly dim values of 4 bytes: dim 3 needs 12 bytes.
Result<void> check_embedding(const EmbeddingUpsert& body) {
  const std::int64_t dim = body.dim.value();
  // Must come before the cast to unsigned below, which would turn a negative dim into a huge
  // count.
  if (dim < 1)
    return std::unexpected(
        input_error(fmt::format("embedding dim must be positive, got {}", dim), codes::embedding_dim_not_positive));
  auto bytes = base64_decoded_size(body.vector.view());
  if (!bytes)
    return std::unexpected(input_error(fmt::format("embedding vector is not valid base64: {}", bytes.error()),
                                       codes::embedding_vector_not_base64));
  // The remainder test is needed because the division rounds down: 14 bytes / 4 gives 3 and would
  // pass for dim 3. Dividing the size, instead of multiplying dim by 4, cannot overflow.
  if (*bytes % 4 != 0 || *bytes / 4 != static_cast<std::uint64_t>(dim))
    return std::unexpected(input_error(
        fmt::format("embedding vector decodes to {} bytes ({} float32) but dim is {}", *bytes, *bytes / 4, dim),
        codes::embedding_vector_size_mismatch));
  return {};
}

EmbeddingListService embedding_list_service(const AgentStoreResources& r) {
  return EmbeddingListService(r.store, r.rbac, list_embeddings);
}
EmbeddingUpsertService embedding_upsert_service(const AgentStoreResources& r) {
  return EmbeddingUpsertService(r.store, r.rbac, upsert_embedding);
}
EmbeddingDeleteService embedding_delete_service(const AgentStoreResources& r) {
  return EmbeddingDeleteService(r.store, r.rbac, delete_embeddings);
}

} // namespace qz::aiagent

QX_SERVICE_ENVELOPE(qz::aiagent::EmbeddingListService);
QX_SERVICE_ENVELOPE(qz::aiagent::EmbeddingUpsertService);
QX_SERVICE_ENVELOPE(qz::aiagent::EmbeddingDeleteService);
