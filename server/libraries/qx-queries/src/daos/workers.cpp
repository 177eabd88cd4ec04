/*
 * Reads worker rows from the catalog, either a page of a filtered list or the single row for a
 * worker id. Each function pairs a relation fixed at compile time with a shared query helper and
 * passes that helper's Result on unchanged, so errors reach the caller as they are.
 */
#include "qx/queries/daos/workers.hpp"

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/queries/lists/key_sources.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/schema/columns.hpp"
#include "qx/schema/row_decoders.hpp"

namespace qx::queries {

namespace asio = boost::asio;

namespace {
constexpr auto worker_rows = relation<records::WorkerDB, objects::WorkerColumns>();
constexpr auto workers_with_names = relation<records::WorkerDBWithNames, objects::WorkerWithNamesColumns>();
} // namespace

asio::awaitable<Result<std::vector<records::WorkerDBWithNames>>>
worker_list_page(CatalogConnection& db, const objects::ListQueryParams& query,
                 std::span<const objects::ListCondition> own) {
  // `own` stays apart from `query`, so conditions set by the calling code are not mixed into the
  // parameters of the list request.
  co_return co_await keyed_relation_page(db, workers_with_names, query, objects::worker_key_sources(), own);
}

asio::awaitable<Result<records::WorkerDB>> worker_row(CatalogConnection& db, const objects::WorkerId& worker) {
  co_return co_await select_one_by(db, worker_rows, worker);
}

asio::awaitable<Result<records::WorkerDBWithNames>> worker_with_names(CatalogConnection& db,
                                                                      const objects::WorkerId& worker) {
  co_return co_await select_one_by(db, workers_with_names, worker);
}

} // namespace qx::queries
