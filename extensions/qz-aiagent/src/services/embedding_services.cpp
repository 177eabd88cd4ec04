#include "qz/aiagent/services/embedding_services.hpp"

#include <array>

#include <fmt/format.h>

#include "qx/tower/service_envelope.hpp"
#include "qz/aiagent/error_codes.hpp"
#include "qz/aiagent/json_rules.hpp"
#include "qz/aiagent/lists.hpp"
#include "qz/aiagent/row_writes.hpp"
#include "qz/aiagent/rows.hpp"
#include "qz/aiagent/services/store_list.hpp"
#include "qz/aiagent/statements.hpp"

namespace qz::aiagent {

namespace {

namespace asio = boost::asio;
using qx::objects::SqlValue;

constexpr std::string_view embedding_dao = "Embedding Dao";
constexpr std::string_view embedding_row_dao = "Embedding Row Dao";
constexpr std::array<std::string_view, 9> embedding_row_columns = {
    "kind", "system", "doc_id", "embed_model", "dim", "vector", "content_hash", "updated_on", "id"};

QxError input_error(std::string message, qx::InlineCode site) {
  return QxError(qx::InlineError::at(qx::ApiError::InputError, std::move(message), site));
}

// The embedded document's row: embedded now, no longer queued. Only those two columns change, and
// nothing is written when the document has no row.
template <class Ctx> asio::awaitable<Result<void>> mark_source_embedded(Ctx& ctx, const RegistryParam& key) {
  const SqlValue now(ctx.request.context.time);
  if (key.kind.view() == "connection") {
    QX_CO_TRY(auto connection, ConnectionId::parse(key.doc_id.view()));
    // The connection metadata writers rewrite whole rows from what they read: take their turn.
    QX_CO_CHECK(co_await lock_key(ctx, "Conn Meta Dao", "conn_meta", "", connection.to_text()));
    queries::Update update("conn_meta");
    update.set("embedded_on", now).set("needs_embedding", SqlValue(false));
    update.where(queries::eq(queries::Sql::ident("connection_id"), text_value(connection.to_text())));
    QX_CO_TRY(auto statement, update.statement());
    QX_CO_CHECK(co_await qx::database::execute_of(*ctx.connection, "Conn Meta Dao", statement));
    co_return Result<void>{};
  }
  queries::Update update(table_ref_registry());
  update.set("embedded_on", now).set("needs_embedding", SqlValue(false));
  update.where(queries::all_of(
      {queries::eq(column_ref_registry(RegistryCol::Kind), text_value(key.kind.view())),
       queries::eq(column_ref_registry(RegistryCol::System), queries::Sql::value(key.system.to_sql_value())),
       queries::eq(column_ref_registry(RegistryCol::DocId), text_value(key.doc_id.view()))}));
  QX_CO_TRY(auto statement, update.statement());
  QX_CO_CHECK(co_await qx::database::execute_of(*ctx.connection, "Registry Dao", statement));
  co_return Result<void>{};
}

const StoreList<EmbeddingRowDao, EmbeddingListService::Ctx> embedding_list{
    AgentList::Embedding, embedding_row_dao, embedding_row_columns, embedding_cursor_text<EmbeddingRead>,
    [](const EmbeddingRead& row) -> std::string { return row.id.to_string(); }};

asio::awaitable<Result<qx::objects::ListResponse<EmbeddingRead>>> list_embeddings(EmbeddingListService::Ctx& ctx) {
  return list_store_rows(ctx, embedding_list);
}

asio::awaitable<Result<std::monostate>> upsert_embedding(EmbeddingUpsertService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  const RegistryParam& key = ctx.request.params;
  QX_CO_CHECK(reject_system_row(key.system, "registry embeddings"));
  const EmbeddingUpsert& body = ctx.request.body;
  QX_CO_CHECK(check_embedding(body));
  const EmbeddingDao row{key.kind, key.system,  key.doc_id,        body.embed_model,
                         body.dim, body.vector, body.content_hash, AtTime(ctx.request.context.time)};
  QX_CO_TRY(auto statement, dao_insert(row));
  append_on_conflict_update(statement, {"kind", "system", "doc_id", "embed_model"},
                            {"dim", "vector", "content_hash", "updated_on"});
  const auto bindings = dao_bindings(row);
  QX_CO_CHECK(co_await qx::database::execute_of(*ctx.connection, embedding_dao, statement, bindings));
  QX_CO_CHECK(co_await mark_source_embedded(ctx, key));
  co_return std::monostate{};
}

asio::awaitable<Result<std::monostate>> delete_embeddings(EmbeddingDeleteService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  const EmbeddingDeleteParam& key = ctx.request.params;
  QX_CO_CHECK(reject_system_row(key.system, "registry embeddings"));
  std::vector<queries::Sql> where;
  for (const Conjunction& part : {dao_filter_embedding_kind(key.kind), dao_filter_embedding_system(key.system),
                                  dao_filter_embedding_doc_id(key.doc_id)})
    where.push_back(part.sql());
  if (key.embed_model)
    where.push_back(dao_filter_embedding_model(*key.embed_model).sql());
  queries::Delete remove = delete_from_embeddings();
  remove.where(queries::all_of(where));
  const qx::objects::SqlStatement statement = remove.statement();
  QX_CO_CHECK(co_await qx::database::execute_of(*ctx.connection, embedding_dao, statement));
  co_return std::monostate{};
}

} // namespace

Result<void> check_embedding(const EmbeddingUpsert& body) {
  const std::int64_t dim = body.dim.value();
  if (dim < 1)
    return std::unexpected(
        input_error(fmt::format("embedding dim must be positive, got {}", dim), codes::embedding_dim_not_positive));
  auto bytes = base64_decoded_size(body.vector.view());
  if (!bytes)
    return std::unexpected(input_error(fmt::format("embedding vector is not valid base64: {}", bytes.error()),
                                       codes::embedding_vector_not_base64));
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
