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
#include "qx/queries/status_writes.hpp"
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

struct VersionWithPrevious {
  records::PhysicalTableDataVersionDB version;
  // The newest version of the table with data whose logical version was triggered at or before this
  // one's, as the newest Bound pointer of that logical version designates it.
  std::optional<records::PhysicalTableDataVersionDB> previous;
};

// The attempt's data version of the table and the one before it with data, as one statement read them.
Result<VersionWithPrevious> version_with_previous(const database::PgRows& rows) {
  auto version = database::one_record_of<records::PhysicalTableDataVersionDB>(rows, tdv_entity);
  if (!version)
    return std::unexpected(std::move(version).error());
  auto previous = queries::status_writes::previous_version(rows, 0);
  if (!previous)
    return std::unexpected(database::entity_failure(tdv_entity, std::move(previous).error()));
  return VersionWithPrevious{std::move(*version), std::move(*previous)};
}

// The same, read now in one round trip.
asio::awaitable<Result<VersionWithPrevious>> attempt_version_of_table(RunsConnection& db,
                                                                      const objects::PhysicalFunctionRunId& attempt,
                                                                      const objects::TableName& table) {
  const objects::SqlStatement statement = queries::status_writes::attempt_version_with_previous(attempt, table);
  QX_CO_TRY(auto rows, co_await database::rows_of(db, tdv_entity, statement));
  co_return version_with_previous(rows);
}

using TdvStatus = queries::DataVersionStatus;

TdvStatus tdv_status_of(const WrittenEntry& entry, const records::PhysicalTableDataVersionDB& version,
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

// What the report says of the table, written on the attempt's version of it.
Result<FollowingWrite> tdv_write(const WrittenEntry& entry, const VersionWithPrevious& found) {
  const TdvStatus status = tdv_status_of(entry, found.version, found.previous);
  FollowingWrite out{
      QX_TRY(queries::write_data_version_status(found.version.id, status)), "Update Table Data Version", {}};
  for (const auto& [column, value] : queries::data_version_status_values(status))
    out.bindings.push_back({std::string(column), objects::to_display_string(value)});
  return out;
}
} // namespace

std::vector<objects::SqlStatement> written_version_reads(const objects::PhysicalFunctionRunId& attempt,
                                                         const records::ResponseMessagePayload& report) {
  std::vector<objects::SqlStatement> out;
  if (const std::optional<std::vector<WrittenEntry>> entries = written_entries(report))
    for (const WrittenEntry& entry : *entries)
      out.push_back(queries::status_writes::attempt_version_with_previous(attempt, *entry.table));
  return out;
}

QxError written_version_read_failure(database::PgError error) {
  return database::entity_failure(tdv_entity, std::move(error));
}

asio::awaitable<Result<void>>
update_table_data_versions_status(RunsConnection& db, const objects::PhysicalFunctionRunId& attempt,
                                  const records::ResponseMessagePayload& report,
                                  std::optional<std::span<const database::PgRows>> ahead) {
  const std::optional<std::vector<WrittenEntry>> entries = written_entries(report);
  if (!entries)
    co_return Result<void>{};
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const WrittenEntry& entry = (*entries)[i];
    // Not a conditional expression: a co_await inside one destroys its result twice with this compiler.
    std::optional<Result<VersionWithPrevious>> read;
    if (ahead && i < ahead->size())
      read.emplace(version_with_previous((*ahead)[i]));
    else
      read.emplace(co_await attempt_version_of_table(db, attempt, *entry.table));
    if (!*read)
      co_return std::unexpected(std::move(*read).error());
    QX_CO_TRY(const FollowingWrite write, tdv_write(entry, **read));
    QX_CO_CHECK(co_await database::execute_of(db, write.entity, write.statement, write.bindings));
  }
  co_return Result<void>{};
}

Result<std::vector<FollowingWrite>> table_data_version_writes(const records::ResponseMessagePayload& report,
                                                              std::span<const database::PgRows> read) {
  std::vector<FollowingWrite> out;
  const std::optional<std::vector<WrittenEntry>> entries = written_entries(report);
  if (!entries)
    return out;
  if (read.size() != entries->size())
    return std::unexpected(written_version_read_failure(database::PgError{
        database::PgError::Kind::RowNotFound, "no read of the attempt's version of a written table", ""}));
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const VersionWithPrevious found = QX_TRY(version_with_previous(read[i]));
    out.push_back(QX_TRY(tdv_write((*entries)[i], found)));
  }
  return out;
}

} // namespace qx::runs
