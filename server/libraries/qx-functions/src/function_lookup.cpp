#include "qx/functions/function_lookup.hpp"

#include <utility>

#include "qx/queries/functions_statements.hpp"
#include "qx/queries/lookups.hpp"

namespace qx::functions::function_lookup {

boost::asio::awaitable<Result<records::FunctionDBWithNames>> function_at(tower::ApiConnection& db,
                                                                         const objects::AtTime& at,
                                                                         const objects::CollectionIdName& collection,
                                                                         const objects::FunctionIdName& function) {
  QX_CO_TRY(auto statement, queries::function_not_deleted_at(collection, function, at));
  co_return co_await queries::fetch_one_of(db, queries::versioned::functions_with_names.history, statement);
}

} // namespace qx::functions::function_lookup
