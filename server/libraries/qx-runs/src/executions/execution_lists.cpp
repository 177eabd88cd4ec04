// The execution lists and an execution's details. The lists by function version and by table data
// version find their entity whatever its project, then narrow the connection to that project before
// they check the caller's right and list.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executions/run_list_page.hpp"
#include "qx/authz/rbac/layers.hpp"
#include "qx/queries/daos/executions.hpp"
#include "qx/queries/lists/definitions.hpp"
#include "qx/queries/lists/key_sources.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/runs_statements.hpp"
#include "qx/records/conversions.hpp"
#include "qx/runs/executions/execution_reads.hpp"
#include "qx/schema/columns.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {

using objects::ListQueryParams;
using objects::ListResponse;
using ExecutionReadDb = queries::CatalogConnection;

// Each relation pairs a row type with the column list it is read through, so a change to one of
// the two has to be matched in the other.
constexpr auto executions_with_status_relation =
    queries::relation<records::ExecutionDBWithStatus, objects::ExecutionWithStatusColumns>();
constexpr auto function_versions_with_names_relation =
    queries::relation<records::FunctionVersionDBWithNames, objects::FunctionVersionWithNamesColumns>();
constexpr auto collections_resolved_relation =
    queries::relation<records::CollectionDB, objects::CollectionResolvedColumns>();
constexpr auto physical_table_data_versions_relation =
    queries::relation<records::PhysicalTableDataVersionDB, objects::PhysicalTableDataVersionColumns>();

// The text of an execution's value in one of the columns its lists are ordered by.
std::string execution_cursor_text(const records::ExecutionDBWithStatus& row, std::string_view column) {
  using objects::detail::cursor_value_text;
  // The names compared here are the column names the list is ordered by, and the text becomes the
  // row's place in the paging cursor.
  if (column == "collection_id")
    return cursor_value_text(row.collection_id);
  if (column == "triggered_on")
    return cursor_value_text(row.triggered_on);
  if (column == "trigger_type")
    return cursor_value_text(row.trigger_type);
  if (column == "collection")
    return cursor_value_text(row.collection);
  if (column == "function")
    return cursor_value_text(row.function);
  if (column == "triggered_by")
    return cursor_value_text(row.triggered_by);
  if (column == "project")
    return cursor_value_text(row.project);
  if (column == "status")
    return cursor_value_text(row.status);
  // Every name without a branch above ends here and gives the id. A new ordering column therefore
  // needs its own branch, or the cursor would carry the id in place of that column's value.
  return cursor_value_text(row.id);
}

// Narrows the request's transaction to the project, then requires the caller to view it.
template <class Ctx> asio::awaitable<Result<void>> view_project_of(Ctx& ctx, const objects::ProjectId& project) {
  // Callers pass the project they read from a stored row, not one named by the request. A failure
  // in either step comes back as an error, and the callers' QX_CO_CHECK then ends the request
  // before anything is listed.
  QX_CO_CHECK(co_await tower::apply_project_scope(ctx.connection, project));
  co_return co_await authz::require_step(ctx, authz::requirements::ViewProject, authz::project_scope(project));
}

// One page of executions: the rows of the view (or of those the listing keeps of it, `narrow`)
// meeting the list's filters and the service's own conditions, found through the relations that hold
// what the list reads.
asio::awaitable<Result<ListResponse<records::Execution>>>
list_execution_page(ExecutionReadDb& db, const objects::ListParams& params,
                    std::span<const objects::ListCondition> conditions,
                    const ListQueryParams::NarrowWriter* narrow = nullptr) {
  // The parameters are turned into a query against the list's definition first, so parameters it
  // rejects end the request before a read.
  QX_CO_TRY(auto query, ListQueryParams::build(params, objects::execution_list_definition));
  // The two ways to restrict the page meet here: list_executions passes conditions and no narrow,
  // while the lists by version pass a narrow and no conditions. Both are borrowed from the caller
  // and must live until this await is done.
  QX_CO_TRY(auto rows, co_await queries::keyed_relation_page(db, executions_with_status_relation, query,
                                                             objects::execution_key_sources(), conditions, narrow));
  // The cursor text is taken from the database row, where the ordering columns are, while the
  // lambda turns the same row into the record the caller sees.
  co_return run_reads::run_list_page<records::Execution>(
      params, query, std::move(rows), execution_cursor_text,
      [](const records::ExecutionDBWithStatus& row) { return records::execution_from_row(row).build(); });
}

// Unlike the other lists, this one spans projects: it does not narrow the connection to one of
// them but filters the rows by the projects the caller may see.
asio::awaitable<Result<ListResponse<records::Execution>>> list_executions(ExecutionListService::Ctx& ctx) {
  QX_CO_TRY(auto visible, co_await authz::visible_projects_step(ctx));
  // Kept in a local because list_execution_page takes only a span over it; the local lives in this
  // coroutine's frame until the awaited page is complete.
  const auto conditions = authz::visible_projects_condition(visible, "project_id");
  co_return co_await list_execution_page(*ctx.connection, ctx.request.list_params, conditions);
}

