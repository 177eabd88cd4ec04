/*
 * Deletes a function by storing one more version of it with the status Deleted; the earlier
 * version rows stay. delete_function finds the function, takes its turn, reads it again and
 * inserts that version, then runs the table, dependency and trigger layers with an empty
 * definition and stops the previous version's workers. The steps share one connection, and those
 * after the turn share one new timestamp.
 */
#include "qx/functions/delete.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qx/authz/rbac/layers.hpp"
#include "qx/functions/catalog_turns.hpp"
#include "qx/functions/topology_layers.hpp"
#include "qx/functions/version_steps.hpp"
#include "qx/functions/worker_layer.hpp"
#include "qx/projects/active_collection.hpp"
#include "qx/queries/daos/function_reads.hpp"
#include "qx/queries/daos/functions.hpp"
#include "qx/records/builders.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::functions {

namespace asio = boost::asio;

namespace {
using DeleteCtx = FunctionDeleteService::Ctx;

Result<records::FunctionDB> deleted_version(const records::FunctionDB& current,
                                            const records::RequestContext& context) {
  records::FunctionDBBuilder builder;
  // The copy comes first because it fills each field the row and the builder share; the stamp, the
  // new id and the status must then overwrite what it brought. The function id stays as copied,
  // which keeps the new row in the same function's history.
  objects::copy_shared(current, builder);
  stamp_function_definition(context, builder);
  builder.set(&records::FunctionDB::id, objects::FunctionVersionId::new_id());
  builder.set(&records::FunctionDB::status, objects::FunctionStatus::Deleted);
  return builder.build();
}

asio::awaitable<Result<std::monostate>> delete_function(DeleteCtx& ctx) {
  const records::FunctionParam& params = ctx.request.params;
  TopologyDb& db = *ctx.connection;

  QX_CO_TRY(auto collection, co_await projects::find_active_collection(db, params.collection));
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::DevelopProject, authz::project_scope(ctx.project_id)));
  // This first lookup, as of the request's arrival, serves to find the function id, which the
  // turn's key needs.
  const objects::AtTime arrived(ctx.request.context.time);
  QX_CO_TRY(auto requested, co_await queries::live_function_version_at(db, collection.id, params.function, arrived));
  // The key is made from the id found, so a request by name and one by id wait for the same turn.
  std::vector<std::string> turns{function_turn(requested.function_id)};
  QX_CO_CHECK(co_await take_turns(db, std::move(turns), "Function"));
  // Read again in its turn: another writer may have stored a version, or deleted the function.
  const records::RequestContext context = timed_now(ctx.request.context);
  const objects::AtTime at(context.time);
  // The second read goes by id, because after the wait the name might no longer lead to the same
  // function.
  const objects::FunctionIdName locked{requested.function_id};
  QX_CO_TRY(auto current, co_await queries::live_function_version_at(db, collection.id, locked, at));
  const objects::FunctionVersionId previous_id = current.id;
  QX_CO_TRY(auto previous, co_await queries::function_version_of_id(db, previous_id));
  QX_CO_TRY(auto stored, deleted_version(previous, context));
  QX_CO_CHECK(co_await queries::insert_function_version(db, stored));

  // An empty definition: every active table is frozen, every dependency and trigger ended.
  const TopologyScope scope{stored, context, collection.name, at};
  // These reads go by function and time, not by version id, so they still find what earlier
  // versions left although the Deleted version is already inserted.
  QX_CO_TRY(auto tables, co_await queries::tables_of_function(db, stored.function_id, at));
  QX_CO_TRY(auto dependencies, co_await queries::dependencies_of_function(db, stored.function_id, at));
  QX_CO_TRY(auto triggers, co_await queries::triggers_of_function(db, stored.function_id, at));
  const std::optional<std::vector<objects::TableNameDto>> no_tables;
  const std::optional<std::map<objects::TableNameDto, objects::TableType>> no_types;
  const TableOptions options{.deleting = true};
  QX_CO_CHECK(co_await tables_layer(db, ctx.req_ctx, scope, tables, no_tables, no_types, options));
  const std::optional<std::vector<objects::TableDependencyDto>> no_dependencies;
  QX_CO_CHECK(co_await dependencies_layer(db, scope, dependencies, no_dependencies, true));
  // This list is present but empty, where tables and dependencies pass an absent one. Their layers
  // are also given a flag for the deletion, and triggers_layer takes none.
  const std::optional<std::vector<objects::TableTriggerDto>> no_triggers = std::vector<objects::TableTriggerDto>{};
  QX_CO_CHECK(co_await triggers_layer(db, scope, triggers, no_tables, no_triggers, no_dependencies));
  const std::optional<objects::FunctionVersionId> previous_version = previous_id;
  // No worker for a deleted version: the previous version's are told to stop.
  QX_CO_CHECK(co_await stop_previous_workers(db, previous_version));
  // Queued for after the commit: until then the scheduler, on another connection, could not see
  // these changes.
  wake_scheduler_naming_no_run_after_commit(ctx.post_commit, ctx.provided_handle<SchedulerNotify>());
  co_return std::monostate{};
}
} // namespace

FunctionDeleteService function_delete_service(std::shared_ptr<database::ServingPool> pool,
                                              std::shared_ptr<authz::SqlRbacSource> rbac,
                                              std::shared_ptr<SchedulerNotify> notify) {
  return FunctionDeleteService(std::move(pool), std::move(rbac), std::move(notify), delete_function);
}

} // namespace qx::functions

QX_SERVICE_ENVELOPE(qx::functions::FunctionDeleteService);
