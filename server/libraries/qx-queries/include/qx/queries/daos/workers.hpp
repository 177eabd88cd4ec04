#pragma once
// The reads of workers as the worker services answer them: a page of the worker list with the names
// of what each worker runs, a worker's own row and its row with names. Each fails naming "Worker".

#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/queries/catalog_connection.hpp"
#include "qx/records/rows/workers.hpp"

namespace qx::objects {
class ListQueryParams;
struct ListCondition;
} // namespace qx::objects

namespace qx::queries {

// The page of workers with names that the list query selects, narrowed by the caller's own
// conditions, in the page's order.
boost::asio::awaitable<Result<std::vector<records::WorkerDBWithNames>>>
worker_list_page(CatalogConnection& db, const objects::ListQueryParams& query,
                 std::span<const objects::ListCondition> own);

// The worker's row; none is the not-found failure.
boost::asio::awaitable<Result<records::WorkerDB>> worker_row(CatalogConnection& db, const objects::WorkerId& worker);

// The worker's row with names; none is the not-found failure.
boost::asio::awaitable<Result<records::WorkerDBWithNames>> worker_with_names(CatalogConnection& db,
                                                                             const objects::WorkerId& worker);

} // namespace qx::queries
