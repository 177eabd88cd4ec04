/*
 * Turns the tables listed in a worker's report into status writes on the attempt's table data
 * versions. written_entries flattens the report into one list, and every later step relies on its
 * order, because versions read beforehand are matched to entries by position. The writes are
 * either run one by one or returned for the caller to send. A report without a context gives none.
 */
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "qx/queries/daos/run_status.hpp"
#include "qx/queries/runs_statements.hpp"
#include "qx/runs/status/finish.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {
// Both pointers lead into the report, so an entry must not outlive it.
struct WrittenEntry {
  const objects::TableName* table;
  const records::TableInfo* info; // none: no data was written
};

// The written tables of the report, in the worker's order; none without a list.
std::optional<std::vector<WrittenEntry>> written_entries(const records::ResponseMessagePayload& report) {
  // No context gives no list, while a context with no output gives an empty one; neither leads to
  // a write.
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

using VersionWithPrevious = queries::WrittenVersion;

using TdvStatus = queries::DataVersionStatus;

// With data, the figures come from the report and the version names itself as the one holding
// data. Without data, they are carried over from the previous version: if that had 500 rows, this
// one also shows 500 and points to the previous id. With neither, the defaults stay.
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
    // A first version does not count as a schema change. With a previous version, a differing hash
    // does, and so does a previous version that has no hash.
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
  return queries::data_version_status_write(found.version.id, tdv_status_of(entry, found.version, found.previous));
}
} // namespace

// The order and any repeats are kept, so the n-th version read for this list belongs to the n-th
// entry.
std::vector<objects::TableName> written_tables(const records::ResponseMessagePayload& report) {
  std::vector<objects::TableName> out;
  if (const std::optional<std::vector<WrittenEntry>> entries = written_entries(report))
    for (const WrittenEntry& entry : *entries)
      out.push_back(*entry.table);
  return out;
}

asio::awaitable<Result<void>>
update_table_data_versions_status(RunsConnection& db, const objects::PhysicalFunctionRunId& attempt,
                                  const records::ResponseMessagePayload& report,
                                  std::optional<std::span<Result<queries::WrittenVersion>>> ahead) {
  const std::optional<std::vector<WrittenEntry>> entries = written_entries(report);
  if (!entries)
    co_return Result<void>{};
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const WrittenEntry& entry = (*entries)[i];
    // Not a conditional expression: a co_await inside one destroys its result twice with this compiler.
    std::optional<Result<VersionWithPrevious>> read;
    // Results read ahead are used by position and moved out, so the caller must not use them
    // again. With three entries and two results ahead, the third is read from the database here.
    if (ahead && i < ahead->size())
      read.emplace(std::move((*ahead)[i]));
    else
      read.emplace(co_await queries::read_written_version(db, attempt, *entry.table));
    if (!*read)
      co_return std::unexpected(std::move(*read).error());
    QX_CO_TRY(const FollowingWrite write, tdv_write(entry, **read));
    // Each write is run before the next entry is handled, so an error at the third table comes
    // after the first two writes were sent.
    QX_CO_CHECK(co_await queries::run_following_write(db, write));
  }
  co_return Result<void>{};
}

// Sends nothing itself: the first failed read or write that can't be built returns its error, and
// the writes gathered so far are dropped.
Result<std::vector<FollowingWrite>> table_data_version_writes(const records::ResponseMessagePayload& report,
                                                              std::span<Result<queries::WrittenVersion>> read) {
  std::vector<FollowingWrite> out;
  const std::optional<std::vector<WrittenEntry>> entries = written_entries(report);
  if (!entries)
    return out;
  // One read per written table (written_tables): the report's round trip read them in this order.
  for (std::size_t i = 0; i < entries->size() && i < read.size(); ++i) {
    if (!read[i])
      return std::unexpected(std::move(read[i]).error());
    out.push_back(QX_TRY(tdv_write((*entries)[i], *read[i])));
  }
  return out;
}

} // namespace qx::runs
