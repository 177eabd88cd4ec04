/*
 * Reads one stored execution and answers it as an ExecutionResponse. The execution leads to its
 * collection and the collection to its project; that project first narrows the connection and is
 * then what the caller must have the right to view. The two factories wrap the same read and
 * differ just in the StartFunctions value compiled into it.
 */
#include "qx/runs/executions/execution_read.hpp"

#include <utility>

#include "qx/authz/rbac/layers.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/schema/columns.hpp"
#include "qx/tower/project_scope.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {
using ExecutionReadCtx = ExecutionReadService::Ctx;

constexpr auto execution_read_executions = queries::relation<records::ExecutionDB, objects::ExecutionColumns>();
constexpr auto execution_read_collections =
    queries::relation<records::CollectionDB, objects::CollectionResolvedColumns>();

// The execution is found whatever its project; the connection is then narrowed to that project
// before the caller's right to view it is checked.
template <queries::StartFunctions Start>
boost::asio::awaitable<Result<records::ExecutionResponse>> read_execution(ExecutionReadCtx& ctx) {
  auto& db = *ctx.connection;
  QX_CO_TRY(auto execution,
            co_await queries::select_one_by(db, execution_read_executions, ctx.request.params.execution));
  // The project is known just through the collection, so both rows have to be read before a scope
  // or a right can be applied.
  QX_CO_TRY(auto collection, co_await queries::select_one_by(db, execution_read_collections, execution.collection_id));
  QX_CO_CHECK(co_await tower::apply_project_scope(ctx.connection, collection.project_id));
  // This comes before the response is assembled, so a caller who may not view the project gets the
  // error and nothing of the execution.
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ViewProject, authz::project_scope(collection.project_id)));
  co_return co_await stored_execution_response(db, execution, ctx.template provided<TransactionGrouping>().by, Start);
}
} // namespace

ExecutionReadService execution_read_service(std::shared_ptr<queries::ExecutionPool> pool,
                                            std::shared_ptr<authz::SqlRbacSource> rbac,
                                            std::shared_ptr<TransactionGrouping> grouping) {
  return ExecutionReadService(std::move(pool), std::move(rbac), std::move(grouping),
                              read_execution<queries::StartFunctions::ActiveEnabled>);
}

// Passes Active where the other factory passes ActiveEnabled; scope, rights check and grouping are
// the same.
ExecutionReadService execution_read_with_disabled_service(std::shared_ptr<queries::ExecutionPool> pool,
                                                          std::shared_ptr<authz::SqlRbacSource> rbac,
                                                          std::shared_ptr<TransactionGrouping> grouping) {
  return ExecutionReadService(std::move(pool), std::move(rbac), std::move(grouping),
                              read_execution<queries::StartFunctions::Active>);
}

} // namespace qx::runs

QX_SERVICE_ENVELOPE(qx::runs::ExecutionReadService);
