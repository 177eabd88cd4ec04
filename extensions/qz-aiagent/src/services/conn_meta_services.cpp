/*
 * Handles list, read and write requests on stored connection metadata. Apart from the list, which
 * is handed straight to list_store_rows, each handler checks require_manage_ai first. The writers
 * then take a turn on the connection, read its row, change it in memory and write the whole row
 * back, so that order must be kept. Only enrichment can create a row; on an absent row the other
 * writers report success and change nothing.
 */
#include "qz/aiagent/services/conn_meta_services.hpp"

#include "qx/tower/service_envelope.hpp"
#include "qz/aiagent/json_rules.hpp"
#include "qz/aiagent/lists.hpp"
#include "qz/aiagent/services/store_list.hpp"
#include "qz/aiagent/statements.hpp"

namespace qz::aiagent {

namespace {

namespace asio = boost::asio;

AtTime request_time(const records::RequestContext& context) { return AtTime(context.time); }

// An explicit JSON null counts the same as an absent member, so a client can drop a value either
// way.
bool given(const std::optional<boost::json::value>& value) { return value && !value->is_null(); }

const StoreList<ConnMetaDao, ConnMetaListService::Ctx> conn_meta_list{
    AgentList::ConnMeta, conn_meta_cursor_text<ConnMetaRead>,
    [](const ConnMetaRead& row) -> std::string { return cursor_text_of_connection_id(row.connection_id); }};

// Not a coroutine itself: it returns the awaitable of list_store_rows, and the list definition
// sits at namespace scope so that it outlasts the request.
asio::awaitable<Result<qx::objects::ListResponse<ConnMetaRead>>> list_conn_meta(ConnMetaListService::Ctx& ctx) {
  return list_store_rows(ctx, conn_meta_list);
}

asio::awaitable<Result<PayloadRead>> read_conn_meta(ConnMetaReadService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  QX_CO_TRY(auto row, co_await conn_meta_row(*ctx.connection, ctx.request.params.connection_id));
  // Reading an absent row is an error, unlike in the writers below, where it is a quiet success.
  if (!row)
    co_return std::unexpected(not_found("connection metadata"));
  co_return payload_read(row->payload.view());
}

asio::awaitable<Result<std::monostate>> upsert_conn_meta(ConnMetaUpsertService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  const ConnectionId& connection = ctx.request.params.connection_id;
  // The turn comes before the read because the row is written back whole: a change made by another
  // writer between this read and this write would be lost.
  QX_CO_CHECK(co_await take_conn_meta_turn(*ctx.connection, connection));
  QX_CO_TRY(auto stored, co_await conn_meta_row(*ctx.connection, connection));
  if (!stored)
    co_return std::monostate{}; // the upsert never creates a row
  const DocUpsert& body = ctx.request.body;
  boost::json::object document = object_or_empty(stored->payload.view());
  merge_top_level(document, body.payload);
  // The document was built from the stored payload above, so the row can be moved from here.
  // Columns not set below keep their stored values.
  ConnMetaDao row = std::move(*stored);
  row.payload = text_of<Payload>(compact_json(document));
  row.updated_on = request_time(ctx.request.context);
  // Without the flag in the body the stored one stays, so changing the payload does not by itself
  // queue the row for embedding.
  if (body.needs_embedding)
    row.needs_embedding = *body.needs_embedding;
  QX_CO_CHECK(co_await conn_meta_row_upsert(*ctx.connection, row));
  co_return std::monostate{};
}

asio::awaitable<Result<std::monostate>> enrich_conn_meta(ConnEnrichmentService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  const ConnectionId& connection = ctx.request.params.connection_id;
  QX_CO_CHECK(co_await take_conn_meta_turn(*ctx.connection, connection));
  QX_CO_TRY(auto stored, co_await conn_meta_row(*ctx.connection, connection));
  // An empty result is passed on rather than ending the request, which is how the first enrichment
  // creates the row.
  const ConnMetaDao row = enriched_conn_meta(stored, connection, ctx.request.body, request_time(ctx.request.context));
  QX_CO_CHECK(co_await conn_meta_row_upsert(*ctx.connection, row));
  co_return std::monostate{};
}

asio::awaitable<Result<std::monostate>> mark_conn_checked(ConnMetaCheckedService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  const ConnectionId& connection = ctx.request.params.connection_id;
  QX_CO_CHECK(co_await take_conn_meta_turn(*ctx.connection, connection));
  QX_CO_TRY(auto stored, co_await conn_meta_row(*ctx.connection, connection));
  if (!stored)
    co_return std::monostate{};
  // Only this stamp is set; the payload and updated_on go back as they were read.
  stored->checked_on = request_time(ctx.request.context);
  QX_CO_CHECK(co_await conn_meta_row_upsert(*ctx.connection, *stored));
  co_return std::monostate{};
}

asio::awaitable<Result<std::monostate>> refresh_conn(ConnMetaRefreshService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  const ConnectionId& connection = ctx.request.params.connection_id;
  QX_CO_CHECK(co_await take_conn_meta_turn(*ctx.connection, connection));
  QX_CO_TRY(auto stored, co_await conn_meta_row(*ctx.connection, connection));
  if (!stored)
    co_return std::monostate{};
  // Both stamps are emptied, but a classification already in the payload stays there.
  stored->checked_on.reset();
  stored->classified_on.reset();
  QX_CO_CHECK(co_await conn_meta_row_upsert(*ctx.connection, *stored));
  co_return std::monostate{};
}

} // namespace

// Builds the full row to store and does no I/O. For example, a stored payload with name "old", an
// index_doc and a member "note", enriched with name "db" and no index_doc, becomes name "db" with
// "note" kept, index_doc removed and NeedsEmbedding false.
ConnMetaDao enriched_conn_meta(const std::optional<ConnMetaDao>& stored, const ConnectionId& connection,
                               const ConnEnrichmentUpsert& body, const AtTime& now) {
  boost::json::object document;
  // Starting from the stored document keeps the members that enrichment does not set or remove.
  if (stored)
    document = object_or_empty(stored->payload.view());
  set_member(document, "name", boost::json::value(body.conn_name.str()));
  set_member(document, "_schema_version", boost::json::value(body.schema_version));
  set_member(document, "entities", body.entities);
  const bool classified = given(body.classification);
  if (classified)
    set_member(document, "classification", *body.classification);
  else
    remove_member(document, "classification");
  const bool indexed = given(body.index_doc);
  if (indexed)
    set_member(document, "index_doc", *body.index_doc);
  else
    remove_member(document, "index_doc");

  // The stamp tells when a classification last arrived, not whether the payload holds one now. If
  // it was stamped at T1, an enrichment at T2 without a classification keeps T1, and one with a
  // classification gives T2. A new row without one has no stamp.
  std::optional<AtTime> classified_on;
  if (classified)
    classified_on = now;
  else if (stored)
    classified_on = stored->classified_on;
  // The values are matched to the row's members by position, so their order matters. An index
  // document sets the embedding flag again even on a row embedded before, while the old
  // embedded_on is carried over.
  return ConnMetaDao{body.conn_name,
                     stored ? stored->connection_id : connection,
                     body.project_id,
                     now,
                     text_of<Payload>(compact_json(boost::json::value(std::move(document)))),
                     NeedsEmbedding(indexed),
                     body.schema_hash,
                     now,
                     classified_on,
                     stored ? stored->embedded_on : std::nullopt};
}

ConnMetaListService conn_meta_list_service(const AgentStoreResources& r) {
  return ConnMetaListService(r.store, r.rbac, list_conn_meta);
}
ConnMetaReadService conn_meta_read_service(const AgentStoreResources& r) {
  return ConnMetaReadService(r.store, r.rbac, read_conn_meta);
}
ConnMetaUpsertService conn_meta_upsert_service(const AgentStoreResources& r) {
  return ConnMetaUpsertService(r.store, r.rbac, upsert_conn_meta);
}
ConnEnrichmentService conn_enrichment_service(const AgentStoreResources& r) {
  return ConnEnrichmentService(r.store, r.rbac, enrich_conn_meta);
}
ConnMetaCheckedService conn_meta_checked_service(const AgentStoreResources& r) {
  return ConnMetaCheckedService(r.store, r.rbac, mark_conn_checked);
}
ConnMetaRefreshService conn_meta_refresh_service(const AgentStoreResources& r) {
  return ConnMetaRefreshService(r.store, r.rbac, refresh_conn);
}

} // namespace qz::aiagent

QX_SERVICE_ENVELOPE(qz::aiagent::ConnMetaListService);
QX_SERVICE_ENVELOPE(qz::aiagent::ConnMetaReadService);
QX_SERVICE_ENVELOPE(qz::aiagent::ConnMetaUpsertService);
QX_SERVICE_ENVELOPE(qz::aiagent::ConnEnrichmentService);
QX_SERVICE_ENVELOPE(qz::aiagent::ConnMetaStampService);
