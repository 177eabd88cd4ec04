// The function run reads. Resolving the attempt that counts follows the current pointer of the
// version's logical run in the execution; only a Bound pointer with an attempt counts.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "executions/run_list_page.hpp"
#include "qx/authz/rbac/layers.hpp"
#include "qx/common/logging.hpp"
#include "qx/error.hpp"
#include "qx/projects/active_collection.hpp"
#include "qx/queries/daos/logical_runs.hpp"
#include "qx/queries/lists/definitions.hpp"
#include "qx/records/conversions.hpp"
#include "qx/records/run_reads.hpp"
#include "qx/runs/error_codes.hpp"
#include "qx/runs/function_runs/function_run_reads.hpp"
#include "qx/schema/columns.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {

using objects::ListResponse;
using FunctionRunDb = queries::CatalogConnection;

spdlog::logger& resolve_bound_log() {
  static spdlog::logger& logger = common::log_target("qx_services::function_run::layers");
  return logger;
}

// The projects the caller may see go into the statement as a condition on project_id. Dropping
// rows after the fetch instead would leave pages short and their cursors out of step with what was
// shown.
asio::awaitable<Result<ListResponse<records::FunctionRunRead>>> list_function_runs(FunctionRunListService::Ctx& ctx) {
  QX_CO_TRY(auto visible, co_await authz::visible_projects_step(ctx));
  const auto conditions = authz::visible_projects_condition(visible, "project_id");
  const objects::ListParams& params = ctx.request.list_params;
  QX_CO_TRY(auto query, objects::ListQueryParams::build(params, objects::function_run_list_definition));
  QX_CO_TRY(auto rows, co_await queries::function_run_page(*ctx.connection, query, conditions));
  // The same params and query that fetched the rows go into the page, since the cursors have to be
  // read from the column the rows were ordered by.
  co_return run_reads::run_list_page<records::FunctionRunRead>(
      params, query, std::move(rows),
      [](const records::FunctionRun& row, std::string_view column) {
        return objects::cursor_text(row, column, objects::cursor_columns::function_run).value_or(std::string());
      },
      [](const records::FunctionRun& row) { return records::function_run_from_row(row).build(); });
}

// Goes from version to logical run, from run to its current pointer, and from pointer to attempt.
// When the version has several logical runs in the execution, the newest one decides alone: if its
// pointer is not Bound the answer is NotFound, even if an older run has an attempt.
asio::awaitable<Result<records::PhysicalFunctionRunDBWithNames>>
resolve_bound_steps(FunctionRunDb& db, const objects::ExecutionId& execution,
                    const objects::FunctionVersionId& version) {
  QX_CO_TRY(auto run, co_await queries::newest_logical_run_of_version(db, execution, version));
  QX_CO_TRY(auto pointer, co_await queries::find_current_run_pointer(db, run.id));
  // The tests run in this order because the later ones dereference the pointer. No pointer, a
  // Pending or Voided one, and a Bound one without an attempt id give the same NotFound with
  // run_not_bound, and past this check the id can be dereferenced.
  if (!pointer || (pointer)->status != objects::LogicalPointerStatus::Bound || !(pointer)->physical_function_run_id)
    co_return std::unexpected(QxError::from_located_error(InlineError::at(
        ApiError::NotFound, fmt::format("LFR {} has no currently-bound physical function run", run.id.text()),
        codes::run_not_bound)));

  co_return co_await queries::attempt_with_names(db, *(pointer)->physical_function_run_id);
}

// The attempt that the version's logical run in the execution is bound to; a failure is logged once.
asio::awaitable<Result<records::PhysicalFunctionRun>>
resolve_bound(FunctionRunDb& db, const objects::ExecutionId& execution, const objects::FunctionVersionId& version) {
  // The steps sit in their own coroutine so that a failure of any of them comes out here and is
  // logged in one place.
  auto attempt = co_await resolve_bound_steps(db, execution, version);
  if (!attempt) {
    // The message is read before the error is moved out on the next line.
    resolve_bound_log().error("function_run.resolve_bound: error={}", attempt.error().message());
    co_return std::unexpected(std::move(attempt).error());
  }
  co_return records::physical_function_run_from_row(*attempt).build();
}

// The project comes from the collection, so the collection is looked up first, and the right to
// view is checked before the function and the execution are read. A caller without it cannot learn
// from the error whether those two exist.
asio::awaitable<Result<records::PhysicalFunctionRun>>
read_function_run_by_id(PhysicalFunctionRunReadService::Ctx& ctx) {
  const records::PhysicalFunctionRunParam& path = ctx.request.params;
  // The connection sees only the route's project, so a collection name is looked up within it.
  QX_CO_TRY(auto collection, co_await projects::find_active_collection(*ctx.connection, path.collection));
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ViewProject, authz::project_scope(collection.project_id)));
  QX_CO_TRY(auto function, co_await queries::enabled_current_function(*ctx.connection, path.collection, path.function));
  // Just the success of this lookup matters and the row is dropped. A failed lookup ends the call
  // here instead of in resolve_bound, where it would be logged as an error.
  QX_CO_CHECK(co_await queries::execution_of_id(*ctx.connection, path.execution, true));
  co_return co_await resolve_bound(*ctx.connection, path.execution, function.id);
}

asio::awaitable<Result<records::PhysicalFunctionRun>>
read_function_version_execution(FunctionVersionExecutionReadService::Ctx& ctx) {
  const records::FunctionVersionExecution& path = ctx.request.params;
  QX_CO_TRY(auto execution, co_await queries::execution_of_id(*ctx.connection, path.execution, false));
  QX_CO_TRY(auto collection, co_await queries::resolved_collection(*ctx.connection, execution.collection_id));
  QX_CO_CHECK(co_await tower::apply_project_scope(ctx.connection, collection.project_id));
  co_return co_await resolve_bound(*ctx.connection, path.execution, path.function_version_id);
}

} // namespace

FunctionRunListService function_run_list_service(std::shared_ptr<database::ServingPool> pool,
                                                 std::shared_ptr<authz::SqlRbacSource> rbac) {
  return FunctionRunListService(std::move(pool), std::move(rbac), list_function_runs);
}

PhysicalFunctionRunReadService physical_function_run_read_service(std::shared_ptr<database::ServingPool> pool,
                                                                  std::shared_ptr<authz::SqlRbacSource> rbac) {
  return PhysicalFunctionRunReadService(std::move(pool), std::move(rbac), read_function_run_by_id);
}

FunctionVersionExecutionReadService
function_version_execution_read_service(std::shared_ptr<database::ServingPool> pool) {
  return FunctionVersionExecutionReadService(std::move(pool), read_function_version_execution);
}

} // namespace qx::runs

QX_SERVICE_ENVELOPE(qx::runs::FunctionRunListService);
QX_SERVICE_ENVELOPE(qx::runs::PhysicalFunctionRunReadService);
QX_SERVICE_ENVELOPE(qx::runs::FunctionVersionExecutionReadService);
