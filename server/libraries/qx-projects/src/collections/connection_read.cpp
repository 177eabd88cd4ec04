/*
 * Reads a collection's stored connection in two stages: a catalog lookup that checks manage rights
 * and yields the connection id, then a read of the connection store under that id. The lookup is a
 * service of its own, and when it fails the call ends before the store is asked. The answer is the
 * store's entry with the catalog's id set on it.
 */
#include "qx/projects/connection_read.hpp"

#include <string_view>
#include <utility>

#include "qx/authz/rbac/layers.hpp"
#include "qx/projects/active_collection.hpp"
#include "qx/projects/error_codes.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::projects {

namespace asio = boost::asio;

namespace {

Result<objects::ConnectionId> put_connection_id(const records::ActiveCollectionDB& collection) {
  if (!collection.connection_id)
    return fail(InlineError::at(ApiError::NotFound, "the collection has no connection configured",
                                codes::read_without_configured_connection));
  return *collection.connection_id;
}

// The order of the steps picks the error a caller sees: rights, then the collection's existence,
// then the data factory refusal, then a missing connection.
asio::awaitable<Result<objects::ConnectionId>> look_up_connection_id(ConnectionIdLookup::Ctx& ctx) {
  const authz::Scope scope = authz::project_scope(ctx.project_id);
  QX_CO_CHECK(co_await authz::require_step(ctx, authz::requirements::ManageProject, scope));
  const objects::CollectionIdName& collection_ref = ctx.request.params.collection;
  QX_CO_TRY(auto collection, co_await find_active_collection(*ctx.connection, collection_ref));
  QX_CO_CHECK(reject_data_factory_collection(collection));
  co_return put_connection_id(collection);
}

} // namespace

ConnectionIdLookup connection_id_lookup(std::shared_ptr<database::ServingPool> pool,
                                        std::shared_ptr<authz::SqlRbacSource> rbac) {
  return ConnectionIdLookup(std::move(pool), std::move(rbac), look_up_connection_id);
}

ConnectionReadService::ConnectionReadService(ConnectionIdLookup lookup, bridge::BridgeProviderHandle bridge)
    : lookup_(std::move(lookup)), bridge_(std::move(bridge)) {}

asio::awaitable<Result<ConnectionReadService::Response>> ConnectionReadService::call(Request request) const {
  // Copied out before the request is moved into the lookup, because the store read needs it
  // afterwards.
  const objects::ProjectId project_id = request.project_id;
  QX_CO_TRY(auto looked_up, co_await lookup_.call(std::move(request)));
  const objects::ConnectionId connection_id = looked_up.data;
  // The coroutine frame holds its own handle, so the store read does not lean on this service
  // object's member.
  bridge::BridgeProviderHandle bridge = bridge_;
  QX_CO_TRY(auto stored, co_await bridge->connections().read(project_id, connection_id));
  // The id comes from the catalog, whatever the store's read left in that field.
  stored.id = connection_id;
  // The lookup's context (errors, warnings, notifications) is not passed on: the answer's is empty.
  co_return records::ctx_response(std::move(stored));
}

ConnectionReadService connection_read_service(std::shared_ptr<database::ServingPool> pool,
                                              std::shared_ptr<authz::SqlRbacSource> rbac,
                                              bridge::BridgeProviderHandle bridge) {
  return ConnectionReadService(connection_id_lookup(std::move(pool), std::move(rbac)), std::move(bridge));
}

} // namespace qx::projects

QX_SERVICE_ENVELOPE(qx::projects::ConnectionIdLookup);
