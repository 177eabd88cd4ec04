// A new collection in the request's project and, for a source or destination collection, its
// connection: planned without writing, then the store entry, then the catalog rows in one
// transaction; the store entry is dropped again when the rows do not commit.
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "collections/collection_steps.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/projects/error_codes.hpp"
#include "qx/queries/daos/collections.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::projects {

namespace asio = boost::asio;

namespace {

namespace steps = collection_steps;
using CreatePlanCtx = CollectionCreatePlanService::Ctx;
using CreateWriteCtx = CollectionCreateWriteService::Ctx;

// The seeded groups whose collections carry a connection; every other group holds data factories.
objects::CollectionType collection_type_of(const objects::GroupId& group) {
  static const objects::GroupId sources = objects::GroupId::parse("0000000000000000000000020c").value();
  static const objects::GroupId destinations = objects::GroupId::parse("0000000000000000000000020g").value();
  if (group == sources)
    return objects::CollectionType::Source;
  if (group == destinations)
    return objects::CollectionType::Destination;
  return objects::CollectionType::DataFactory;
}

bool carries_connection_info(const records::CollectionCreate& create) {
  return create.connection || create.secrets || create.vars;
}

// A data factory carries no connection; a source or destination one is created with its complete
// triple, every entry with a value since nothing is stored yet.
Result<std::optional<ConnectionDocument>> checked_connection(const records::CollectionCreate& create,
                                                             objects::CollectionType type) {
  if (type == objects::CollectionType::DataFactory) {
    if (carries_connection_info(create))
      return fail(InlineError::at(
          ApiError::InputError,
          fmt::format("collection '{}' resolves to a DataFactory and cannot carry connection info", create.name.str()),
          codes::data_factory_created_with_connection));
    return std::optional<ConnectionDocument>();
  }
  if (!create.connection || !create.secrets || !create.vars)
    return fail(InlineError::at(
        ApiError::InputError,
        "a source/destination collection is created WITH its connection: the payload must include the dehydrated "
        "connection, its secrets and its vars (the lists may be empty)",
        codes::created_without_connection));
  auto document = QX_TRY(derive_connection_document(create.connection->document, *create.secrets, *create.vars));
  if (!document.keep_secrets.empty() || !document.keep_vars.empty())
    return fail(InlineError::at(
        ApiError::InputError,
        "secrets/vars without a value mean 'keep the stored value', but nothing is stored yet for a new collection",
        codes::created_keeping_unstored_values));
  return std::optional<ConnectionDocument>(std::move(document));
}

records::ConnectionDB connection_row(const ConnectionDocument& document, const records::RequestContext& requester) {
  const objects::AtTime at(requester.time);
  return records::ConnectionDB{
      objects::ConnectionId::new_id(), document.kind, at, requester.user_id, at, requester.user_id};
}

asio::awaitable<Result<CollectionCreatePlan>> plan_collection_create(CreatePlanCtx& ctx) {
  const records::CollectionCreate& create = ctx.request.body;
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::DevelopProject, authz::project_scope(ctx.project_id)));
  QX_CO_TRY(auto group, co_await queries::group_named(*ctx.connection, create.group));
  const objects::CollectionType type = collection_type_of(group.id);
  QX_CO_CHECK(co_await steps::require_manage_when_connected(ctx, type));
  QX_CO_CHECK(co_await queries::assert_collection_name_free(*ctx.connection, create.name));
  QX_CO_TRY(auto document, checked_connection(create, type));
  std::optional<records::ConnectionDB> connection;
  if (document)
    connection = connection_row(*document, ctx.request.context);
  co_return CollectionCreatePlan{create, std::move(connection), objects::CollectionId::new_id(), group.id, type};
}

records::CollectionCreateDB collection_row(const CollectionCreatePlan& plan, const records::RequestContext& requester) {
  const objects::AtTime at(requester.time);
  std::optional<objects::ConnectionId> connection_id;
  if (plan.connection)
    connection_id = plan.connection->id;
  return records::CollectionCreateDB{plan.collection_id,      plan.create.name,
                                     plan.create.description, at,
                                     requester.user_id,       at,
                                     requester.user_id,       std::nullopt,
                                     plan.group_id,           plan.create.base_path,
                                     plan.collection_type,    connection_id};
}

