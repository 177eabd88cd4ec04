#include "qz/aiagent/services/conn_meta_services.hpp"

#include <array>

#include "qx/tower/service_envelope.hpp"
#include "qz/aiagent/json_rules.hpp"
#include "qz/aiagent/lists.hpp"
#include "qz/aiagent/row_writes.hpp"
#include "qz/aiagent/rows.hpp"
#include "qz/aiagent/services/store_list.hpp"
#include "qz/aiagent/statements.hpp"

namespace qz::aiagent {

namespace {

namespace asio = boost::asio;

constexpr std::string_view conn_meta_dao = "Conn Meta Dao";
constexpr std::array<std::string_view, 10> conn_meta_list_columns = {
    "conn_name",       "connection_id", "project_id", "updated_on",    "payload",
    "needs_embedding", "schema_hash",   "checked_on", "classified_on", "embedded_on"};

AtTime request_time(const records::RequestContext& context) { return AtTime(context.time); }

bool given(const std::optional<boost::json::value>& value) { return value && !value->is_null(); }

template <class Ctx>
asio::awaitable<Result<std::optional<ConnMetaDao>>> find_conn_meta(Ctx& ctx, const ConnectionId& connection) {
  const qx::objects::SqlStatement statement = conn_meta_by_connection_id_query(connection.to_text()).statement();
  co_return co_await qx::database::fetch_optional_of<ConnMetaDao>(*ctx.connection, conn_meta_dao, statement);
}

// Writers of one connection's row take their turns, the first enrichments (no row yet) included.
template <class Ctx> asio::awaitable<Result<void>> lock_conn_meta(Ctx& ctx, const ConnectionId& connection) {
  co_return co_await lock_key(ctx, conn_meta_dao, "conn_meta", "", connection.to_text());
}

template <class Ctx> asio::awaitable<Result<void>> write_conn_meta(Ctx& ctx, const ConnMetaDao& row) {
  QX_CO_TRY(auto statement, dao_insert(row));
  append_on_conflict_update(statement, {"connection_id"},
                            {"conn_name", "project_id", "updated_on", "payload", "needs_embedding", "schema_hash",
                             "checked_on", "classified_on", "embedded_on"});
  const auto bindings = dao_bindings(row);
  QX_CO_CHECK(co_await qx::database::execute_of(*ctx.connection, conn_meta_dao, statement, bindings));
  co_return Result<void>{};
}

const StoreList<ConnMetaDao, ConnMetaListService::Ctx> conn_meta_list{
    AgentList::ConnMeta, conn_meta_dao, conn_meta_list_columns, conn_meta_cursor_text<ConnMetaRead>,
    [](const ConnMetaRead& row) -> std::string { return cursor_text_of_connection_id(row.connection_id); }};

asio::awaitable<Result<qx::objects::ListResponse<ConnMetaRead>>> list_conn_meta(ConnMetaListService::Ctx& ctx) {
  return list_store_rows(ctx, conn_meta_list);
}

asio::awaitable<Result<PayloadRead>> read_conn_meta(ConnMetaReadService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  QX_CO_TRY(auto row, co_await find_conn_meta(ctx, ctx.request.params.connection_id));
  if (!row)
    co_return std::unexpected(not_found("connection metadata"));
  co_return payload_read(row->payload.view());
}

asio::awaitable<Result<std::monostate>> upsert_conn_meta(ConnMetaUpsertService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  const ConnectionId& connection = ctx.request.params.connection_id;
  QX_CO_CHECK(co_await lock_conn_meta(ctx, connection));
  QX_CO_TRY(auto stored, co_await find_conn_meta(ctx, connection));
  if (!stored)
    co_return std::monostate{}; // the upsert never creates a row
  const DocUpsert& body = ctx.request.body;
  boost::json::object document = object_or_empty(stored->payload.view());
  merge_top_level(document, body.payload);
  ConnMetaDao row = std::move(*stored);
  row.payload = text_of<Payload>(compact_json(document));
  row.updated_on = request_time(ctx.request.context);
  if (body.needs_embedding)
    row.needs_embedding = *body.needs_embedding;
  QX_CO_CHECK(co_await write_conn_meta(ctx, row));
  co_return std::monostate{};
}

asio::awaitable<Result<std::monostate>> enrich_conn_meta(ConnEnrichmentService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  const ConnectionId& connection = ctx.request.params.connection_id;
  QX_CO_CHECK(co_await lock_conn_meta(ctx, connection));
  QX_CO_TRY(auto stored, co_await find_conn_meta(ctx, connection));
  const ConnMetaDao row = enriched_conn_meta(stored, connection, ctx.request.body, request_time(ctx.request.context));
  QX_CO_CHECK(co_await write_conn_meta(ctx, row));
  co_return std::monostate{};
}

asio::awaitable<Result<std::monostate>> mark_conn_checked(ConnMetaCheckedService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  const ConnectionId& connection = ctx.request.params.connection_id;
  QX_CO_CHECK(co_await lock_conn_meta(ctx, connection));
  QX_CO_TRY(auto stored, co_await find_conn_meta(ctx, connection));
  if (!stored)
    co_return std::monostate{};
  stored->checked_on = request_time(ctx.request.context);
  QX_CO_CHECK(co_await write_conn_meta(ctx, *stored));
  co_return std::monostate{};
}

asio::awaitable<Result<std::monostate>> refresh_conn(ConnMetaRefreshService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  const ConnectionId& connection = ctx.request.params.connection_id;
  QX_CO_CHECK(co_await lock_conn_meta(ctx, connection));
  QX_CO_TRY(auto stored, co_await find_conn_meta(ctx, connection));
  if (!stored)
    co_return std::monostate{};
  stored->checked_on.reset();
  stored->classified_on.reset();
  QX_CO_CHECK(co_await write_conn_meta(ctx, *stored));
  co_return std::monostate{};
}

} // namespace

ConnMetaDao enriched_conn_meta(const std::optional<ConnMetaDao>& stored, const ConnectionId& connection,
                               const ConnEnrichmentUpsert& body, const AtTime& now) {
  boost::json::object document;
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

  std::optional<AtTime> classified_on;
  if (classified)
    classified_on = now;
  else if (stored)
    classified_on = stored->classified_on;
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
