/*
 * Turns a table named in a request into the storage path of its data at a time. The name is first
 * resolved to a table definition, the definition's id then selects the newest data version, and
 * that version's row supplies the parts of the path. A failed step ends the chain with its error,
 * while a table without a data version is a success that carries no path.
 */
#include "qx/tables/data_location.hpp"

#include "qx/storage/location.hpp"

namespace qx::tables {

namespace asio = boost::asio;

namespace {

// base/c/<collection>/d/<data version>/t/<table>/<table version>.t
Result<storage::SPath> data_version_location(const records::PhysicalTableDataVersionDBWithNames& row) {
  // Every part comes from the same row, so the table version in the path is the one recorded with
  // that data version, not one looked up separately.
  storage::V1LocationBuilder builder(storage::LocationParts{.base_path = row.base_path.str(),
                                                            .collection = row.collection_id,
                                                            .d_element = std::string(row.id.text()),
                                                            .table = row.table_id,
                                                            .table_version = row.table_version_id});
  return QX_TRY(builder.build(std::nullopt));
}

} // namespace

asio::awaitable<Result<records::TableDBWithNames>> find_table_at(queries::CatalogConnection& db,
                                                                 const objects::AtTime& at,
                                                                 const objects::CollectionIdName& collection,
                                                                 const objects::TableIdName& table) {
  co_return co_await queries::table_in_force_at(db, at, collection, table);
}

// Callers must tell two outcomes apart: an error means the lookup or the path building failed, and
// an empty optional means that no data version matched.
asio::awaitable<Result<std::optional<storage::SPath>>> table_data_location(queries::CatalogConnection& db,
                                                                           const objects::TriggeredOn& triggered_on,
                                                                           const objects::TableId& table_id,
                                                                           objects::UncommittedStatus uncommitted) {
  QX_CO_TRY(auto row, co_await queries::newest_data_version_at(db, triggered_on, table_id, uncommitted.value()));
  if (!row)
    co_return std::optional<storage::SPath>{};
  QX_CO_TRY(auto path, data_version_location(*row));
  co_return std::optional<storage::SPath>(std::move(path));
}

asio::awaitable<Result<std::optional<storage::SPath>>> locate_table_data(queries::CatalogConnection& db,
                                                                         const records::TableAtIdName& request) {
  const objects::CollectionIdName& collection = request.collection;
  const objects::TableIdName& table = request.table;
  const objects::AtTime& at = request.at;
  const objects::UncommittedStatus uncommitted(request.uncommitted);
  // Must come first: data versions are looked up by table id, which only the definition found here
  // supplies. The same time then bounds both lookups.
  QX_CO_TRY(auto found, co_await find_table_at(db, at, collection, table));
  const objects::TableId table_id = found.table_id;
  const objects::TriggeredOn triggered_on(at.value());
  co_return co_await table_data_location(db, triggered_on, table_id, uncommitted);
}

} // namespace qx::tables
