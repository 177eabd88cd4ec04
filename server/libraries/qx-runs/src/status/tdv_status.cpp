#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/database/sql_error.hpp"
#include "qx/objects/bindings.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/queries/statement.hpp"
#include "qx/runs/status/finish.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {
using queries::Select;
using queries::Sql;

constexpr std::string_view tdv_entity = "Physical Table Data Version";
constexpr queries::Relation<records::PhysicalTableDataVersionDBWithNames> tdv_with_names =
    queries::relation<records::PhysicalTableDataVersionDBWithNames,
                      objects::PhysicalTableDataVersionWithNamesColumns>();
constexpr queries::Relation<records::PhysicalTableDataVersionDB> tdv_physical =
    queries::relation<records::PhysicalTableDataVersionDB, objects::PhysicalTableDataVersionColumns>();

struct WrittenEntry {
  const objects::TableName* table;
  const records::TableInfo* info; // none: no data was written
};

// The written tables of the report, in the worker's order; none without a list.
std::optional<std::vector<WrittenEntry>> written_entries(const records::ResponseMessagePayload& report) {
  if (!report.context)
    return std::nullopt;
  std::vector<WrittenEntry> out;
  std::visit(
      [&](const auto& function) {
        for (const records::WrittenTable& written : function.value.output)
          std::visit(
              [&](const auto& alt) {
                using T = std::remove_cvref_t<decltype(alt.value)>;
                if constexpr (std::is_same_v<T, records::NoDataTable>)
                  out.push_back({&alt.value.table, nullptr});
                else
                  out.push_back({&alt.value.table, &alt.value.info});
              },
              written.value);
      },
      report.context->value);
  return out;
}

asio::awaitable<Result<records::PhysicalTableDataVersionDBWithNames>>
attempt_version_of_table(RunsConnection& db, const objects::PhysicalFunctionRunId& attempt,
                         const objects::TableName& table) {
  const auto& relation = tdv_with_names;
  Select select;
  select.columns(relation.columns)
      .from(relation.name)
      .where(queries::eq(Sql::ident("physical_function_run_id"), Sql::value(queries::key_sql_value(attempt))))
      .where(queries::eq(Sql::ident("name"), Sql::value(queries::key_sql_value(table))))
      .order_by(Sql::ident("triggered_on"), queries::Direction::Desc)
      .limit(1);
  const objects::SqlStatement statement = select.statement();
  co_return co_await database::fetch_one_of<records::PhysicalTableDataVersionDBWithNames>(db, tdv_entity, statement);
}

// The newest version of the table with data whose logical version was triggered at or before `at`,
// as the newest Bound pointer of that logical version designates it.
asio::awaitable<Result<std::optional<records::PhysicalTableDataVersionDB>>>
previous_data_version(RunsConnection& db, const objects::TableId& table, const objects::TriggeredOn& at) {
  const auto& physical = tdv_physical;
  Select bound;
  bound.column(Sql::ident("physical_table_data_version_id"))
      .from("logical_table_data_version_pointers")
      .where(queries::eq(Sql::column("logical_table_data_version_pointers", "logical_table_data_version_id"),
                         Sql::column("logical_table_data_versions", "id")))
      .where(
          queries::eq(Sql::ident("status"), Sql::value(queries::key_sql_value(objects::LogicalPointerStatus::Bound))))
      .order_by(Sql::ident("set_on"), queries::Direction::Desc)
      .order_by(Sql::ident("id"), queries::Direction::Desc)
      .limit(1);
  Select select;
  for (std::string_view column : physical.columns)
    select.column(Sql::column("physical_table_data_versions", column));
  select.from("logical_table_data_versions")
      .join(queries::JoinKind::InnerLateral, bound, "bound", Sql::value(true))
      .join(queries::JoinKind::Inner, "physical_table_data_versions",
            queries::eq(Sql::column("physical_table_data_versions", "id"),
                        Sql::column("bound", "physical_table_data_version_id")))
      .where(queries::eq(Sql::column("logical_table_data_versions", "table_id"),
                         Sql::value(queries::key_sql_value(table))))
      .where(queries::le(
          Sql::column("logical_table_data_versions", "triggered_on"),
          Sql::value(objects::SqlDateTime(std::chrono::time_point_cast<std::chrono::microseconds>(at.value())))))
      .where(queries::eq(Sql::column("physical_table_data_versions", "has_data"), Sql::value(true)))
      .order_by(Sql::column("logical_table_data_versions", "triggered_on"), queries::Direction::Desc)
      .order_by(Sql::column("logical_table_data_versions", "id"), queries::Direction::Desc)
      .limit(1);
  const objects::SqlStatement statement = select.statement();
  co_return co_await database::fetch_optional_of<records::PhysicalTableDataVersionDB>(db, tdv_entity, statement);
}

