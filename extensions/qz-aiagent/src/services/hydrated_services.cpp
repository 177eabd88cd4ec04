/*
 * Reads a connection with its secrets, starting from a project reference and a collection name.
 * HydratedConnectionService::call runs the steps in order: resolve_target checks the caller and
 * finds the project, find_connection gets the connection id within that project's scope, and the
 * bridge reads the connection. Each step needs the result of the one before, and the first failure
 * ends the call.
 */
#include "qz/aiagent/services/hydrated_services.hpp"

#include <fmt/format.h>

#include "qx/authz/bootstrap.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/tower/service_envelope.hpp"
#include "qz/aiagent/error_codes.hpp"

namespace qz::aiagent {

namespace {

namespace asio = boost::asio;

QxError hydrated_error(qx::ApiError kind, std::string message, qx::InlineCode site) {
  return QxError::from_located_error(qx::InlineError::at(kind, std::move(message), site));
}

QxError project_not_found(std::string_view project) {
  return hydrated_error(qx::ApiError::NotFound, fmt::format("project '{}' not found", project),
                        codes::hydrated_project_not_found);
}

asio::awaitable<Result<HydratedTarget>> resolve_target(HydratedTargetService::Ctx& ctx) {
  // Comes before any lookup, so a caller with another identity gets Forbidden whether or not the
  // project exists.
  QX_CO_CHECK(require_agent_identity(ctx.request.context));
  const HydratedConnParam& path = ctx.request.params;
  const objects::ProjectIdName reference(path.project);
  auto project =
      co_await qx::queries::select_one_by(*ctx.connection, qx::queries::relations::projects_active, reference);
  // Only a missing project gets the message that names it; the other lookup errors are passed on
  // unchanged below.
  if (!project && project.error().api_error() == qx::ApiError::NotFound)
    co_return std::unexpected(project_not_found(path.project.view()));
  if (!project)
    co_return std::unexpected(std::move(project).error());
  // Parsed after the project lookup, so a bad name under an unknown project is reported as the
  // missing project.
  auto collection = objects::CollectionIdName::parse(path.conn_name);
  if (!collection)
    co_return std::unexpected(hydrated_error(qx::ApiError::InputError,
                                             fmt::format("invalid collection name: {}", collection.error().message()),
                                             codes::hydrated_invalid_collection_name));
  // The context travels along because the caller gives its request away and needs the context for
  // the second step.
  co_return HydratedTarget{std::move(*collection), ctx.request.context, project->id};
}

asio::awaitable<Result<ConnectionId>> find_connection(HydratedCollectionService::Ctx& ctx) {
  // No project condition: the project's scope on the connection keeps every other project out.
  QX_CO_TRY(auto collection,
            co_await qx::queries::select_one_by(*ctx.connection, qx::queries::relations::collections_active,
                                                ctx.request.params.collection));
  // Tested before the connection id, so a DataFactory is answered as a wrong kind of collection
  // (InputError) and not as one that lacks its connection (NotFound).
  if (collection.collection_type == objects::CollectionType::DataFactory)
    co_return std::unexpected(hydrated_error(
        qx::ApiError::InputError,
        fmt::format("collection '{}' is a DataFactory and does not carry connection info", collection.name.str()),
        codes::hydrated_data_factory_without_connection));
  if (!collection.connection_id)
    co_return std::unexpected(hydrated_error(qx::ApiError::NotFound, "the collection has no connection configured",
                                             codes::hydrated_without_configured_connection));
  co_return *collection.connection_id;
}

} // namespace

// Compares the user id with one fixed service identity; no role or permission is consulted, so an
// administrator is refused too.
Result<void> require_agent_identity(const records::RequestContext& context) {
  if (context.user_id == qx::authz::aiagent_user_id)
    return {};
  return std::unexpected(hydrated_error(
      qx::ApiError::Forbidden,
      "reading a connection's secrets is a server-only operation restricted to the AI agent service identity",
      codes::hydrated_read_needs_agent_identity));
}

HydratedTargetService hydrated_target_service(std::shared_ptr<CatalogPool> catalog) {
  return HydratedTargetService(std::move(catalog), resolve_target);
}

// Meant to run after the target service: find_connection makes no identity check of its own and
// counts on a request already scoped to the project.
HydratedCollectionService hydrated_collection_service(std::shared_ptr<CatalogPool> catalog) {
  return HydratedCollectionService(std::move(catalog), find_connection);
}

HydratedConnectionService::HydratedConnectionService(HydratedTargetService target, HydratedCollectionService collection,
                                                     qx::bridge::BridgeProviderHandle bridge)
    : target_(std::move(target)), collection_(std::move(collection)), bridge_(std::move(bridge)) {}

asio::awaitable<Result<HydratedConnectionService::Response>> HydratedConnectionService::call(Request request) const {
  // Tested first, so without a bridge the call fails before it touches the catalog.
  if (!bridge_)
    co_return std::unexpected(QxError::from_located_error(
        qx::InlineError::at(qx::ApiError::InternalError, "the hydrated connection read is not configured",
                            codes::hydrated_read_not_configured)));
  // The request is moved from here and must not be read afterwards; what the later steps need
  // comes back in HydratedTarget.
  QX_CO_TRY(auto resolved, co_await target_.call(std::move(request)));
  HydratedTarget target = std::move(resolved.data);
  const ProjectId project_id = target.project_id;
  // The project id set here is what confines the collection lookup, since find_connection adds no
  // project condition. Without it, a collection of the same name in another project could match.
  tower::ScopedRequest<records::ReadRequest<records::CollectionParam>> scoped{
      {target.context, {std::move(target.collection)}}, project_id};
  QX_CO_TRY(auto found, co_await collection_.call(std::move(scoped)));
  const ConnectionId connection_id = found.data;
  // This local copy gives the coroutine its own handle while it is suspended in the read.
  qx::bridge::BridgeProviderHandle bridge = bridge_;
  QX_CO_TRY(auto hydrated, co_await bridge->connections().read_hydrated(project_id, connection_id));
  // The pipelines' messages are not passed on: the answer's context is empty.
  co_return records::ctx_response(std::move(hydrated));
}

} // namespace qz::aiagent

QX_SERVICE_ENVELOPE(qz::aiagent::HydratedTargetService);
QX_SERVICE_ENVELOPE(qz::aiagent::HydratedCollectionService);
