#include "qx/queries/daos/functions.hpp"

#include <fmt/format.h>

#include "qx/database/entity_access.hpp"
#include "qx/database/sql_error.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/execution_inserts.hpp"
#include "qx/queries/functions_statements.hpp"
#include "qx/queries/lookups.hpp"

namespace qx::queries {

namespace asio = boost::asio;

asio::awaitable<Result<void>> take_catalog_turn(FunctionConnection& db, std::string_view key, std::string_view entity) {
  const SqlStatement statement = execution_rows::advisory_xact_lock_statement(std::string(key));
  QX_CO_CHECK(co_await database::execute_of(db, entity, statement));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> check_function_name_free(FunctionConnection& db, const objects::CollectionId& collection,
                                                       const objects::FunctionName& name, const objects::AtTime& at) {
  const SqlStatement statement = function_named_at(collection, name, at);
  QX_CO_TRY(auto found, co_await fetch_optional_of(db, versioned::functions_with_names.history, statement));
  if (found)
    co_return fail(database::SqlError::entity_already_exists(
        "Function", fmt::format(" for 'collection_id' = '{}', 'name' = '{}'", collection.to_text(), name.str())));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> mark_bundle_registered(FunctionConnection& db, const objects::BundleId& bundle,
                                                     const objects::CollectionId& collection) {
  QX_CO_TRY(auto statement, mark_bundle_ready(bundle, collection));
  QX_CO_TRY(auto updated, co_await database::execute_of(db, "Bundle Registered", statement));
  if (updated != 1)
    co_return fail(
        database::SqlError::could_not_find_entity("Bundle", fmt::format(" for 'id' = '{}'", bundle.to_text())));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> insert_function_version(FunctionConnection& db, const records::FunctionDB& stored) {
  co_return co_await insert_one(db, relations::functions, stored);
}

asio::awaitable<Result<records::FunctionDBWithNames>>
function_version_with_names(FunctionConnection& db, const objects::FunctionVersionId& version) {
  co_return co_await select_one_by(db, relations::functions_with_names, version);
}

} // namespace qx::queries
