/*
 * Stores and looks up the pointer rows of logical function runs and logical table data versions,
 * and reads the data versions that belong to given runs. Pointer inserts go to the history
 * relations, while pointer reads go to the current ones and come back as maps keyed by logical id.
 * Key lists are worked through in chunks, by shared helpers or, where a key may be absent, by a
 * loop written out here.
 */
#include "qx/queries/daos/pointers.hpp"

#include <string_view>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/identifiers.hpp"
#include "qx/queries/lookups_relations.hpp"

namespace qx::queries {

namespace {

// Each pointer record has two relations with the same columns: this one under the default name for
// inserts, and one with an explicit name for reads. A column change therefore reaches both.
constexpr Relation<records::LogicalFunctionRunPointerDB> lfr_pointers_history =
    relation<records::LogicalFunctionRunPointerDB, objects::LogicalFunctionRunPointerColumns>();
constexpr Relation<records::LogicalFunctionRunPointerDB> lfr_pointers_current =
    relation<records::LogicalFunctionRunPointerDB, objects::LogicalFunctionRunPointerColumns>(
        "logical_function_run_pointers_current");
constexpr Relation<records::LogicalTableDataVersionPointerDB> ltdv_pointers_history =
    relation<records::LogicalTableDataVersionPointerDB, objects::LogicalTableDataVersionPointerColumns>();
constexpr Relation<records::LogicalTableDataVersionPointerDB> ltdv_pointers_current =
    relation<records::LogicalTableDataVersionPointerDB, objects::LogicalTableDataVersionPointerColumns>(
        "logical_table_data_version_pointers_current");
// Plain relations under their default names, used below only for reading data versions.
constexpr Relation<records::PhysicalTableDataVersionDB> ptdv_of_attempts =
    relation<records::PhysicalTableDataVersionDB, objects::PhysicalTableDataVersionColumns>();
constexpr Relation<records::LogicalTableDataVersionDB> ltdv_of_producers =
    relation<records::LogicalTableDataVersionDB, objects::LogicalTableDataVersionColumns>();

// Has no condition and no order. Callers add these, or pass the keys to chunked_select alongside
// it; run as it stands, it would read the whole table.
Select select_all_of(std::span<const std::string_view> columns, std::string_view table) {
  Select select;
  select.columns(columns).from(table);
  return select;
}

// A key without a current row is simply missing from the map, so callers must check for it. With
// keys A, B and C and rows for A and C, the map has two entries.
template <class R, class Key, class KeyOf>
asio::awaitable<Result<std::unordered_map<Key, R>>> read_current_map(CatalogConnection& db, const Relation<R>& current,
                                                                     std::span<const Key> keys, KeyOf key_of) {
  std::unordered_map<Key, R> out;
  // No keys means an empty map, without a query.
  if (keys.empty())
    co_return out;
  QX_CO_TRY(auto rows, co_await chunked_select(db, current, select_all_of(current.columns, current.name), keys));
  // The key is computed before the row is moved, since the move takes place inside
  // insert_or_assign. If two rows share a key, the later one wins.
  for (R& row : rows)
    out.insert_or_assign(key_of(row), std::move(row));
  co_return out;
}

} // namespace

asio::awaitable<Result<FunctionRunPointers>>
read_current_function_run_pointers(CatalogConnection& db, std::span<const objects::LogicalFunctionRunId> runs) {
  // The lambda returns the id by value, so the map key does not depend on the row that is moved
  // away.
  co_return co_await read_current_map(
      db, lfr_pointers_current, runs,
      [](const records::LogicalFunctionRunPointerDB& row) { return row.logical_function_run_id; });
}

asio::awaitable<Result<void>> insert_function_run_pointers(CatalogConnection& db,
                                                           std::span<const records::LogicalFunctionRunPointerDB> rows) {
  // Written to the history relation; nothing here updates or removes an earlier pointer of the
  // same run.
  co_return co_await insert_chunked(db, lfr_pointers_history, rows);
}

asio::awaitable<Result<TableDataVersionPointers>>
read_current_table_data_version_pointers(CatalogConnection& db,
                                         std::span<const objects::LogicalTableDataVersionId> versions) {
  co_return co_await read_current_map(
      db, ltdv_pointers_current, versions,
      [](const records::LogicalTableDataVersionPointerDB& row) { return row.logical_table_data_version_id; });
}

asio::awaitable<Result<void>>
insert_table_data_version_pointers(CatalogConnection& db,
                                   std::span<const records::LogicalTableDataVersionPointerDB> rows) {
  co_return co_await insert_chunked(db, ltdv_pointers_history, rows);
}

asio::awaitable<Result<std::vector<records::PhysicalTableDataVersionDB>>>
read_table_data_versions_of_function_runs(CatalogConnection& db,
                                          std::span<const objects::PhysicalFunctionRunId> attempts) {
  // Answers an empty list without a query, as read_current_map does.
  if (attempts.empty())
    co_return std::vector<records::PhysicalTableDataVersionDB>{};
  Select select = select_all_of(ptdv_of_attempts.columns, ptdv_of_attempts.name);
  // The order is set before the select is handed over, so it is part of what chunked_select
  // receives.
  select.order_by(col(&records::PhysicalTableDataVersionDB::triggered_on), Direction::Desc);
  co_return co_await chunked_select(db, ptdv_of_attempts, select, attempts);
}

// Rows are newest first within a chunk, but the chunks are appended in input order without a final
// sort. The newest row of the second chunk thus follows the oldest of the first. A producer
// repeated within one chunk adds no rows, whereas one present in two chunks has its versions
// returned twice.
asio::awaitable<Result<std::vector<records::LogicalTableDataVersionDB>>>
read_table_data_versions_of_producers(CatalogConnection& db,
                                      std::span<const std::optional<objects::LogicalFunctionRunId>> producers) {
  const Relation<records::LogicalTableDataVersionDB>& relation = ltdv_of_producers;
  std::vector<records::LogicalTableDataVersionDB> out;
  warn_chunked_query(relation.entity, producers.size());
  for (std::span<const std::optional<objects::LogicalFunctionRunId>> chunk : chunks_of(producers)) {
    // The producers as one array (planned as one equality, where fifty equalities joined by OR took
    // longer to plan and to run); an absent producer matches the versions without one, never every
    // version.
    const Sql producer = col(&records::LogicalTableDataVersionDB::producer_logical_function_run_id);
    std::vector<objects::SqlValue> present;
    // A flag is enough, because any number of absent producers in a chunk needs just one null
    // test.
    bool absent = false;
    for (const std::optional<objects::LogicalFunctionRunId>& one : chunk) {
      if (one)
        present.push_back(key_sql_value(*one));
      else
        absent = true;
    }
    // Holds one or two terms for a chunk with elements. For A, none, B the array gets A and B and
    // the flag is set, giving "producer is A or B, or producer is null". The null test must be
    // separate, since SQL equality with null is never true.
    std::vector<Sql> terms;
    // Left out when every producer in the chunk is absent, so no empty array is compared.
    if (!present.empty())
      terms.push_back(any_of_array(producer, present));
    if (absent)
      terms.push_back(is_null(producer));
    Select select = select_all_of(relation.columns, relation.name);
    select.where(any_of(terms)).order_by(col(&records::LogicalTableDataVersionDB::triggered_on), Direction::Desc);
    // Built anew for each chunk and kept alive until its fetch has finished.
    const SqlStatement statement = select.statement();
    QX_CO_TRY(auto rows,
              co_await database::fetch_all_of<records::LogicalTableDataVersionDB>(db, relation.entity, statement));
    for (records::LogicalTableDataVersionDB& row : rows)
      out.push_back(std::move(row));
  }
  co_return out;
}

} // namespace qx::queries
