/*
 * Streams the stored data of the state table that belongs to one version of a function, as of a
 * given moment. The steps go from the function version to its collection, then to the version's
 * system tables, pick the state table among them and locate its data. From there on the download
 * is the same as for other tables, through open_table_stream. A step that fails ends the request
 * with its error.
 */
#include "qx/tables/state_download.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qx/error.hpp"
#include "qx/queries/daos/tables.hpp"
#include "qx/tables/data_location.hpp"
#include "qx/tables/error_codes.hpp"
#include "qx/tower/project_scope.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::tables {

namespace asio = boost::asio;

namespace {

// Registration names the state table "qx.fn_state__<function id>": it is found by this prefix.
constexpr std::string_view state_table_name = "qx.fn_state";

// The one state table among them, addressed by ids, its uncommitted data included.
Result<records::TableAtIdName> state_table(const std::vector<records::TableDBWithNames>& tables,
                                           const objects::CollectionId& collection, const objects::AtTime& at) {
  // The pointers refer to elements of `tables`, which outlives them. None and several are both
  // errors: two matches give "Found '2' qx.fn_state tables, expected 1".
  std::vector<const records::TableDBWithNames*> found;
  for (const records::TableDBWithNames& table : tables)
    if (table.name.str().starts_with(state_table_name))
      found.push_back(&table);
  if (found.size() != 1)
    return fail(InlineError::at(ApiError::InternalError,
                                fmt::format("Found '{}' {} tables, expected 1", found.size(), state_table_name),
                                codes::state_table_count));
  return records::TableAtIdName{objects::CollectionIdName(collection), objects::TableIdName(found.front()->table_id),
                                at, true};
}

asio::awaitable<Result<TableStream>> download_state(StateDownloadService::Ctx& ctx, asio::thread_pool& blocking) {
  const tables::FunctionVersionAtId& params = ctx.request.params;
  QX_CO_TRY(auto function,
            co_await queries::live_function_version_at(*ctx.connection, params.function_version_id, params.at));
  QX_CO_TRY(auto collection, co_await queries::active_collection_of(*ctx.connection, function.collection_id));
  // The version and its collection are found in every project; what is read of them, in theirs only.
  QX_CO_CHECK(co_await tower::apply_project_scope(ctx.connection, collection.project_id));
  // Read at the same moment as the function version, and located at that moment too, so that the
  // data belongs to the state asked for.
  QX_CO_TRY(auto tables,
            co_await queries::system_tables_of_version(*ctx.connection, params.function_version_id, params.at));
  QX_CO_TRY(auto table, state_table(tables, function.collection_id, params.at));
  QX_CO_TRY(auto location, co_await locate_table_data(*ctx.connection, table));
  co_return co_await open_table_stream(ctx.provided_handle<storage::Storage>(), location, blocking);
}

} // namespace

StateDownloadService state_download_service(std::shared_ptr<database::ServingPool> pool,
                                            std::shared_ptr<storage::Storage> storage, asio::thread_pool& blocking) {
  // The pool is held by reference and must outlive the service.
  auto steps = [&blocking](StateDownloadService::Ctx& ctx) { return download_state(ctx, blocking); };
  return StateDownloadService(std::move(pool), std::move(storage), std::move(steps));
}

} // namespace qx::tables

QX_SERVICE_ENVELOPE(qx::tables::StateDownloadService);
