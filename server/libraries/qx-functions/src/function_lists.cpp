/*
 * Serves three listings: the functions of a project, the functions of one collection, and the
 * patches of one function. The two function listings share one routine, which takes the conditions
 * specific to the caller, adds the status condition and reads a page of current versions. The
 * patch listing runs its own query, since it has other rows, another definition and another
 * default order. All three turn rows into records one at a time and pass them to the same response
 * helper with a cursor function for their record type.
 */
#include "qx/functions/function_lists.hpp"

#include <string>
#include <utility>
#include <vector>

#include "qx/authz/rbac/layers.hpp"
#include "qx/functions/function_lookup.hpp"
#include "qx/projects/active_collection.hpp"
#include "qx/queries/daos/function_reads.hpp"
#include "qx/queries/lists/definitions.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/records/conversions.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::functions {

namespace {

namespace asio = boost::asio;
using objects::ListCondition;
using objects::SqlValue;

// The listing of functions reads the current version of each function, not its history.
const objects::ListDefinition& current_function_list_definition() {
  // Only the relation differs from the general function definition; record, natural id and fields
  // are taken over, so both accept the same fields. The static is built once, on the first call,
  // and the returned reference stays valid afterwards.
  static const objects::ListDefinition definition{
      objects::function_list_definition.record, queries::relations::functions_current_with_names.name,
      objects::function_list_definition.natural_id, objects::function_list_definition.fields};
  return definition;
}

// Picks the string alternative by type, so the choice does not depend on implicit conversions.
SqlValue function_list_text(std::string text) { return SqlValue(std::in_place_type<std::string>, std::move(text)); }

// Deleted functions are left out; frozen ones stay.
ListCondition live_function_condition() {
  // The condition lists what is let through, so a row with any status besides these two is left
  // out as well.
  return objects::filter_expr_in("status", {function_list_text("A"), function_list_text("F")});
}

std::string function_list_cursor(const records::Function& row, std::string_view column) {
  return function_lookup::function_cursor_text(row, column);
}

// When no text comes back for the column, the patch's id stands in, so a cursor can still be
// formed.
std::string function_patch_list_cursor(const records::FunctionPatchRecord& row, std::string_view column) {
  return objects::cursor_text(row, column, objects::cursor_columns::function_patch)
      .value_or(std::string(row.id.text()));
}

// The conditions are taken by value because the status condition is appended to them. The project
// listing passes none and the collection listing one, so the query receives one or two.
asio::awaitable<Result<objects::ListResponse<records::Function>>>
list_current_functions(tower::ApiConnection& db, const objects::ListParams& params, std::vector<ListCondition> own) {
  // Parameters that do not fit the definition fail here, before any row is read.
  QX_CO_TRY(auto query, objects::ListQueryParams::build(params, current_function_list_definition()));
  own.push_back(live_function_condition());
  QX_CO_TRY(auto rows, co_await queries::current_function_page(db, query, own));
  std::vector<records::Function> functions;
  functions.reserve(rows.size());
  for (const records::FunctionDBWithNames& row : rows) {
    // A row that cannot be built ends the request with its error instead of being skipped.
    QX_CO_TRY(auto function, records::function_from_row(row).build());
    functions.push_back(std::move(function));
  }
  co_return function_lookup::function_list_response<records::Function>(params, query, std::move(functions),
                                                                       function_list_cursor);
}

asio::awaitable<Result<objects::ListResponse<records::Function>>>
list_project_functions(FunctionListService::Ctx& ctx) {
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ViewProject, authz::project_scope(ctx.project_id)));
  const objects::ListParams& params = ctx.request.list_params;
  co_return co_await list_current_functions(*ctx.connection, params, {});
}

// The collection is looked up before the check: an unknown collection is 404 for anyone.
asio::awaitable<Result<objects::ListResponse<records::Function>>>
list_collection_functions(CollectionFunctionListService::Ctx& ctx) {
  const objects::CollectionIdName& reference = ctx.request.params.collection;
  QX_CO_TRY(auto collection, co_await projects::find_active_collection(*ctx.connection, reference));
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ViewProject, authz::project_scope(ctx.project_id)));
  const objects::ListParams& params = ctx.request.list_params;
  std::vector<ListCondition> own;
  // Narrows by the id that was looked up, so it makes no difference whether the path gave the
  // collection's id or its name.
  own.push_back(
      ListCondition::compare("collection_id", ListCondition::Op::Eq, function_list_text(collection.id.to_text())));
  co_return co_await list_current_functions(*ctx.connection, params, std::move(own));
}

// Patches of every status, newest first unless ordered otherwise.
asio::awaitable<Result<objects::ListResponse<records::FunctionPatchRecord>>>
list_function_patches(FunctionPatchListService::Ctx& ctx) {
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ViewProject, authz::project_scope(ctx.project_id)));
  const records::FunctionParam& path = ctx.request.params;
  // The request's own time decides which function the path's reference means.
  const objects::AtTime at(ctx.request.context.time);
  // The right was checked before this lookup, unlike in the collection listing, so a caller
  // without it gets the same refusal whether or not the function exists.
  QX_CO_TRY(auto function, co_await function_lookup::function_at(*ctx.connection, at, path.collection, path.function));
  const objects::ListParams& params = ctx.request.list_params;
  QX_CO_TRY(auto query, objects::ListQueryParams::build(params, objects::function_patch_list_definition,
                                                        objects::ListDirection::Desc));
  // The condition names the function and not a parent version, so patches made from different
  // versions of it appear in one listing.
  const ListCondition own[] = {
      ListCondition::compare("function_id", ListCondition::Op::Eq, function_list_text(function.function_id.to_text()))};
  QX_CO_TRY(auto rows, co_await queries::function_patch_page(*ctx.connection, query, own));
  std::vector<records::FunctionPatchRecord> patches;
  patches.reserve(rows.size());
  for (const records::FunctionPatchDB& row : rows) {
    QX_CO_TRY(auto patch, records::function_patch_from_row(row).build());
    patches.push_back(std::move(patch));
  }
  co_return function_lookup::function_list_response<records::FunctionPatchRecord>(params, query, std::move(patches),
                                                                                  function_patch_list_cursor);
}

} // namespace

// The factories below differ in their service type and handler alone. Both shared pointers are
// moved on, so the caller's arguments are handed over without another reference count change.
FunctionListService function_list_service(std::shared_ptr<database::ServingPool> pool,
                                          std::shared_ptr<authz::SqlRbacSource> rbac) {
  return FunctionListService(std::move(pool), std::move(rbac), list_project_functions);
}

CollectionFunctionListService collection_function_list_service(std::shared_ptr<database::ServingPool> pool,
                                                               std::shared_ptr<authz::SqlRbacSource> rbac) {
  return CollectionFunctionListService(std::move(pool), std::move(rbac), list_collection_functions);
}

FunctionPatchListService function_patch_list_service(std::shared_ptr<database::ServingPool> pool,
                                                     std::shared_ptr<authz::SqlRbacSource> rbac) {
  return FunctionPatchListService(std::move(pool), std::move(rbac), list_function_patches);
}

} // namespace qx::functions

QX_SERVICE_ENVELOPE(qx::functions::FunctionListService);
QX_SERVICE_ENVELOPE(qx::functions::CollectionFunctionListService);
QX_SERVICE_ENVELOPE(qx::functions::FunctionPatchListService);
