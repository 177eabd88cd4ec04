/*
 * Stores an update of a function as a new version: the current row is read, the fields the request
 * carries are laid over it, and the result goes to store_function_version with the id of the
 * version it follows. One coroutine, update_function, drives this and stops at the first step that
 * fails. The function is read twice, before and after the turns are taken: the first read only
 * yields the id that the turns need, and what is stored derives from the second.
 * function_update_service hands that coroutine to the service along with the shared pool, access
 * rules, notifier and runtime.
 */
#include "qx/functions/update.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qx/authz/rbac/layers.hpp"
#include "qx/bridge/provider.hpp"
#include "qx/functions/catalog_turns.hpp"
#include "qx/functions/version_steps.hpp"
#include "qx/functions/version_topology.hpp"
#include "qx/projects/active_collection.hpp"
#include "qx/queries/daos/function_reads.hpp"
#include "qx/records/builders.hpp"
#include "qx/records/conversions.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::functions {

namespace asio = boost::asio;

namespace {
using UpdateCtx = FunctionUpdateService::Ctx;

// What check_rename fails with when the wanted name is taken; it counts as an input error. For the
// name load in collection sales, message() gives Function 'load' already exists in collection
// 'sales', while debug() prints both names quoted and escaped.
struct UpdateFunctionError {
  static constexpr std::string_view type_name = "UpdateFunctionError";
  std::string function;
  std::string collection;
  std::uint16_t code() const { return 0; }
  std::string message() const {
    return fmt::format("Function '{}' already exists in collection '{}'", function, collection);
  }
  std::string debug() const { return fmt::format("FunctionAlreadyExists({:?}, {:?})", function, collection); }
  ApiError api_error() const { return ApiError::InputError; }
};

// The current version of a live (active or frozen) function; a deleted one is not found.
asio::awaitable<Result<records::FunctionDBWithNames>>
live_function(TopologyDb& db, const objects::CollectionIdName& collection, const objects::FunctionIdName& function) {
  co_return co_await queries::current_live_function(db, collection, function);
}

// A new name must not be borne by another live function of the collection.
asio::awaitable<Result<void>> check_rename(TopologyDb& db, const records::ActiveCollectionDB& collection,
                                           const records::FunctionDBWithNames& current,
                                           const std::optional<objects::FunctionName>& name) {
  // A request may send the function's own name back unchanged. Without the second test the lookup
  // below would find this very function and refuse the update.
  if (!name || name->str() == current.name.str())
    co_return Result<void>{};
  QX_CO_TRY(auto found, co_await queries::live_function_named(db, collection.id, *name));
  if (found)
    co_return fail(UpdateFunctionError{name->str(), collection.name.str()});
  co_return Result<void>{};
}

// The current row with what the body carries; what it leaves out is carried forward.
Result<records::FunctionDBBuilder> merged_builder(const records::FunctionDB& current,
                                                  const records::FunctionUpdate& body) {
  records::FunctionDBBuilder builder;
  // The copy comes first because each later set overwrites what it brought over; moved further
  // down, it would undo the request's changes.
  objects::copy_shared(current, builder);
  // Each update gets its own version id, so the row it was copied from keeps its identity.
  builder.set(&records::FunctionDB::id, objects::FunctionVersionId::new_id());
  // A frozen function counts as live too, so updating one makes its new version active again.
  builder.set(&records::FunctionDB::status, objects::FunctionStatus::Active);
  if (body.name)
    builder.set(&records::FunctionDB::name, *body.name);
  if (body.description)
    builder.set(&records::FunctionDB::description, *body.description);
  if (body.bundle_id)
    builder.set(&records::FunctionDB::bundle_id, *body.bundle_id);
  if (body.decorator)
    builder.set(&records::FunctionDB::decorator, *body.decorator);
  // Present and null clears them.
  if (body.connector)
    builder.set(&records::FunctionDB::connector, *body.connector);
  if (body.connection)
    builder.set(&records::FunctionDB::connection, *body.connection);
  if (body.runtime_values)
    builder.set(&records::FunctionDB::runtime_values, *body.runtime_values);
  if (body.enabled)
    builder.set(&records::FunctionDB::enabled, *body.enabled);
  if (body.base_path)
    builder.set(&records::FunctionDB::base_path, body.base_path);
  if (body.snippet) {
    // The only step here that can fail, and the reason a Result is returned: a snippet that is
    // turned down ends the update before anything is stored.
    auto snippet = QX_TRY(stored_snippet("FunctionUpdate", *body.snippet));
    builder.set(&records::FunctionDB::snippet, std::move(snippet));
  }
  // Without a reset the new version keeps the stage id copied from the current one.
  if (body.reset_stage.value())
    builder.set(&records::FunctionDB::stage_id, objects::StageId::new_id());
  return builder;
}

// The function's versions, the name it may take and the output tables it declares.
std::vector<std::string> update_turns(const objects::FunctionId& function, const objects::CollectionId& collection,
                                      const records::FunctionUpdate& body) {
  // A request that renames the function and declares two tables yields four turns; one with
  // neither yields just the function's own. An absent table list counts as empty.
  std::vector<std::string> turns{function_turn(function)};
  if (body.name)
    turns.push_back(function_name_turn(collection, body.name->str()));
  for (const objects::TableNameDto& table : body.tables.value_or(std::vector<objects::TableNameDto>{}))
    turns.push_back(table_name_turn(collection, table.str()));
  return turns;
}

asio::awaitable<Result<records::Function>> update_function(UpdateCtx& ctx) {
  const records::FunctionParam& params = ctx.request.params;
  const records::FunctionUpdate& body = ctx.request.body;
  TopologyDb& db = *ctx.connection;

  QX_CO_TRY(auto collection, co_await projects::find_active_collection(db, params.collection));
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::DevelopProject, authz::project_scope(ctx.project_id)));
  // Both reads of the function go by the collection's id, so they stay in the same collection even
  // if its name changes between them.
  const objects::CollectionIdName by_id{collection.id};
  QX_CO_TRY(auto requested, co_await live_function(db, by_id, params.function));
  // Must come before the second read and the name check, since what those find has to hold until
  // the new version is stored.
  QX_CO_CHECK(co_await take_turns(db, update_turns(requested.function_id, collection.id, body), "Function"));
  // Read again in its turn: another writer may have stored a version, or deleted the function.
  const records::RequestContext context = timed_now(ctx.request.context);
  // By id, not by the request's parameter: a name could belong to another function by the time the
  // turns are granted.
  const objects::FunctionIdName locked{requested.function_id};
  QX_CO_TRY(auto current, co_await live_function(db, by_id, locked));
  QX_CO_CHECK(co_await check_rename(db, collection, current, body.name));
  const objects::FunctionVersionId previous_id = current.id;
  // The row with names served the checks; merging needs the plain record, fetched by the id of the
  // version just read.
  QX_CO_TRY(auto previous, co_await queries::function_version_of_id(db, previous_id));
  QX_CO_TRY(auto builder, merged_builder(previous, body));
  // Stamps with the context that timed_now renewed after the turns were granted, not with the
  // request's original one, so time spent waiting is not hidden.
  stamp_function_definition(context, builder);
  // Set after the merge, so it replaces whatever storage version the previous row carried.
  builder.set(&records::FunctionDB::storage_version, objects::StorageVersion::V1);
  QX_CO_TRY(auto stored, builder.build());
  const TableOptions options{.reuse_frozen = body.reuse_frozen_tables, .reset_state = body.reset_state};
  // Unlike the fields of the row, these lists are not merged here: they go on as the request gave
  // them, absent ones included.
  const DeclaredTopology declared{body.tables,   body.table_types, body.dependencies,
                                  body.triggers, body.workers,     options};
  co_return co_await store_function_version(version_write_scope(ctx), collection, context, stored, previous_id,
                                            declared);
}
} // namespace

FunctionUpdateService function_update_service(std::shared_ptr<database::ServingPool> pool,
                                              std::shared_ptr<authz::SqlRbacSource> rbac,
                                              std::shared_ptr<SchedulerNotify> notify,
                                              std::shared_ptr<bridge::BridgeProvider> runtime) {
  return FunctionUpdateService(std::move(pool), std::move(rbac), std::move(notify), std::move(runtime),
                               update_function);
}

} // namespace qx::functions

QX_SERVICE_ENVELOPE(qx::functions::FunctionUpdateService);
