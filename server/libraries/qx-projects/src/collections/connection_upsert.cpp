// The connection upsert: checked against the catalog (a connected collection, the same connector
// kind), then written to the store as sent. The catalog itself is not changed.
#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "collections/collection_steps.hpp"
#include "qx/projects/active_collection.hpp"
#include "qx/projects/error_codes.hpp"
#include "qx/queries/daos/functions.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::projects {

namespace asio = boost::asio;

namespace {

using UpsertPlanCtx = ConnectionUpsertPlanService::Ctx;

// Presence is required, not content: an empty list passes and a list that was not sent fails. The
// plan dereferences all three parts right after this check, so it has to come first.
Result<void> require_complete_upsert(const records::ConnectionUpsert& upsert) {
  if (!upsert.connection || !upsert.secrets || !upsert.vars)
    return fail(InlineError::at(ApiError::InputError,
                                "a connection upsert must include the dehydrated connection, its secrets and its "
                                "vars (the lists may be empty)",
                                codes::upsert_incomplete));
  return {};
}

// The same condition as for a read, under a code of its own, so a client can tell which operation
// was refused.
Result<objects::ConnectionId> configured_connection(const records::ActiveCollectionDB& collection) {
  if (!collection.connection_id)
    return fail(InlineError::at(ApiError::NotFound, "the collection has no connection configured",
                                codes::upsert_without_configured_connection));
  return *collection.connection_id;
}

// Only the connector kind is held fixed, compared as text; this check lets every other part of the
// document change.
Result<void> require_same_kind(const records::ConnectionDB& stored, const ConnectionDocument& document) {
  if (stored.kind.str() != document.kind.str())
    return fail(InlineError::at(
        ApiError::InputError,
        fmt::format("the connection's connector kind is '{}' and cannot change (got '{}'); delete and recreate the "
                    "collection to use a different connector",
                    stored.kind.str(), document.kind.str()),
        codes::connector_kind_changed));
  return {};
}

// Settles what the catalog and the request alone can answer, and changes nothing. The request's
// shape and keys are checked before the connection id is needed, so a malformed upsert gets its
// input error even when the collection has no connection.
asio::awaitable<Result<ConnectionResolution>> resolve_connection_upsert(UpsertPlanCtx& ctx) {
  const records::ConnectionUpsert& upsert = ctx.request.body;
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ManageProject, authz::project_scope(ctx.project_id)));
  QX_CO_TRY(auto collection, co_await find_active_collection(*ctx.connection, ctx.request.params.collection));
  QX_CO_CHECK(reject_data_factory_collection(collection));
  QX_CO_CHECK(require_complete_upsert(upsert));
  QX_CO_TRY(auto document, derive_connection_document(upsert.connection->document, *upsert.secrets, *upsert.vars));
  QX_CO_TRY(auto connection_id, configured_connection(collection));
  QX_CO_TRY(auto stored, co_await queries::connection_of_id(*ctx.connection, connection_id));
  QX_CO_CHECK(require_same_kind(stored, document));
  // The upsert is a reference into the request context, so it is copied here: the store phase runs
  // after the plan service has returned. The document beside it holds only the kind and the keys
  // to keep, not what is to be stored.
  co_return ConnectionResolution{std::move(stored), std::move(document), collection.name, collection.id, upsert};
}

// Entries sent without a value must find a stored value of the same kind (secret or var).
std::vector<std::string> missing_kept_keys(const ConnectionDocument& document, const records::ConnectionRead& stored) {
  std::vector<std::string> missing;
  auto collect = [&](const std::vector<std::string>& kept, const std::vector<std::string>& names) {
    for (const std::string& key : kept)
      if (std::find(names.begin(), names.end(), key) == names.end())
        missing.push_back(key);
  };
  // Kept secrets a, b and kept var c against stored secret a and stored vars b, c give b as
  // missing: it is stored, but as a var.
  collect(document.keep_secrets, stored.secret_names);
  collect(document.keep_vars, stored.var_names);
  return missing;
}

asio::awaitable<Result<void>> check_kept_keys(bridge::ConnectionStore& store, const objects::ProjectId& project_id,
                                              const ConnectionResolution& resolution) {
  const ConnectionDocument& document = resolution.document;
  // With nothing to keep the store is not read, so an upsert that sends every value does not need
  // an existing entry to get past this check.
  if (document.keep_secrets.empty() && document.keep_vars.empty())
    co_return Result<void>{};
  QX_CO_TRY(auto stored, co_await store.read(project_id, resolution.connection.id));
  // The missing keys of both lists go into one error, so the caller can mend them all at once.
  if (auto missing = missing_kept_keys(document, stored); !missing.empty())
    co_return fail(InlineError::at(
        ApiError::InputError,
        fmt::format("secrets/vars marked 'keep the stored value' are not in the store: {}", fmt::join(missing, ", ")),
        codes::kept_values_not_stored));
  co_return Result<void>{};
}

// The store write of the upsert, once the catalog agreed: the kept entries checked, then the document.
asio::awaitable<Result<ConnectionUpsertService::Response>>
check_then_store(NoCatalogWrite, bridge::BridgeProviderHandle bridge, records::RequestContext,
                 objects::ProjectId project_id, ConnectionResolution resolution) {
  // The two unnamed parameters are there because PlanThenWriteService calls its finish function
  // with the same five arguments whatever the service; this one has no catalog write and so no use
  // for the request's context.
  bridge::ConnectionStore& store = bridge->connections();
  // This comes before the upsert, so a key that cannot be kept is refused while the store is still
  // as it was.
  QX_CO_CHECK(co_await check_kept_keys(store, project_id, resolution));
  // The name and id of the collection come from the catalog row found by the plan, while the
  // connection, secrets and vars go as the client sent them.
  QX_CO_TRY(auto stored, co_await store.upsert(project_id, resolution.connection.id, resolution.collection_name,
                                               resolution.collection_id, resolution.upsert));
  stored.id = resolution.connection.id;
  co_return records::ctx_response(std::move(stored));
}

} // namespace

// The store upsert is the last step and no catalog write follows that would need an undo, so this
// service may stop with its request, unlike the collection update.
template class PlanThenWriteService<ConnectionUpsertPlanService, NoCatalogWrite, records::ConnectionRead,
                                    AfterPlan::StopsWithRequest>;

ConnectionUpsertService connection_upsert_service(std::shared_ptr<database::ServingPool> pool,
                                                  std::shared_ptr<authz::SqlRbacSource> rbac,
                                                  bridge::BridgeProviderHandle bridge) {
  // NoCatalogWrite fills the place where the collection update passes its write service.
  return ConnectionUpsertService(
      ConnectionUpsertPlanService(std::move(pool), std::move(rbac), resolve_connection_upsert), NoCatalogWrite{},
      std::move(bridge), check_then_store);
}

} // namespace qx::projects

QX_SERVICE_ENVELOPE(qx::projects::ConnectionUpsertPlanService);