// A project deleted since the plan was made takes no new collection. The share lock holds the
// project's row until this transaction ends: a delete that locked it first is waited for and leaves
// no active row to find, and a delete that comes later waits and then sees the new collection.
asio::awaitable<Result<void>> require_active_project(steps::Db& db, const objects::ProjectId& project) {
  co_return co_await queries::share_active_project(db, project);
}

asio::awaitable<Result<records::CollectionRead>> write_collection_create(CreateWriteCtx& ctx) {
  const CollectionCreatePlan& plan = ctx.request.body;
  steps::Db& db = *ctx.connection;
  QX_CO_CHECK(co_await require_active_project(db, ctx.project_id));
  if (plan.connection) {
    QX_CO_CHECK(co_await queries::insert_connection_row(db, *plan.connection));
  }
  const records::CollectionCreateDB row = collection_row(plan, ctx.request.context);
  QX_CO_CHECK(co_await queries::insert_collection_row(db, row));
  co_return co_await steps::read_back_collection(db, plan.collection_id);
}

// The document as stored: the body's, with the collection's name at its top level.
Result<records::ConnectionUpsert> stored_connection(const CollectionCreatePlan& plan) {
  boost::json::value document = plan.create.connection->document;
  boost::json::object* object = document.if_object();
  if (object == nullptr)
    return fail(InlineError::at(ApiError::InternalError, "the connection document is not a JSON object",
                                codes::created_document_not_an_object));
  (*object)["name"] = boost::json::string(plan.create.name.str());
  return records::ConnectionUpsert{records::ConnectionDocument{std::move(document)}, plan.create.secrets,
                                   plan.create.vars};
}

// From the store write on: the store entry, the catalog rows, and the entry's removal when the rows
// did not commit.
asio::awaitable<Result<CollectionCreateService::Response>>
store_then_write(CollectionCreateWriteService write, bridge::BridgeProviderHandle bridge,
                 records::RequestContext context, objects::ProjectId project_id, CollectionCreatePlan plan) {
  bridge::ConnectionStore& store = bridge->connections();
  std::optional<objects::ConnectionId> stored;
  if (plan.connection) {
    QX_CO_TRY(auto upsert, stored_connection(plan));
    QX_CO_CHECK(co_await store.upsert(project_id, plan.connection->id, plan.create.name, plan.collection_id, upsert));
    stored = plan.connection->id;
  }
  CollectionCreateWriteService::Request request{{std::move(context), {}, std::move(plan)}, project_id};
  auto written = co_await write.call(std::move(request));
  if (!written && stored) {
    auto dropped = co_await store.drop_connection(project_id, *stored);
    if (!dropped)
      steps::log_store_warning("could not drop the connection's store content", dropped.error());
  }
  if (!written)
    co_return std::unexpected(std::move(written).error());
  co_return records::ctx_response(std::move(written->data));
}

} // namespace

template class PlanThenWriteService<CollectionCreatePlanService, CollectionCreateWriteService, records::CollectionRead,
                                    AfterPlan::RunsToEnd>;

CollectionCreateService collection_create_service(std::shared_ptr<database::ServingPool> pool,
                                                  std::shared_ptr<authz::SqlRbacSource> rbac,
                                                  bridge::BridgeProviderHandle bridge) {
  CollectionCreatePlanService plan(pool, std::move(rbac), plan_collection_create);
  CollectionCreateWriteService write(std::move(pool), write_collection_create);
  return CollectionCreateService(std::move(plan), std::move(write), std::move(bridge), store_then_write);
}

} // namespace qx::projects

QX_SERVICE_ENVELOPE(qx::projects::CollectionCreatePlanService);
QX_SERVICE_ENVELOPE(qx::projects::CollectionCreateWriteService);
