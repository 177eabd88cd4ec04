/*
 * Finds what an action on runs needs to know, starting from either a transaction or an execution:
 * the owning collection and execution, the collection's project, and the runs themselves. Each
 * function makes one lookup, and the overloads differ only in the id they start from, so both
 * starting points lead to the same types.
 */
#include "qx/queries/daos/run_actions.hpp"

#include <utility>

#include "qx/queries/lookups.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/records/rows/collections.hpp"
#include "qx/records/rows/executions.hpp"
#include "qx/schema/columns.hpp"
#include "qx/schema/row_decoders.hpp"

namespace qx::queries {

namespace asio = boost::asio;

namespace {
constexpr Relation<records::CollectionDB> run_action_collections =
    relation<records::CollectionDB, objects::CollectionResolvedColumns>();
constexpr Relation<records::ExecutionDB> run_action_executions =
    relation<records::ExecutionDB, objects::ExecutionColumns>();
} // namespace

asio::awaitable<Result<RunActionOwner>> run_action_owner(CatalogConnection& db,
                                                         const objects::TransactionId& transaction) {
  QX_CO_TRY(auto row, co_await select_one_by(db, relations::transactions, transaction));
  // A transaction's row holds both ids, so one read is enough.
  co_return RunActionOwner{std::move(row.collection_id), std::move(row.execution_id)};
}

asio::awaitable<Result<RunActionOwner>> run_action_owner(CatalogConnection& db, const objects::ExecutionId& execution) {
  QX_CO_TRY(auto row, co_await select_one_by(db, run_action_executions, execution));
  // Only the collection comes from the row; the execution is the id the caller passed in.
  co_return RunActionOwner{std::move(row.collection_id), execution};
}

asio::awaitable<Result<objects::ProjectId>> run_action_project(CatalogConnection& db,
                                                               const objects::CollectionId& collection) {
  QX_CO_TRY(auto row, co_await select_one_by(db, run_action_collections, collection));
  // Usually fed with the `collection_id` of a `RunActionOwner`.
  co_return std::move(row.project_id);
}

asio::awaitable<Result<std::vector<records::LogicalFunctionRunDB>>>
run_action_runs(CatalogConnection& db, const objects::TransactionId& transaction) {
  // Reads through `live::logical_function_runs`, as the overload for an execution does, so both
  // must keep the same source to agree on the runs.
  co_return co_await live_select_by(db, live::logical_function_runs, transaction);
}

asio::awaitable<Result<std::vector<records::LogicalFunctionRunDB>>>
run_action_runs(CatalogConnection& db, const objects::ExecutionId& execution) {
  co_return co_await live_select_by(db, live::logical_function_runs, execution);
}

} // namespace qx::queries
