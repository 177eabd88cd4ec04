// Deleting a collection removes no row: the collection is renamed out of the way, its tables and
// functions and what hangs on them get "D" versions, functions elsewhere that read its tables are
// frozen, its trigger workers are told to stop; after the commit its stored connection is dropped.
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "collections/collection_steps.hpp"
#include "qx/common/logging.hpp"
#include "qx/projects/active_collection.hpp"
#include "qx/queries/daos/collections.hpp"
#include "qx/queries/daos/functions.hpp"
#include "qx/records/item_loops.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::projects {

namespace asio = boost::asio;

namespace {

namespace steps = collection_steps;
using DeleteLookupCtx = CollectionDeleteLookupService::Ctx;
using DeletionCtx = CollectionDeletionService::Ctx;

// The request's time and user, stamped on every version the delete writes.
struct Stamp {
  // Taken once per request, so all rows written by one delete carry the same time, however long
  // the steps take.
  objects::AtTime at;
  objects::UserId by;
};

// Copies one member out of each row, chosen by a pointer to member. Row order and repeats are
// kept: if two dependency rows name the same function, its id appears twice in the result.
template <class R, class Key, class Member> std::vector<Key> keys_of(const std::vector<R>& rows, Member member) {
  std::vector<Key> keys;
  keys.reserve(rows.size());
  for (const R& row : rows)
    keys.push_back(row.*member);
  return keys;
}

// ---- look-up ---------------------------------------------------------------------------------------

asio::awaitable<Result<records::ActiveCollectionDB>> look_up_collection(DeleteLookupCtx& ctx) {
  // Comes before the look-up, so a caller without the right is refused without learning whether
  // the collection exists.
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::DevelopProject, authz::project_scope(ctx.project_id)));
  QX_CO_TRY(auto collection, co_await find_active_collection(*ctx.connection, ctx.request.params.collection));
  // This second check depends on the collection's type, so it has to follow the look-up.
  QX_CO_CHECK(co_await steps::require_manage_when_connected(ctx, collection.collection_type));
  co_return collection;
}

// ---- deletion --------------------------------------------------------------------------------------

// The old name moves aside ("deleted_" and a new id), so that a new collection may take it.
asio::awaitable<Result<void>> rename_deleted_collection(steps::Db& db, const records::ActiveCollectionDB& collection,
                                                        const Stamp& stamp) {
  // A collection named "orders" becomes "deleted_" followed by a freshly made id, not its own.
  // Deleting a later collection that is also called "orders" therefore gives a different name. The
  // result still goes through the name check of try_from, and a refusal there ends the delete
  // before anything is written.
  QX_CO_TRY(auto moved_name, objects::CollectionName::try_from("deleted_" + objects::CollectionId::new_id().to_text()));
  co_return co_await queries::retire_collection_row(db, collection.id, moved_name, stamp.at, stamp.by, collection.name);
}

// Functions of any collection that read one of the tables through an active dependency are frozen.
asio::awaitable<Result<void>> freeze_dependent_functions(steps::Db& db, std::span<const objects::TableId> tables,
                                                         const Stamp& stamp) {
  // Finds the readers through dependencies that are still active, so this has to run before
  // retire_table_links ends them; afterwards the query would no longer lead to these functions.
  QX_CO_TRY(auto dependencies, co_await queries::active_dependencies_on_tables(db, tables));
  const auto function_ids =
      keys_of<records::DependencyDB, objects::FunctionId>(dependencies, &records::DependencyDB::function_id);
  QX_CO_TRY(auto functions, co_await queries::active_current_functions(db, function_ids));
  // Freezing adds a new version with the Frozen status and leaves the earlier versions as they
  // are. Functions of the collection being deleted are not filtered out, so one that reads its own
  // collection's tables gets a frozen version here, before delete_collection_functions runs.
  const auto frozen = records::next_versions(functions, objects::FunctionStatus::Frozen, stamp.at, stamp.by);
  co_return co_await queries::insert_function_versions(db, frozen);
}

// The triggers these tables fire, and the active dependencies on them, end with the tables.
asio::awaitable<Result<void>> retire_table_links(steps::Db& db, std::span<const objects::TableId> tables,
                                                 const Stamp& stamp) {
  // Triggers are ended before dependencies, but neither step uses the other's result; what matters
  // is that both follow the freeze.
  QX_CO_TRY(auto triggers, co_await queries::live_triggers_of_tables(db, tables));
  const auto ended_triggers = records::deleted_triggers(triggers, stamp.at, stamp.by);
  QX_CO_CHECK(co_await queries::insert_trigger_versions(db, ended_triggers));
  // Reads the dependencies afresh instead of taking the rows freeze_dependent_functions saw,
  // because that step hands back no rows.
  QX_CO_TRY(auto dependencies, co_await queries::active_dependencies_on_tables(db, tables));
  const auto ended_dependencies = records::deleted_dependencies(dependencies, stamp.at, stamp.by);
  co_return co_await queries::insert_dependency_versions(db, ended_dependencies);
}

// A deleted function's own triggers and dependencies end with it, so that no walk plans its runs.
asio::awaitable<Result<void>> retire_function_links(steps::Db& db, std::span<const objects::FunctionId> functions,
                                                    const Stamp& stamp) {
  QX_CO_TRY(auto triggers, co_await queries::active_triggers_of_functions(db, functions));
  const auto ended_triggers = records::deleted_triggers(triggers, stamp.at, stamp.by);
  QX_CO_CHECK(co_await queries::insert_trigger_versions(db, ended_triggers));
  // By now retire_table_links has ended the dependencies on this collection's own tables, so what
  // is left to end here are dependencies on tables elsewhere. Example: a function reading one
  // local and one foreign table has the local dependency ended in the table step and the foreign
  // one here.
  QX_CO_TRY(auto dependencies, co_await queries::active_dependencies_of_functions(db, functions));
  const auto ended_dependencies = records::deleted_dependencies(dependencies, stamp.at, stamp.by);
  co_return co_await queries::insert_dependency_versions(db, ended_dependencies);
}

