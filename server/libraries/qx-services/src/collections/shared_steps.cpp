#include "qx/services/collections/shared_steps.hpp"

#include "qx/database/access.hpp"
#include "qx/queries/lookups.hpp"

namespace qx::services {

asio::awaitable<Result<objects::dxo::ActiveCollectionDB>>
find_active_collection(database::DomainConnection<database::Apiserver>& db,
                       const objects::CollectionIdName& collection) {
  const auto& relation = queries::relations::collections_active;
  auto condition = queries::key_condition(relation, collection);
  if (!condition)
    co_return fail(std::move(condition).error());
  queries::Select select;
  select.columns(relation.columns).from(relation.name).where(std::move(*condition));
  const queries::SqlStatement statement = select.statement();
  auto row = co_await database::fetch_one<objects::dxo::ActiveCollectionDB>(db, statement);
  if (!row)
    co_return std::unexpected(queries::statement_failure(relation.entity, std::move(row).error()));
  co_return std::move(*row);
}

} // namespace qx::services
