/*
 * Switches a function on or off by storing a new version that carries over the previous one, apart
 * from its id, its definition stamp and the enabled flag. Under the function's turn the version
 * row is inserted first, then copies of the previous version's tables, and then worker_layer
 * replaces the workers. The answer is built from the stored version, read back with its names.
 */
#include "qx/functions/enable.hpp"

#include <string>
#include <utility>
#include <vector>

#include "qx/authz/rbac/layers.hpp"
#include "qx/functions/catalog_turns.hpp"
#include "qx/functions/version_steps.hpp"
#include "qx/functions/worker_layer.hpp"
#include "qx/queries/daos/function_reads.hpp"
#include "qx/queries/daos/functions.hpp"
#include "qx/records/builders.hpp"
#include "qx/records/conversions.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::functions {

namespace asio = boost::asio;

namespace {
using EnableCtx = FunctionEnableService::Ctx;
using Db = queries::CatalogConnection;

records::FunctionDBBuilder seed_function_builder(const records::FunctionDB& row) {
  records::FunctionDBBuilder builder;
  // The copied fields include the previous version's id and stamp, so the caller must overwrite
  // both before it builds the row.
  objects::copy_shared(row, builder);
  return builder;
}

void stamp_definition(const records::RequestContext& context, records::FunctionDBBuilder& builder) {
  builder.set(&records::FunctionDB::defined_on, objects::AtTime(context.time));
  builder.set(&records::FunctionDB::defined_by_id, context.user_id);
}

// Each table row copied onto the new version: a new row id, the new version, defined by the request.
Result<std::vector<records::TableDB>> tables_for_version(const std::vector<records::TableDB>& previous,
                                                         const records::FunctionDB& version,
                                                         const records::RequestContext& context) {
  std::vector<records::TableDBBuilder> builders(previous.size());
  // Builder i takes row i, so the result keeps the order of the previous tables. The copy must
  // come before the setters below, or it would put the old ids back.
  for (std::size_t i = 0; i < previous.size(); ++i)
    objects::copy_shared(previous[i], builders[i]);
  for (records::TableDBBuilder& builder : builders) {
    builder.set(&records::TableDB::id, objects::TableVersionId::new_id());
    builder.set(&records::TableDB::function_version_id, version.id);
  }
  for (records::TableDBBuilder& builder : builders) {
    builder.set(&records::TableDB::defined_on, objects::AtTime(context.time));
    builder.set(&records::TableDB::defined_by_id, context.user_id);
  }
  std::vector<records::TableDB> out;
  out.reserve(builders.size());
  for (const records::TableDBBuilder& builder : builders) {
    // The first row that does not build ends the function with its error, before any table row is
    // written. With no previous tables the result is simply empty.
    auto row = QX_TRY(builder.build());
    out.push_back(std::move(row));
  }
  return out;
}

Result<records::Function> function_answer(const records::FunctionDBWithNames& row) {
  return records::function_from_row(row).build();
}

asio::awaitable<Result<records::Function>> enable_function(EnableCtx& ctx) {
  const records::FunctionParam& params = ctx.request.params;
  const records::FunctionEnable& body = ctx.request.body;
  const objects::CollectionIdName& collection = params.collection;
  const objects::FunctionIdName& function = params.function;

  // The right is checked before the function is looked up, so a caller without it gets the same
  // refusal whether or not the function exists.
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::DevelopProject, authz::project_scope(ctx.project_id)));

  Db& db = *ctx.connection;
  QX_CO_TRY(auto addressed, co_await queries::current_live_function(db, collection, function));
  std::vector<std::string> turns{function_turn(addressed.function_id)};
  QX_CO_CHECK(co_await take_turns(db, std::move(turns), "Function"));
  // Read again in its turn: another writer may have stored a version, or deleted the function.
  const records::RequestContext context = timed_now(ctx.request.context);
  // From here on the function is addressed by the id whose turn is held; a name might lead
  // elsewhere after the wait.
  const objects::FunctionIdName locked{addressed.function_id};
  QX_CO_TRY(auto current, co_await queries::current_live_function(db, collection, locked));
  const objects::FunctionVersionId previous_id = current.id;
  QX_CO_TRY(auto previous, co_await queries::function_version_of_id(db, previous_id));

  records::FunctionDBBuilder builder = seed_function_builder(previous);
  builder.set(&records::FunctionDB::id, objects::FunctionVersionId::new_id());
  stamp_definition(context, builder);
  // The flag is not compared with the previous one: enabling a function that is already enabled
  // still stores a version and replaces its workers.
  builder.set(&records::FunctionDB::enabled, body.enabled);
  QX_CO_TRY(auto version, builder.build());
  // The version row goes in before the table and worker rows, which carry its id.
  QX_CO_CHECK(co_await queries::insert_function_version(db, version));

  QX_CO_TRY(auto previous_tables, co_await queries::tables_of_function_version(db, previous_id));
  QX_CO_TRY(auto tables, tables_for_version(previous_tables, version, context));
  QX_CO_CHECK(co_await queries::insert_table_versions(db, tables));

  const std::optional<objects::FunctionVersionId> previous_version = previous_id;
  // Absent, not an empty map: this is what makes worker_layer create a successor for every worker
  // of the previous version. Those rows take their enabled flag from the new version, so the
  // switch reaches the workers too.
  const RequestedWorkers requested = std::nullopt;
  QX_CO_TRY(auto new_version, co_await worker_layer(db, previous_version, version, ctx.project_id, requested));

  // The row built above has no names, which the answer needs, so the version is read again by the
  // id worker_layer returned.
  QX_CO_TRY(auto named, co_await queries::function_version_with_names(db, new_version));
  QX_CO_TRY(auto answer, function_answer(named));
  // This comes last, so a failure in an earlier step returns without queuing a wake.
  wake_scheduler_naming_no_run_after_commit(ctx.post_commit, ctx.provided_handle<SchedulerNotify>());
  co_return std::move(answer);
}
} // namespace

FunctionEnableService function_enable_service(std::shared_ptr<database::ServingPool> pool,
                                              std::shared_ptr<authz::SqlRbacSource> rbac,
                                              std::shared_ptr<SchedulerNotify> notify) {
  return FunctionEnableService(std::move(pool), std::move(rbac), std::move(notify), enable_function);
}

} // namespace qx::functions

QX_SERVICE_ENVELOPE(qx::functions::FunctionEnableService);
