/*
 * Gives the function handlers one shared way to find a function by its collection and function
 * references at a given time, by forwarding to the catalog read.
 */
#include "qx/functions/function_lookup.hpp"

#include <utility>

#include "qx/queries/daos/function_reads.hpp"

namespace qx::functions::function_lookup {

boost::asio::awaitable<Result<records::FunctionDBWithNames>> function_at(tower::ApiConnection& db,
                                                                         const objects::AtTime& at,
                                                                         const objects::CollectionIdName& collection,
                                                                         const objects::FunctionIdName& function) {
  // The query takes the time last, unlike this signature.
  co_return co_await queries::function_not_deleted_version_at(db, collection, function, at);
}

} // namespace qx::functions::function_lookup
