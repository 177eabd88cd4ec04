/*
 * Lists, reads, replaces and disables registry entries, which are keyed by kind, system flag and
 * doc_id. Reads may target system entries, but both writers refuse them through reject_system_row
 * before touching the store. An upsert writes a complete row without reading the old one, and a
 * delete writes a disabled row in place of the entry.
 */
#include "qz/aiagent/services/registry_services.hpp"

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

const StoreList<RegistryRowDao, RegistryListService::Ctx> registry_list{
    AgentList::Registry, registry_cursor_text<RegistryRead>,
    [](const RegistryRead& row) -> std::string { return row.id.to_string(); }};

asio::awaitable<Result<qx::objects::ListResponse<RegistryRead>>> list_registry(RegistryListService::Ctx& ctx) {
  return list_store_rows(ctx, registry_list);
}

asio::awaitable<Result<RegistryRead>> read_registry(RegistryReadService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  const RegistryParam& key = ctx.request.params;
  // The system flag is part of the key, so the caller must say which entry it wants; a system
  // entry is not tried as a fallback for an ordinary one.
  QX_CO_TRY(auto row, co_await registry_row_by_key(*ctx.connection, key.kind, key.system, key.doc_id,
                                                   DaoKind<RegistryRowDao>::display_name));
  if (!row)
    co_return std::unexpected(not_found("registry entry"));
  co_return view_from_row(std::move(*row));
}

asio::awaitable<Result<std::monostate>> upsert_registry(RegistryUpsertService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  const RegistryParam& key = ctx.request.params;
  QX_CO_CHECK(reject_system_row(key.system, "registry entries"));
  const RegistryUpsert& body = ctx.request.body;
  // The payload is taken from the body alone and not merged with a stored one, so no read or turn
  // is needed first. Enabled(true) means that writing to a deleted key sends it as an enabled
  // entry again.
  const RegistryDao row{key.kind,
                        key.system,
                        key.doc_id,
                        text_of<Payload>(compact_json(body.payload)),
                        body.tombstone,
                        AtTime(ctx.request.context.time),
                        body.needs_embedding,
                        std::nullopt,
                        Enabled(true)};
  QX_CO_CHECK(co_await registry_row_upsert(*ctx.connection, row));
  co_return std::monostate{};
}

asio::awaitable<Result<std::monostate>> delete_registry(RegistryDeleteService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  const RegistryParam& key = ctx.request.params;
  QX_CO_CHECK(reject_system_row(key.system, "registry entries"));
  // Only the row's existence decides, and rows are never removed, so no lock is needed here.
  QX_CO_TRY(auto stored, co_await registry_row_by_key(*ctx.connection, key.kind, key.system, key.doc_id,
                                                      DaoKind<RegistryDao>::display_name));
  // Deleting an unknown key succeeds and leaves no disabled row behind, so a delete can be
  // repeated.
  if (!stored)
    co_return std::monostate{};
  // Deletion is expressed by Enabled(false), not by the tombstone flag. The payload is emptied to
  // an object, which still parses, and the embedding flag is off so the deleted entry does not
  // wait for a vector.
  const RegistryDao row{key.kind,
                        key.system,
                        key.doc_id,
                        text_of<Payload>("{}"),
                        Tombstone(false),
                        AtTime(ctx.request.context.time),
                        NeedsEmbedding(false),
                        std::nullopt,
                        Enabled(false)};
  QX_CO_CHECK(co_await registry_row_upsert(*ctx.connection, row));
  co_return std::monostate{};
}

} // namespace

// Shared with the embedding services. The text in what completes the message: "registry entries"
// gives "system=true registry entries are provisioning-owned and cannot be modified via the API".
// Call it before any write that takes a system flag from the request.
Result<void> reject_system_row(System system, std::string_view what) {
  if (!system.value())
    return {};
  return std::unexpected(QxError::from_located_error(
      qx::InlineError::at(qx::ApiError::Forbidden,
                          fmt::format("system=true {} are provisioning-owned and cannot be modified via the API", what),
                          codes::system_row_read_only)));
}

RegistryListService registry_list_service(const AgentStoreResources& r) {
  return RegistryListService(r.store, r.rbac, list_registry);
}
RegistryReadService registry_read_service(const AgentStoreResources& r) {
  return RegistryReadService(r.store, r.rbac, read_registry);
}
RegistryUpsertService registry_upsert_service(const AgentStoreResources& r) {
  return RegistryUpsertService(r.store, r.rbac, upsert_registry);
}
RegistryDeleteService registry_delete_service(const AgentStoreResources& r) {
  return RegistryDeleteService(r.store, r.rbac, delete_registry);
}

} // namespace qz::aiagent

QX_SERVICE_ENVELOPE(qz::aiagent::RegistryListService);
QX_SERVICE_ENVELOPE(qz::aiagent::RegistryReadService);
QX_SERVICE_ENVELOPE(qz::aiagent::RegistryUpsertService);
QX_SERVICE_ENVELOPE(qz::aiagent::RegistryDeleteService);
