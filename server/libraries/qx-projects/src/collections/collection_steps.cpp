#include "collections/collection_steps.hpp"

#include <fmt/format.h>

#include "qx/common/logging.hpp"
#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/objects/builder.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/projects_statements.hpp"

namespace qx::projects::collection_steps {

asio::awaitable<Result<void>> assert_collection_name_free(Db& db, const objects::CollectionName& name) {
  const auto& active = queries::relations::collections_active;
  QX_CO_TRY(auto statement, queries::first_active_collection_named(name));
  QX_CO_TRY(auto found, co_await queries::fetch_optional_of(db, active, statement));
  if (found)
    co_return fail(database::SqlError::entity_already_exists(std::string(active.entity),
                                                             fmt::format(" for 'name' = '{}'", name.str())));
  co_return Result<void>{};
}

asio::awaitable<Result<records::CollectionRead>> read_back_collection(Db& db, const objects::CollectionId& id) {
  QX_CO_TRY(auto row, co_await queries::select_one_by(db, queries::relations::collections_with_names, id));
  co_return objects::convert_into<records::CollectionRead>(row).build();
}

void log_store_warning(std::string_view message, const QxError& error) {
  common::log_target("qx_services::collection::service").warn("{} error={}", message, error.display());
}

} // namespace qx::projects::collection_steps
