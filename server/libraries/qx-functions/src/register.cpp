/*
 * Registers a new function in a collection. After the collection lookup and the check of the right
 * to develop the project, the handler takes turns on the names involved, so that registrations
 * competing for a name go one after another. It then checks that the function name is free, builds
 * the function row from the body and the collection, and hands the row with the declared tables,
 * dependencies, triggers and workers to the shared step that stores a function version.
 */
#include "qx/functions/register.hpp"

#include <string>
#include <utility>
#include <vector>

#include "qx/authz/rbac/layers.hpp"
#include "qx/bridge/provider.hpp"
#include "qx/functions/catalog_turns.hpp"
#include "qx/functions/version_steps.hpp"
#include "qx/functions/version_topology.hpp"
#include "qx/projects/active_collection.hpp"
#include "qx/queries/daos/functions.hpp"
#include "qx/records/builders.hpp"
#include "qx/records/conversions.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::functions {

namespace asio = boost::asio;

namespace {
using RegisterCtx = FunctionRegisterService::Ctx;

// Sets what the body alone can tell. The result is a builder and not a row because
// register_function still adds the definition stamp, the collection, the storage version, the
// stage base path and the enabled flag before building.
Result<records::FunctionDBBuilder> builder_from_body(const records::FunctionRegister& body) {
  records::FunctionDBBuilder builder;
  builder.set(&records::FunctionDB::name, body.name);
  builder.set(&records::FunctionDB::description, body.description);
  builder.set(&records::FunctionDB::decorator, body.decorator);
  builder.set(&records::FunctionDB::runtime_values, body.runtime_values);
  builder.set(&records::FunctionDB::bundle_id, body.bundle_id);
  builder.set(&records::FunctionDB::connector, body.connector);
  builder.set(&records::FunctionDB::connection, body.connection);
  builder.set(&records::FunctionDB::base_path, body.base_path);
  auto snippet = QX_TRY(stored_snippet("FunctionRegister", body.snippet));
  builder.set(&records::FunctionDB::snippet, std::move(snippet));
  return builder;
}

// The name the function takes and the output tables it declares.
std::vector<std::string> register_turns(const objects::CollectionId& collection,
                                        const records::FunctionRegister& body) {
  // A function "load" with the tables "a" and "b" takes three turns: one for its own name and one
  // for each table. Without declared tables the function name is the only one.
  std::vector<std::string> turns{function_name_turn(collection, body.name.str())};
  for (const objects::TableNameDto& table : body.tables.value_or(std::vector<objects::TableNameDto>{}))
    turns.push_back(table_name_turn(collection, table.str()));
  return turns;
}

asio::awaitable<Result<records::Function>> register_function(RegisterCtx& ctx) {
  const records::FunctionRegister& body = ctx.request.body;
  TopologyDb& db = *ctx.connection;

  QX_CO_TRY(auto collection, co_await projects::find_active_collection(db, ctx.request.params.collection));
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::DevelopProject, authz::project_scope(ctx.project_id)));
  // The name check and the table checks see every registration that had its turn before.
  QX_CO_CHECK(co_await take_turns(db, register_turns(collection.id, body), "Function"));
  // This has to come after the turns were taken. The new context replaces the request's own from
  // here on, so the name check, the definition stamp and the stored version share one time.
  const records::RequestContext context = timed_now(ctx.request.context);
  const objects::AtTime at(context.time);
  QX_CO_CHECK(co_await queries::check_function_name_free(db, collection.id, body.name, at));

  QX_CO_TRY(auto builder, builder_from_body(body));
  stamp_function_definition(context, builder);
  builder.set(&records::FunctionDB::collection_id, collection.id);
  builder.set(&records::FunctionDB::storage_version, objects::StorageVersion::V1);
  builder.set(&records::FunctionDB::stage_base_path, collection.effective_base_path);
  // A body that does not say whether the function is enabled registers it as enabled.
  builder.set(&records::FunctionDB::enabled, body.enabled.value_or(objects::Enabled(true)));
  QX_CO_TRY(auto stored, builder.build());
  // The caller decides about reusing frozen tables, but a registration does not reset state,
  // whatever the body holds.
  const TableOptions options{.reuse_frozen = body.reuse_frozen_tables, .reset_state = objects::ResetState(false)};
  const DeclaredTopology declared{body.tables,   body.table_types, body.dependencies,
                                  body.triggers, body.workers,     options};
  co_return co_await store_function_version(version_write_scope(ctx), collection, context, stored, std::nullopt,
                                            declared);
}
} // namespace

FunctionRegisterService function_register_service(std::shared_ptr<database::ServingPool> pool,
                                                  std::shared_ptr<authz::SqlRbacSource> rbac,
                                                  std::shared_ptr<SchedulerNotify> notify,
                                                  std::shared_ptr<bridge::BridgeProvider> runtime) {
  return FunctionRegisterService(std::move(pool), std::move(rbac), std::move(notify), std::move(runtime),
                                 register_function);
}

} // namespace qx::functions

QX_SERVICE_ENVELOPE(qx::functions::FunctionRegisterService);