struct TdvStatus {
  bool has_data = false;
  bool schema_changed = false;
  std::optional<objects::ColumnCount> column_count;
  std::optional<objects::RowCount> row_count;
  std::optional<objects::ByteCount> data_bytes;
  std::optional<objects::SchemaHash> schema_hash;
  std::optional<objects::PhysicalTableDataVersionId> with_data_table_data_version_id;
};

TdvStatus tdv_status_of(const WrittenEntry& entry, const records::PhysicalTableDataVersionDBWithNames& version,
                        const std::optional<records::PhysicalTableDataVersionDB>& previous) {
  TdvStatus out;
  if (entry.info) {
    out.has_data = true;
    out.column_count = entry.info->column_count;
    out.row_count = entry.info->row_count;
    out.data_bytes = entry.info->data_bytes;
    out.schema_hash = entry.info->schema_hash;
    out.with_data_table_data_version_id = version.id;
    out.schema_changed =
        previous && (!previous->schema_hash || previous->schema_hash->str() != entry.info->schema_hash.str());
  } else if (previous) {
    out.column_count = previous->column_count;
    out.row_count = previous->row_count;
    out.data_bytes = previous->data_bytes;
    out.schema_hash = previous->schema_hash;
    out.with_data_table_data_version_id = previous->id;
  }
  return out;
}

asio::awaitable<Result<void>> write_tdv_status(RunsConnection& db, const objects::PhysicalTableDataVersionId& id,
                                               const TdvStatus& status) {
  const std::vector<std::pair<std::string_view, objects::SqlValue>> values{
      {"has_data", objects::SqlValue(status.has_data)},
      {"schema_changed", objects::SqlValue(status.schema_changed)},
      {"column_count", queries::field_sql_value(status.column_count)},
      {"row_count", queries::field_sql_value(status.row_count)},
      {"data_bytes", queries::field_sql_value(status.data_bytes)},
      {"schema_hash", queries::field_sql_value(status.schema_hash)},
      {"with_data_table_data_version_id", queries::field_sql_value(status.with_data_table_data_version_id)},
  };
  queries::Update update("physical_table_data_versions");
  for (const auto& [column, value] : values)
    update.set(column, value);
  update.where(queries::eq(Sql::ident("id"), Sql::value(queries::key_sql_value(id))));
  QX_CO_TRY(auto statement, update.statement());
  std::vector<objects::Binding> bindings;
  for (const auto& [column, value] : values)
    bindings.push_back({std::string(column), objects::to_display_string(value)});
  QX_CO_CHECK(co_await database::execute_of(db, "Update Table Data Version", statement, bindings));
  co_return Result<void>{};
}
} // namespace

asio::awaitable<Result<void>> update_table_data_versions_status(RunsConnection& db,
                                                                const objects::PhysicalFunctionRunId& attempt,
                                                                const records::ResponseMessagePayload& report) {
  const std::optional<std::vector<WrittenEntry>> entries = written_entries(report);
  if (!entries)
    co_return Result<void>{};
  for (const WrittenEntry& entry : *entries) {
    QX_CO_TRY(auto version, co_await attempt_version_of_table(db, attempt, *entry.table));
    QX_CO_TRY(auto previous, co_await previous_data_version(db, version.table_id, version.triggered_on));
    QX_CO_CHECK(co_await write_tdv_status(db, version.id, tdv_status_of(entry, version, previous)));
  }
  co_return Result<void>{};
}

} // namespace qx::runs
