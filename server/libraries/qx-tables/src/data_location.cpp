#include "qx/tables/data_location.hpp"

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/tables_statements.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/storage/location.hpp"

namespace qx::tables {

namespace asio = boost::asio;

namespace {

constexpr auto data_versions = queries::relation<records::PhysicalTableDataVersionDBWithNames,
                                                 objects::PhysicalTableDataVersionWithNamesColumns>();

// base/c/<collection>/d/<data version>/t/<table>/<table version>.t
Result<storage::SPath> data_version_location(const records::PhysicalTableDataVersionDBWithNames& row) {
  storage::V1LocationBuilder builder(storage::LocationParts{.base_path = row.base_path.str(),
                                                            .collection = row.collection_id,
                                                            .d_element = std::string(row.id.text()),
                                                            .table = row.table_id,
                                                            .table_version = row.table_version_id});
  return QX_TRY(builder.build(std::nullopt));
}

} // namespace

asio::awaitable<Result<records::TableDBWithNames>> find_table_at(database::DomainConnection<database::Apiserver>& db,
                                                                 const objects::AtTime& at,
                                                                 const objects::CollectionIdName& collection,
                                                                 const objects::TableIdName& table) {
  QX_CO_TRY(auto statement, queries::live_table_at(collection, table, at));
  co_return co_await queries::fetch_one_of(db, queries::versioned::tables_with_names.history, statement);
}

asio::awaitable<Result<std::optional<storage::SPath>>>
table_data_location(database::DomainConnection<database::Apiserver>& db, const objects::TriggeredOn& triggered_on,
                    const objects::TableId& table_id, objects::UncommittedStatus uncommitted) {
  const queries::SqlStatement statement =
      queries::newest_table_data_version_at(triggered_on, table_id, uncommitted.value());
  QX_CO_TRY(auto row, co_await database::fetch_optional_of<records::PhysicalTableDataVersionDBWithNames>(
                          db, data_versions.entity, statement));
  if (!row)
    co_return std::optional<storage::SPath>{};
  QX_CO_TRY(auto path, data_version_location(*row));
  co_return std::optional<storage::SPath>(std::move(path));
}

asio::awaitable<Result<std::optional<storage::SPath>>>
locate_table_data(database::DomainConnection<database::Apiserver>& db, const records::TableAtIdName& request) {
  const objects::CollectionIdName& collection = request.collection;
  const objects::TableIdName& table = request.table;
  const objects::AtTime& at = request.at;
  const objects::UncommittedStatus uncommitted(request.uncommitted);
  QX_CO_TRY(auto found, co_await find_table_at(db, at, collection, table));
  const objects::TableId table_id = found.table_id;
  const objects::TriggeredOn triggered_on(at.value());
  co_return co_await table_data_location(db, triggered_on, table_id, uncommitted);
}

} // namespace qx::tables
