/*
 * Looks up a single collection by id or name among the active ones, on the caller's connection,
 * and passes on whatever the query answers.
 */
#include "qx/services/collections/shared_steps.hpp"

#include "qx/database/access.hpp"
#include "qx/queries/lookups.hpp"

namespace qx::services {

asio::awaitable<Result<objects::dxo::ActiveCollectionDB>>
find_active_collection(database::DomainConnection<database::Apiserver>& db,
                       const objects::CollectionIdName& collection) {
  co_return co_await queries::select_one_by(db, queries::relations::collections_active, collection);
}

} // namespace qx::services
