/*
 * Answers a request for one function's history: a page of the versions and patches defined up to
 * the time given in the path. The handler resolves the collection, checks the right to view the
 * project, finds the function as it stood at that time, and hands its id and the same time to the
 * page query. A failing step ends the request with its error, so nothing about the function is
 * read before the right is confirmed. The rows are then built into records and wrapped with the
 * cursor function for this record type.
 */
#include "qx/functions/function_history.hpp"

#include <string>
#include <utility>
#include <vector>

#include "qx/authz/rbac/layers.hpp"
#include "qx/functions/function_lookup.hpp"
#include "qx/projects/active_collection.hpp"
#include "qx/queries/daos/function_reads.hpp"
#include "qx/queries/lists/definitions.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::functions {

namespace {

namespace asio = boost::asio;
using objects::ListCondition;
using HistoryCtx = FunctionHistoryService::Ctx;

// Handles patch_of itself and leaves all other columns to the cursor text shared with the listing
// of functions.
std::string function_history_cursor(const records::FunctionVersion& row, std::string_view column) {
  if (column == "patch_of")
    return objects::detail::cursor_value_text(row.patch_of);
  return function_lookup::function_cursor_text(row, column);
}

// Every version and patch of the function defined up to the time, by the list parameters.
asio::awaitable<Result<objects::ListResponse<records::FunctionVersion>>>
function_versions_until(tower::ApiConnection& db, const objects::FunctionId& function, const objects::AtTime& at,
                        const objects::ListParams& params) {
  QX_CO_TRY(auto query, objects::ListQueryParams::build(params, objects::function_version_list_definition));
  // These conditions go to the page query beside the caller's own filters held in query. Le keeps
  // a version defined exactly at the requested time.
  const ListCondition own[] = {
      ListCondition::compare("function_id", ListCondition::Op::Eq,
                             objects::SqlValue(std::in_place_type<std::string>, function.to_text())),
      ListCondition::compare("defined_on", ListCondition::Op::Le, objects::SqlValue(at.value())),
  };
  QX_CO_TRY(auto rows, co_await queries::function_version_page(db, query, own));
  std::vector<records::FunctionVersion> versions;
  versions.reserve(rows.size());
  for (const records::FunctionVersionDBWithNames& row : rows) {
    // One row that fails to build fails the whole page, so a caller does not get a page with rows
    // silently missing.
    QX_CO_TRY(auto version, records::function_version_from_row(row).build());
    versions.push_back(std::move(version));
  }
  co_return function_lookup::function_list_response<records::FunctionVersion>(params, query, std::move(versions),
                                                                              function_history_cursor);
}

// The collection is looked up before the check: an unknown collection is 404 for anyone.
asio::awaitable<Result<objects::ListResponse<records::FunctionVersion>>> list_function_history(HistoryCtx& ctx) {
  const records::FunctionAtIdName& path = ctx.request.params;
  QX_CO_TRY(auto collection, co_await projects::find_active_collection(*ctx.connection, path.collection));
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ViewProject, authz::project_scope(ctx.project_id)));
  // From here on the id found above is used, so a path that gave a name is not resolved a second
  // time.
  const objects::CollectionIdName in_collection = objects::CollectionIdName(collection.id);
  QX_CO_TRY(auto function,
            co_await function_lookup::function_at(*ctx.connection, path.at, in_collection, path.function));
  const objects::FunctionId function_id = function.function_id;
  co_return co_await function_versions_until(*ctx.connection, function_id, path.at, ctx.request.list_params);
}

} // namespace

FunctionHistoryService function_history_service(std::shared_ptr<database::ServingPool> pool,
                                                std::shared_ptr<authz::SqlRbacSource> rbac) {
  return FunctionHistoryService(std::move(pool), std::move(rbac), list_function_history);
}

} // namespace qx::functions

QX_SERVICE_ENVELOPE(qx::functions::FunctionHistoryService);
