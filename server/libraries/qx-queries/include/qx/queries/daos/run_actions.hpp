#pragma once
// The reads of the cancel and recover actions on the runs of a transaction or an execution: where
// the entity lives (its collection and execution) and the logical runs it holds. The status writes
// that follow are the run status store's. Each fails naming the entity it reads.

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/queries/catalog_connection.hpp"
#include "qx/records/rows/runs.hpp"

namespace qx::queries {

// Where the entity an action names lives: its collection, and the execution its runs belong to.
struct RunActionOwner {
  objects::CollectionId collection_id;
  objects::ExecutionId execution_id;
};

// The transaction's collection and execution; none is the transactions' not-found failure.
boost::asio::awaitable<Result<RunActionOwner>> run_action_owner(CatalogConnection& db,
                                                                const objects::TransactionId& transaction);

// The execution's collection, and the execution itself; none is the executions' not-found failure.
boost::asio::awaitable<Result<RunActionOwner>> run_action_owner(CatalogConnection& db,
                                                                const objects::ExecutionId& execution);

// The project of the collection as collections_resolved has it; none is its not-found failure.
boost::asio::awaitable<Result<objects::ProjectId>> run_action_project(CatalogConnection& db,
                                                                      const objects::CollectionId& collection);

// The live logical runs of the transaction, or of the execution across its transactions, newest first.
boost::asio::awaitable<Result<std::vector<records::LogicalFunctionRunDB>>>
run_action_runs(CatalogConnection& db, const objects::TransactionId& transaction);
boost::asio::awaitable<Result<std::vector<records::LogicalFunctionRunDB>>>
run_action_runs(CatalogConnection& db, const objects::ExecutionId& execution);

} // namespace qx::queries
