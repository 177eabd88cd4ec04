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
worker_list_page(WorkerConnection& db, const objects::ListQueryParams& query,
                 std::span<const objects::ListCondition> own) {
  const SqlStatement statement = query.select_keyed(objects::worker_key_sources(), workers_with_names.columns, own);
  // The page's plan does not depend on its values (the cursor, the filters, the limit), and planned for
  // them it would be planned from the row-level-security filter's estimate of the rows, far too low,
  // which trades the index walk that stops at the page's end for a sort of everything before the cursor.
  co_return co_await database::on_generic_plan(
      db, database::fetch_all_of<records::WorkerDBWithNames>(db, workers_with_names.entity, statement));
}

asio::awaitable<Result<records::WorkerDB>> worker_row(WorkerConnection& db, const objects::WorkerId& worker) {
  co_return co_await select_one_by(db, worker_rows, worker);
}

asio::awaitable<Result<records::WorkerDBWithNames>> worker_with_names(WorkerConnection& db,
                                                                      const objects::WorkerId& worker) {
  co_return co_await select_one_by(db, workers_with_names, worker);
}

} // namespace qx::queries