// The order is fixed: read the live tables, freeze their readers, write the deleted versions, then
// end the links. The ids are collected first, since the live query would not return the tables
// once they are deleted. A collection without tables runs through the same calls with empty lists.
asio::awaitable<Result<void>> delete_collection_tables(steps::Db& db, const objects::CollectionId& collection,
                                                       const Stamp& stamp) {
  QX_CO_TRY(auto tables, co_await queries::live_collection_tables(db, collection));
  const auto table_ids = keys_of<records::TableDB, objects::TableId>(tables, &records::TableDB::table_id);
  QX_CO_CHECK(co_await freeze_dependent_functions(db, table_ids, stamp));
  const auto ended = records::deleted_tables(tables, stamp.at, stamp.by);
  QX_CO_CHECK(co_await queries::insert_table_versions(db, ended));
  co_return co_await retire_table_links(db, table_ids, stamp);
}

// Works from the rows read at the start, so the ids for retire_function_links remain known after
// the deleted versions are written.
asio::awaitable<Result<void>> delete_collection_functions(steps::Db& db, const objects::CollectionId& collection,
                                                          const Stamp& stamp) {
  QX_CO_TRY(auto functions, co_await queries::live_collection_functions(db, collection));
  const auto ended = records::deleted_functions(functions, stamp.at, stamp.by);
  QX_CO_CHECK(co_await queries::insert_function_versions(db, ended));
  const auto function_ids =
      keys_of<records::FunctionDB, objects::FunctionId>(functions, &records::FunctionDB::function_id);
  co_return co_await retire_function_links(db, function_ids, stamp);
}

// The collection's cron and stage trigger workers are told to stop; function workers run on.
asio::awaitable<Result<void>> stop_trigger_workers(steps::Db& db, const objects::CollectionId& collection) {
  // The count goes to the debug log alone; zero workers is a normal outcome and not an error.
  QX_CO_TRY(auto updated, co_await queries::stop_collection_trigger_workers(db, collection));
  common::log_target("qx_services::collection::service::layer::delete")
      .debug("Set stopped status in {} workers for collection {}.", updated, collection.to_text());
  co_return Result<void>{};
}

// Runs the steps on the one connection of the context, and the first error returns at once,
// skipping the remaining steps. Tables come before functions, so that readers are frozen while
// their dependencies are active. The collection row is the one the look-up step found; it is not
// read again here.
asio::awaitable<Result<std::monostate>> delete_collection(DeletionCtx& ctx) {
  const records::ActiveCollectionDB& collection = ctx.request.body;
  const Stamp stamp{objects::AtTime(ctx.request.context.time), ctx.request.context.user_id};
  steps::Db& db = *ctx.connection;
  QX_CO_CHECK(co_await rename_deleted_collection(db, collection, stamp));
  QX_CO_CHECK(co_await delete_collection_tables(db, collection.id, stamp));
  QX_CO_CHECK(co_await delete_collection_functions(db, collection.id, stamp));
  QX_CO_CHECK(co_await stop_trigger_workers(db, collection.id));
  co_return std::monostate{};
}

// After the commit: the stored connection goes; a failure to drop it does not undo the delete.
asio::awaitable<Result<CollectionDeleteService::Response>> delete_then_drop(CollectionDeletionService deletion,
                                                                            bridge::BridgeProviderHandle bridge,
                                                                            records::RequestContext context,
                                                                            objects::ProjectId project_id,
                                                                            records::ActiveCollectionDB collection) {
  // Copied out before the collection is moved into the request below, because the row must not be
  // read after that move.
  const std::optional<objects::ConnectionId> connection_id = collection.connection_id;
  CollectionDeletionService::Request request{{std::move(context), {}, std::move(collection)}, project_id};
  // A failed deletion returns here and leaves the store untouched. Dropping the content first
  // could leave a collection that still exists without its stored connection.
  QX_CO_CHECK(co_await deletion.call(std::move(request)));
  // A collection without a connection id has nothing in the store to drop.
  if (connection_id) {
    auto dropped = co_await bridge->connections().drop_connection(project_id, *connection_id);
    // The rows are already committed, so the failure is logged as a warning and the caller still
    // gets a success.
    if (!dropped)
      steps::log_store_warning("could not drop the connection's store content", dropped.error());
  }
  co_return records::ctx_response(std::monostate{});
}

} // namespace

// Explicit instantiation: the template's members for these arguments are compiled in this source
// file.
template class PlanThenWriteService<CollectionDeleteLookupService, CollectionDeletionService, std::monostate,
                                    AfterPlan::RunsToEnd>;

CollectionDeleteService collection_delete_service(std::shared_ptr<database::ServingPool> pool,
                                                  std::shared_ptr<authz::SqlRbacSource> rbac,
                                                  bridge::BridgeProviderHandle bridge) {
  // The pool is copied here and moved on the next line. Swapping the two would hand the look-up an
  // empty pointer.
  CollectionDeleteLookupService lookup(pool, std::move(rbac), look_up_collection);
  CollectionDeletionService deletion(std::move(pool), delete_collection);
  return CollectionDeleteService(std::move(lookup), std::move(deletion), std::move(bridge), delete_then_drop);
}

} // namespace qx::projects

QX_SERVICE_ENVELOPE(qx::projects::CollectionDeleteLookupService);
QX_SERVICE_ENVELOPE(qx::projects::CollectionDeletionService);
