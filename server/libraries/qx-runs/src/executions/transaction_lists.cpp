// The transaction lists: every transaction of the projects the caller may view with every field, and
// the transactions of one project reduced to six.
#include <string>
#include <string_view>
#include <utility>

#include "executions/run_list_page.hpp"
#include "qx/authz/rbac/layers.hpp"
#include "qx/queries/daos/executions.hpp"
#include "qx/queries/lists/definitions.hpp"
#include "qx/queries/lists/key_sources.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/runs/executions/execution_reads.hpp"
#include "qx/schema/columns.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {

using objects::ListResponse;
using TransactionReadDb = queries::CatalogConnection;

constexpr auto transactions_with_status_relation =
    queries::relation<records::TransactionDBWithStatus, objects::TransactionWithStatusColumns>();

// The text of a transaction's value in one of the columns its lists are ordered by.
std::string transaction_cursor_text(const records::TransactionDBWithStatus& row, std::string_view column) {
  return objects::cursor_text(row, column, objects::cursor_columns::transaction)
      .value_or(objects::detail::cursor_value_text(row.id));
}

// One page of the view's transactions meeting the list's filters and the service's own conditions,
// found through the relations that hold what the list reads.
template <class T, class Convert>
asio::awaitable<Result<ListResponse<T>>> list_transaction_page(TransactionReadDb& db, const objects::ListParams& params,
                                                               const objects::ListDefinition& definition,
                                                               std::span<const objects::ListCondition> conditions,
                                                               Convert convert) {
  QX_CO_TRY(auto query, objects::ListQueryParams::build(params, definition));
  QX_CO_TRY(auto rows, co_await queries::keyed_relation_page(db, transactions_with_status_relation, query,
                                                             objects::transaction_key_sources(), conditions));
  co_return run_reads::run_list_page<T>(params, query, std::move(rows), transaction_cursor_text, convert);
}

asio::awaitable<Result<ListResponse<records::Transaction>>> list_transactions(TransactionListService::Ctx& ctx) {
  QX_CO_TRY(auto visible, co_await authz::visible_projects_step(ctx));
  const auto conditions = authz::visible_projects_condition(visible, "project_id");
  co_return co_await list_transaction_page<records::Transaction>(
      *ctx.connection, ctx.request.list_params, objects::transaction_list_definition, conditions,
      [](const records::TransactionDBWithStatus& row) { return records::transaction_from_row(row).build(); });
}

// The connection's project scope keeps the other projects' rows out; the statement adds nothing.
asio::awaitable<Result<ListResponse<records::KelvaneResponse>>>
list_kelvane_transactions(KelvaneListService::Ctx& ctx) {
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ViewProject, authz::project_scope(ctx.project_id)));
  co_return co_await list_transaction_page<records::KelvaneResponse>(
      *ctx.connection, ctx.request.list_params, objects::kelvane_list_definition, {},
      [](const records::TransactionDBWithStatus& row) { return records::kelvane_from_row(row).build(); });
}

} // namespace

TransactionListService transaction_list_service(std::shared_ptr<queries::ExecutionPool> pool,
                                                std::shared_ptr<authz::SqlRbacSource> rbac) {
  return TransactionListService(std::move(pool), std::move(rbac), list_transactions);
}

KelvaneListService kelvane_list_service(std::shared_ptr<queries::ExecutionPool> pool,
                                        std::shared_ptr<authz::SqlRbacSource> rbac) {
  return KelvaneListService(std::move(pool), std::move(rbac), list_kelvane_transactions);
}

} // namespace qx::runs

QX_SERVICE_ENVELOPE(qx::runs::KelvaneListService);
QX_SERVICE_ENVELOPE(qx::runs::TransactionListService);
