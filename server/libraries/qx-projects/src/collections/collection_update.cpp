// A collection's name, description and base path. A renamed collection with a connection has its
// stored document renamed first; the rename is set back when the catalog write does not commit.
#include <utility>

#include "collections/collection_steps.hpp"
#include "qx/projects/active_collection.hpp"
#include "qx/queries/daos/collections.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::projects {

namespace asio = boost::asio;

namespace {

namespace steps = collection_steps;
using UpdatePlanCtx = CollectionUpdatePlanService::Ctx;
using UpdateWriteCtx = CollectionUpdateWriteService::Ctx;

// A null base path removes the collection's own path, so it counts as a change; null name and
// description do not.
Result<void> reject_empty_update(const records::CollectionUpdate& update) {
  // The fields are tested for having been sent, not for differing: a name equal to the stored one
  // passes here and still leads to a catalog write.
  if (!update.name && !update.description && !update.base_path)
    return fail(CollectionError{CollectionError::Kind::UpdateRequestHasNothingToUpdate});
  return {};
}

// A field that was not sent takes its stored value, so the write can set all of these columns
// without losing one. A base path sent as null is present with an empty inner value, so value_or
// yields that empty path and not the stored one.
CollectionUpdateDB collection_update_of(const records::ActiveCollectionDB& stored,
                                        const records::CollectionUpdate& update,
                                        const records::RequestContext& requester) {
  return CollectionUpdateDB{update.name.value_or(stored.name), update.description.value_or(stored.description),
                            update.base_path.value_or(stored.base_path), objects::AtTime(requester.time),
                            requester.user_id};
}

// A new name must be free; the stored connection follows it.
asio::awaitable<Result<std::optional<ConnectionRenamePlan>>>
plan_rename(steps::Db& db, const records::ActiveCollectionDB& stored, const records::CollectionUpdate& update) {
  // Sending "orders" over a stored "orders" is no rename and ends here, before the free-name check
  // could meet the collection's own name.
  if (!update.name || update.name->str() == stored.name.str())
    co_return std::nullopt;
  QX_CO_CHECK(co_await queries::assert_collection_name_free(db, *update.name));
  // Without a connection there is no stored document to rename; the new name still reaches the
  // catalog through the row.
  if (!stored.connection_id)
    co_return std::nullopt;
  // The old name travels beside the new one because the undo needs it after a failed catalog
  // write.
  co_return ConnectionRenamePlan{stored.name, *update.name, *stored.connection_id, stored.id};
}

// Checks that can refuse the update run here, before the store or the catalog is changed. The
// collection is loaded before the second rights check because its type decides whether manage
// rights are needed too. An empty request is reported only to a caller who has passed both.
asio::awaitable<Result<CollectionUpdatePlan>> plan_collection_update(UpdatePlanCtx& ctx) {
  const records::CollectionUpdate& update = ctx.request.body;
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::DevelopProject, authz::project_scope(ctx.project_id)));
  QX_CO_TRY(auto stored, co_await find_active_collection(*ctx.connection, ctx.request.params.collection));
  QX_CO_CHECK(co_await steps::require_manage_when_connected(ctx, stored.collection_type));
  QX_CO_CHECK(reject_empty_update(update));
  CollectionUpdateDB row = collection_update_of(stored, update, ctx.request.context);
  QX_CO_TRY(auto rename, co_await plan_rename(*ctx.connection, stored, update));
  co_return CollectionUpdatePlan{std::move(row), std::move(rename), stored.id};
}

asio::awaitable<Result<void>> write_collection_row(steps::Db& db, const CollectionUpdatePlan& plan) {
  const CollectionUpdateDB& row = plan.update;
  co_return co_await queries::write_collection_update(db, plan.collection_id, row.name, row.description, row.base_path,
                                                      row.modified_on, row.modified_by_id);
}

asio::awaitable<Result<records::CollectionRead>> write_collection_update(UpdateWriteCtx& ctx) {
  const CollectionUpdatePlan& plan = ctx.request.body;
  QX_CO_CHECK(co_await write_collection_row(*ctx.connection, plan));
  // Read on the connection that wrote the row, so the answer carries the new values. An error here
  // fails the write service too, and so also sets a store rename back.
  co_return co_await steps::read_back_collection(*ctx.connection, plan.collection_id);
}

// From the store rename on: the catalog write, and the rename set back when it did not commit.
asio::awaitable<Result<CollectionUpdateService::Response>>
rename_then_write(CollectionUpdateWriteService write, bridge::BridgeProviderHandle bridge,
                  records::RequestContext context, objects::ProjectId project_id, CollectionUpdatePlan plan) {
  // The handle is a by-value parameter, so the coroutine frame holds it for as long as this
  // reference is used across the awaits.
  bridge::ConnectionStore& store = bridge->connections();
  // A copy, because plan is moved into the write request below while the undo still needs the ids
  // and the old name.
  const std::optional<ConnectionRenamePlan> rename = plan.rename;
  if (rename) {
    // A failure here returns before the catalog write has begun.
    QX_CO_CHECK(co_await rename_stored_connection(store, project_id, rename->connection_id, rename->collection_id,
                                                  rename->new_name));
  }
  CollectionUpdateWriteService::Request request{{std::move(context), {}, std::move(plan)}, project_id};
  // The result is held and not returned at once on error, because the undo has to run first.
  auto written = co_await write.call(std::move(request));
  if (!written && rename) {
    // The same call with the names swapped is the undo: "a" became "b" in the store, the catalog
    // write failed, so the document is named "a" again.
    auto reverted = co_await rename_stored_connection(store, project_id, rename->connection_id, rename->collection_id,
                                                      rename->old_name);
    if (!reverted)
      steps::log_store_warning("could not revert the connection store rename; upsert the connection to repair",
                               reverted.error());
  }
  // The caller gets the catalog write's error even when the undo failed as well; that second error
  // goes to the log alone.
  if (!written)
    co_return std::unexpected(std::move(written).error());
  co_return records::ctx_response(std::move(written->data));
}

} // namespace

// RunsToEnd covers the whole of rename_then_write, so a client that leaves between the store
// rename and the catalog write does not stop the undo. The plan phase lies outside it and can
// still be cancelled.
template class PlanThenWriteService<CollectionUpdatePlanService, CollectionUpdateWriteService, records::CollectionRead,
                                    AfterPlan::RunsToEnd>;

CollectionUpdateService collection_update_service(std::shared_ptr<database::ServingPool> pool,
                                                  std::shared_ptr<authz::SqlRbacSource> rbac,
                                                  bridge::BridgeProviderHandle bridge) {
  // The pool is copied here and moved in the next statement, so the two must keep this order.
  CollectionUpdatePlanService plan(pool, std::move(rbac), plan_collection_update);
  // The write service gets no role source: the rights were settled by the plan.
  CollectionUpdateWriteService write(std::move(pool), write_collection_update);
  return CollectionUpdateService(std::move(plan), std::move(write), std::move(bridge), rename_then_write);
}

} // namespace qx::projects

QX_SERVICE_ENVELOPE(qx::projects::CollectionUpdatePlanService);
QX_SERVICE_ENVELOPE(qx::projects::CollectionUpdateWriteService);
