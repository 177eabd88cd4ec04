#include "qx/tables/data_location.hpp"

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/schema/state_conditions.hpp"
#include "qx/storage/location.hpp"

namespace qx::tables {

namespace asio = boost::asio;

namespace {

using queries::Select;
using queries::Sql;

constexpr auto data_versions = queries::relation<records::PhysicalTableDataVersionDBWithNames,
                                                 objects::PhysicalTableDataVersionWithNamesColumns>();
constexpr std::string_view pointers = "logical_table_data_version_pointers";
constexpr std::string_view logical_versions = "logical_table_data_versions";
constexpr std::string_view producer = "producer_lfr";

Sql text(std::string_view value) { return Sql::value(objects::SqlValue(std::string(value))); }

// The id of the newest Bound pointer of the outer pointer's logical data version.
Sql current_pointer_id() {
  constexpr std::string_view inner = "lp_inner";
  Select select;
  select.column(Sql::column(inner, "id"))
      .from(pointers, inner)
      .where(eq(Sql::column(inner, "logical_table_data_version_id"),
                Sql::column(pointers, "logical_table_data_version_id")))
      .where(eq(Sql::column(inner, "status"), text("B")))
      .order_by(Sql::column(inner, "set_on"), queries::Direction::Desc)
      .order_by(Sql::column(inner, "id"), queries::Direction::Desc)
      .limit(1);
  return select.sub();
}

// The newest physical data version with data of the table whose logical version was triggered at or
// before the time and whose pointer is the current one of that logical version.
queries::SqlStatement newest_data_version_statement(const objects::TriggeredOn& triggered_on,
                                                    const objects::TableId& table_id, bool uncommitted) {
  Select select;
  for (std::string_view column : data_versions.columns)
    select.column(Sql::column(data_versions.name, column));
  select.from(data_versions.name)
      .join(queries::JoinKind::Inner, pointers,
            eq(Sql::column(pointers, "physical_table_data_version_id"), Sql::column(data_versions.name, "id")))
      .join(queries::JoinKind::Inner, logical_versions,
            eq(Sql::column(logical_versions, "id"), Sql::column(pointers, "logical_table_data_version_id")));
  if (!uncommitted)
    select.join(queries::JoinKind::Left, "logical_function_runs", producer,
                eq(Sql::column(logical_versions, "producer_logical_function_run_id"), Sql::column(producer, "id")));
  select.where(eq(Sql::column(pointers, "id"), current_pointer_id()))
      .where(eq(Sql::column(logical_versions, "table_id"), Sql::value(queries::key_sql_value(table_id))))
      .where(le(Sql::column(logical_versions, "triggered_on"),
                Sql::value(queries::time_value(objects::AtTime(triggered_on.value())))))
      .where(eq(Sql::column(data_versions.name, "has_data"), Sql::value(true)));
  if (!uncommitted) {
    const objects::SqlValue committed[] = {objects::SqlValue(std::string("C"))};
    select.where(queries::any_of(
        {queries::is_null(Sql::column(producer, "id")), queries::in_list(Sql::column(producer, "status"), committed)}));
  }
  select.order_by(Sql::column(logical_versions, "triggered_on"), queries::Direction::Desc)
      .order_by(Sql::column(logical_versions, "id"), queries::Direction::Desc)
      .limit(1);
  return select.statement();
}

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
  const auto& tables = queries::versioned::tables_with_names;
  QX_CO_TRY(auto keys, queries::all_keys_condition(tables.history, collection, table));
  Select select = queries::historic_select(tables, std::move(keys), at,
                                           queries::condition_sql(schema::tables_with_names_not_deleted()));
  select.limit(1);
  const queries::SqlStatement statement = select.statement();
  co_return co_await queries::fetch_one_of(db, tables.history, statement);
}

asio::awaitable<Result<std::optional<storage::SPath>>>
table_data_location(database::DomainConnection<database::Apiserver>& db, const objects::TriggeredOn& triggered_on,
                    const objects::TableId& table_id, objects::UncommittedStatus uncommitted) {
  const queries::SqlStatement statement = newest_data_version_statement(triggered_on, table_id, uncommitted.value());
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
