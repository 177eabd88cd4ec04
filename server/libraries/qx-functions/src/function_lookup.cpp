#include "qx/functions/function_lookup.hpp"

#include <utility>

#include "qx/queries/key_conditions.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/schema/state_conditions.hpp"

namespace qx::functions::function_lookup {

boost::asio::awaitable<Result<records::FunctionDBWithNames>> function_at(tower::ApiConnection& db,
                                                                         const objects::AtTime& at,
                                                                         const objects::CollectionIdName& collection,
                                                                         const objects::FunctionIdName& function) {
  const auto& functions = queries::versioned::functions_with_names;
  QX_CO_TRY(auto keys, queries::all_keys_condition(functions.history, collection, function));
  queries::Select select = queries::historic_select(functions, std::move(keys), at,
                                                    queries::condition_sql(schema::functions_with_names_not_deleted()));
  select.limit(1);
  const queries::SqlStatement statement = select.statement();
  co_return co_await queries::fetch_one_of(db, functions.history, statement);
}

} // namespace qx::functions::function_lookup
