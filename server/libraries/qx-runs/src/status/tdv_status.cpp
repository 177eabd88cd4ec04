#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/database/sql_error.hpp"
#include "qx/objects/bindings.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/queries/runs_statements.hpp"
#include "qx/runs/status/finish.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {
constexpr std::string_view tdv_entity = "Physical Table Data Version";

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
  const objects::SqlStatement statement = queries::attempt_data_version_of_table(attempt, table);
  co_return co_await database::fetch_one_of<records::PhysicalTableDataVersionDBWithNames>(db, tdv_entity, statement);
}

// The newest version of the table with data whose logical version was triggered at or before `at`,
// as the newest Bound pointer of that logical version designates it.
asio::awaitable<Result<std::optional<records::PhysicalTableDataVersionDB>>>
previous_data_version(RunsConnection& db, const objects::TableId& table, const objects::TriggeredOn& at) {
  const objects::SqlStatement statement = queries::previous_data_version_with_data(table, at);
  co_return co_await database::fetch_optional_of<records::PhysicalTableDataVersionDB>(db, tdv_entity, statement);
}

using TdvStatus = queries::DataVersionStatus;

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
  QX_CO_TRY(auto statement, queries::write_data_version_status(id, status));
  std::vector<objects::Binding> bindings;
  for (const auto& [column, value] : queries::data_version_status_values(status))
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
