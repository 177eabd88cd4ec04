/*
 * Deletes a table by adding versions to the catalog; the existing rows are not changed. A request
 * first waits for the turn of the table, reads it again and requires it to be frozen, then waits
 * for the turns of the functions that read it. After that it stores a frozen version of each
 * active reader, a deleted version of each trigger the table fires and last the deleted version of
 * the table. The new versions share one time and one user.
 */
#include "qx/tables/table_delete.hpp"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qx/authz/rbac/layers.hpp"
#include "qx/functions/catalog_turns.hpp"
#include "qx/objects/enums.hpp"
#include "qx/projects/active_collection.hpp"
#include "qx/queries/daos/functions.hpp"
#include "qx/queries/daos/tables.hpp"
#include "qx/queries/tables_statements.hpp"
#include "qx/records/conversions.hpp"
#include "qx/tables/data_location.hpp"
#include "qx/tables/errors.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::tables {

namespace asio = boost::asio;

namespace {

using DeleteDb = queries::CatalogConnection;

// The functions that read the table through a live dependency, each once, in dependency order.
asio::awaitable<Result<std::vector<objects::FunctionId>>> reader_functions(DeleteDb& db, const objects::TableId& table,
                                                                           const objects::AtTime& at) {
  QX_CO_TRY(auto rows, co_await queries::dependencies_on_table_at(db, table, at));
  std::vector<objects::FunctionId> out;
  std::unordered_set<objects::FunctionId> seen;
  // insert tells whether the id is new, so rows for F1, F2, F1 give F1, F2. Without this a
  // function with two dependencies on the table would be listed twice.
  for (const records::DependencyDB& row : rows)
    if (seen.insert(row.function_id).second)
      out.push_back(row.function_id);
  co_return out;
}

// A new frozen version of each of the functions whose version in force is active.
asio::awaitable<Result<void>> freeze_functions(DeleteDb& db, const std::vector<objects::FunctionId>& functions,
                                               const records::RequestContext& context) {
  if (functions.empty())
    co_return Result<void>{};
  const objects::AtTime at(context.time);
  QX_CO_TRY(auto rows, co_await queries::active_functions_at(db, functions, at));
  // Each row is a copy of the version in force: the four fields set here change and the others
  // carry over. The new id is what makes it a further version rather than the same one.
  for (records::FunctionDB row : rows) {
    row.id = objects::FunctionVersionId::new_id();
    row.defined_on = at;
    row.defined_by_id = context.user_id;
    row.status = objects::FunctionStatus::Frozen;
    QX_CO_CHECK(co_await queries::insert_function_version(db, row));
  }
  co_return Result<void>{};
}

// A new deleted version of each trigger that the table fires, as it is in force.
asio::awaitable<Result<void>> delete_triggers(DeleteDb& db, const objects::TableId& table,
                                              const records::RequestContext& context) {
  // Triggers are looked up at the time that the new versions are stamped with, so the rows copied
  // are those in force at that moment.
  const objects::AtTime at(context.time);
  QX_CO_TRY(auto rows, co_await queries::triggers_of_table_at(db, table, at));
  for (records::TriggerDB row : rows) {
    row.id = objects::TriggerVersionId::new_id();
    row.defined_on = at;
    row.defined_by_id = context.user_id;
    row.status = objects::TriggerStatus::Deleted;
    QX_CO_CHECK(co_await queries::insert_trigger_version(db, row));
  }
  co_return Result<void>{};
}

// The deleted version of the frozen table row.
asio::awaitable<Result<void>> write_deleted_table(DeleteDb& db, const records::TableDBWithNames& table,
                                                  const records::RequestContext& context) {
  using R = records::TableDB;
  // The builder starts from the row that was read, and only these four fields are replaced. If the
  // row cannot be built, nothing is inserted for the table.
  auto builder = records::table_row_builder(table);
  builder.set(&R::id, objects::TableVersionId::new_id())
      .set(&R::defined_on, objects::AtTime(context.time))
      .set(&R::defined_by_id, context.user_id)
      .set(&R::status, objects::TableStatus::Deleted);
  QX_CO_TRY(auto row, builder.build());
  co_return co_await queries::insert_table_version(db, row);
}

asio::awaitable<Result<tower::Unit>> delete_table(TableDeleteService::Ctx& ctx) {
  const records::TableParam& path = ctx.request.params;
  DeleteDb& db = *ctx.connection;
  QX_CO_TRY(auto collection, co_await projects::find_active_collection(db, path.collection));
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::DevelopProject, authz::project_scope(ctx.project_id)));
  const objects::AtTime arrived(ctx.request.context.time);
  // This first read is made at the time of arrival and serves to learn the table's id, which names
  // the turn to wait for. Its status is not used, since it may be out of date once the turn comes.
  QX_CO_TRY(auto requested, co_await find_table_at(db, arrived, path.collection, path.table));
  std::vector<std::string> turns{functions::table_turn(requested.table_id)};
  QX_CO_CHECK(co_await functions::take_turns(db, std::move(turns), "Table"));
  // Read again in its turn: another request may have deleted the table meanwhile.
  const objects::CollectionIdName in_collection{collection.id};
  // Found by id the second time: while the request waited, the name may have passed to another
  // table, whose turn is not held.
  const objects::TableIdName locked{requested.table_id};
  const objects::AtTime turn(functions::timed_now(ctx.request.context).time);
  QX_CO_TRY(auto table, co_await find_table_at(db, turn, in_collection, locked));
  // Checked before anything is written; a refused request would roll its writes back all the same.
  if (table.status != objects::TableStatus::Frozen)
    co_return fail(DeleteTableError{DeleteTableError::Variant::TableNotFrozen, table.name.str(), collection.name.str(),
                                    std::string(objects::code(table.status))});
  // Read after the table's turn is held, and before the functions' turns, since the result decides
  // which turns to take.
  QX_CO_TRY(auto readers, co_await reader_functions(db, table.table_id, turn));
  // The readers' versions too: each frozen version is stored in the turn of its function.
  std::vector<std::string> reader_turns;
  for (const objects::FunctionId& reader : readers)
    reader_turns.push_back(functions::function_turn(reader));
  QX_CO_CHECK(co_await functions::take_turns(db, std::move(reader_turns), "Function"));
  // The time is taken anew after the second wait. freeze_functions looks for active versions at
  // this time, so a reader that changed during the wait is seen as it is now, and one no longer
  // active gets no new version.
  const records::RequestContext context = functions::timed_now(ctx.request.context);
  QX_CO_CHECK(co_await freeze_functions(db, readers, context));
  QX_CO_CHECK(co_await delete_triggers(*ctx.connection, table.table_id, context));
  QX_CO_CHECK(co_await write_deleted_table(*ctx.connection, table, context));
  co_return tower::Unit{};
}

} // namespace

TableDeleteService table_delete_service(std::shared_ptr<database::ServingPool> pool,
                                        std::shared_ptr<authz::SqlRbacSource> rbac) {
  return TableDeleteService(std::move(pool), std::move(rbac), delete_table);
}

} // namespace qx::tables

QX_SERVICE_ENVELOPE(qx::tables::TableDeleteService);