asio::awaitable<Result<ListResponse<records::Execution>>>
list_executions_by_function_version(ExecutionListByFunctionVersionService::Ctx& ctx) {
  const objects::FunctionVersionId& version = ctx.request.params.function_version_id;
  // When several rows share the version's id, the one with the latest defined_on is used.
  QX_CO_TRY(auto function_version, co_await queries::newest_row_by_key(
                                       *ctx.connection, function_versions_with_names_relation, version, "defined_on"));
  // The project is reached in two steps, from the function version to its collection and from
  // there to project_id. Either lookup failing ends the request before the right is checked.
  QX_CO_TRY(auto collection, co_await queries::select_one_by(*ctx.connection, collections_resolved_relation,
                                                             function_version.collection_id));
  QX_CO_CHECK(co_await view_project_of(ctx, collection.project_id));
  // Passed on by address, so it has to be a named local; co_return co_await finishes the page
  // before the locals of this frame are destroyed.
  const ListQueryParams::NarrowWriter narrow = queries::executions_of_function_version(version);
  co_return co_await list_execution_page(*ctx.connection, ctx.request.list_params, {}, &narrow);
}

asio::awaitable<Result<ListResponse<records::Execution>>>
list_executions_by_table_data_version(ExecutionListByTableDataVersionService::Ctx& ctx) {
  const objects::PhysicalTableDataVersionId& version = ctx.request.params.table_data_version;
  // The data version's row carries its project itself, so no collection lookup is needed here. Of
  // several rows with this id, the one with the latest triggered_on counts.
  QX_CO_TRY(auto data_version, co_await queries::newest_row_by_key(
                                   *ctx.connection, physical_table_data_versions_relation, version, "triggered_on"));
  QX_CO_CHECK(co_await view_project_of(ctx, data_version.project_id));
  // Selects the executions that read this data version, which need not include the one that
  // produced it.
  const ListQueryParams::NarrowWriter narrow = queries::executions_reading_table_data_version(version);
  co_return co_await list_execution_page(*ctx.connection, ctx.request.list_params, {}, &narrow);
}

// The function versions of the execution's runs, in the store's order (run order with repeats), as
// the records the details carry.
asio::awaitable<Result<std::vector<records::Function>>> functions_of_runs(ExecutionReadDb& db,
                                                                          const objects::ExecutionId& execution) {
  // The rows are passed on one for one: a function version that ran twice gives two records, and
  // nothing here sorts or removes them.
  QX_CO_TRY(auto rows, co_await queries::functions_of_execution_runs(db, execution));
  std::vector<records::Function> out;
  out.reserve(rows.size());
  for (const records::FunctionDBWithNames& row : rows) {
    // One row that cannot be built into a record fails the whole call, so no shortened list is
    // returned.
    QX_CO_TRY(auto function, records::function_from_row(row).build());
    out.push_back(std::move(function));
  }
  co_return out;
}

asio::awaitable<Result<records::ExecutionDetails>> execution_details(ExecutionDetailsService::Ctx& ctx) {
  const objects::ExecutionId& id = ctx.request.params.execution;
  // The execution's row of the status view, its status computed from one pass over its runs.
  QX_CO_TRY(auto row, co_await queries::execution_with_status_row(*ctx.connection, id));
  // The row has to be read before the check, since only it tells the project. Nothing from it
  // reaches the caller unless the check passes, because a failure returns here.
  QX_CO_CHECK(co_await view_project_of(ctx, row.project_id));
  QX_CO_TRY(auto execution, records::execution_from_row(row).build());
  // Read after view_project_of, so on the connection already narrowed to the execution's project.
  QX_CO_TRY(auto functions, co_await functions_of_runs(*ctx.connection, id));
  // Both parts are moved into the builder, so `execution` and `functions` are not to be used after
  // this. build() returns a Result, which is passed on as it is.
  objects::Builder<records::ExecutionDetails> details;
  details.set(&records::ExecutionDetails::execution, std::move(execution))
      .set(&records::ExecutionDetails::functions, std::move(functions));
  co_return details.build();
}

} // namespace

// This factory and the three below differ only in the service type and the coroutine they hand
// over to answer requests. The pool and the rights source are shared pointers, so the service
// keeps its own share in both.
ExecutionListService execution_list_service(std::shared_ptr<queries::ExecutionPool> pool,
                                            std::shared_ptr<authz::SqlRbacSource> rbac) {
  return ExecutionListService(std::move(pool), std::move(rbac), list_executions);
}

ExecutionListByFunctionVersionService
execution_list_by_function_version_service(std::shared_ptr<queries::ExecutionPool> pool,
                                           std::shared_ptr<authz::SqlRbacSource> rbac) {
  return ExecutionListByFunctionVersionService(std::move(pool), std::move(rbac), list_executions_by_function_version);
}

ExecutionListByTableDataVersionService
execution_list_by_table_data_version_service(std::shared_ptr<queries::ExecutionPool> pool,
                                             std::shared_ptr<authz::SqlRbacSource> rbac) {
  return ExecutionListByTableDataVersionService(std::move(pool), std::move(rbac),
                                                list_executions_by_table_data_version);
}

ExecutionDetailsService execution_details_service(std::shared_ptr<queries::ExecutionPool> pool,
                                                  std::shared_ptr<authz::SqlRbacSource> rbac) {
  return ExecutionDetailsService(std::move(pool), std::move(rbac), execution_details);
}

} // namespace qx::runs

// These lines stand outside the namespace, so the types are named in full. Each of the four
// services made above has one.
QX_SERVICE_ENVELOPE(qx::runs::ExecutionDetailsService);
QX_SERVICE_ENVELOPE(qx::runs::ExecutionListService);
QX_SERVICE_ENVELOPE(qx::runs::ExecutionListByFunctionVersionService);
QX_SERVICE_ENVELOPE(qx::runs::ExecutionListByTableDataVersionService);
