/*
 * Finds the active collection behind an id or a name, and refuses data factories where connection
 * info is needed.
 */
#include "qx/projects/active_collection.hpp"

#include <string_view>

#include <fmt/format.h>

#include "qx/projects/error_codes.hpp"

namespace qx::projects {

namespace asio = boost::asio;

asio::awaitable<Result<records::ActiveCollectionDB>>
find_active_collection(queries::CatalogConnection& db, const objects::CollectionIdName& collection) {
  co_return co_await queries::active_collection(db, collection);
}

// Source and destination collections pass; the check looks at the type alone, not at whether a
// connection is stored. The refusal quotes the collection's name.
Result<void> reject_data_factory_collection(const records::ActiveCollectionDB& collection) {
  if (collection.collection_type == objects::CollectionType::DataFactory)
    return fail(InlineError::at(
        ApiError::InputError,
        fmt::format("collection '{}' is a DataFactory and does not carry connection info", collection.name.str()),
        codes::data_factory_without_connection));
  return {};
}

} // namespace qx::projects
