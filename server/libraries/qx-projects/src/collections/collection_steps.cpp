/*
 * Fetches a collection with its names on the caller's connection and converts it into the read
 * answer, and logs a warning together with its error under the collection services' own log
 * target.
 */
#include "collections/collection_steps.hpp"

#include "qx/common/logging.hpp"
#include "qx/objects/builder.hpp"
#include "qx/queries/daos/collections.hpp"

namespace qx::projects::collection_steps {

asio::awaitable<Result<records::CollectionRead>> read_back_collection(Db& db, const objects::CollectionId& id) {
  QX_CO_TRY(auto row, co_await queries::collection_with_names(db, id));
  co_return objects::convert_into<records::CollectionRead>(row).build();
}

void log_store_warning(std::string_view message, const QxError& error) {
  common::log_target("qx_services::collection::service").warn("{} error={}", message, error.display());
}

} // namespace qx::projects::collection_steps
