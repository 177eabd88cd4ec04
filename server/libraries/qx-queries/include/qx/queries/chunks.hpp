#pragma once
// Statements over long lists of keys or records: never more than MAX_QUERY_PARAMS list elements in
// one statement. A longer list is cut into chunks taken in list order, one statement per chunk runs
// after the other on the request's connection, and the results are joined in chunk order.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/access.hpp"
#include "qx/database/batch.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/queries/statement.hpp"

namespace qx::queries {

namespace asio = boost::asio;

// The most keys or records that one statement carries (list elements, not bound values).
inline constexpr std::size_t MAX_QUERY_PARAMS = 100;

// Logs, once per operation, that a list is longer than one statement carries.
void warn_chunked_query(std::string_view entity, std::size_t values);

// Consecutive runs of at most MAX_QUERY_PARAMS elements, in list order; none for an empty list.
template <class T> std::vector<std::span<const T>> chunks_of(std::span<const T> list) {
  std::vector<std::span<const T>> out;
  for (std::size_t at = 0; at < list.size(); at += MAX_QUERY_PARAMS)
    out.push_back(list.subspan(at, std::min(MAX_QUERY_PARAMS, list.size() - at)));
  return out;
}

// Runs the prepared SELECT once per chunk with the chunk's key condition added to its own; rows come
// chunk after chunk, each chunk in the statement's order. The first failing chunk ends the call.
template <class R, class Domain, class K>
asio::awaitable<Result<std::vector<R>>> chunked_select(database::DomainConnection<Domain>& db,
                                                       const Relation<R>& relation, const Select& prepared,
                                                       std::span<const K> keys) {
  warn_chunked_query(relation.entity, keys.size());
  std::vector<R> out;
  for (std::span<const K> chunk : chunks_of(keys)) {
    QX_CO_TRY(auto condition, any_key_condition(relation, chunk));
    Select select = prepared;
    select.where(std::move(condition));
    const SqlStatement statement = select.statement();
    QX_CO_TRY(auto rows, co_await database::fetch_all_of<R>(db, relation.entity, statement));
    for (R& row : rows)
      out.push_back(std::move(row));
  }
  co_return out;
}

// The rows of several statements, in order, decoded as R.
template <class R>
Result<std::vector<R>> records_of_rows(std::span<const database::PgRows> rows, std::string_view entity) {
  std::vector<R> out;
  for (const database::PgRows& chunk : rows) {
    auto records = QX_TRY(database::all_records_of<R>(chunk, entity));
    out.insert(out.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  }
  return out;
}

// The records of a list's statements, one per chunk, joined in chunk order. Several go in one round
// trip: none waits for another's rows, and the database runs them in order on the request's
// connection. A failing statement fails the call, and those after it do not run. No statement, no
// read.
template <class R, class Domain>
asio::awaitable<Result<std::vector<R>>> records_of_chunks(database::DomainConnection<Domain>& db,
                                                          std::string_view entity,
                                                          std::span<const SqlStatement> statements) {
  if (statements.empty())
    co_return std::vector<R>{};
  if (statements.size() == 1)
    co_return co_await database::fetch_all_of<R>(db, entity, statements.front());
  QX_CO_TRY(auto rows, co_await database::rows_of_batch(db, statements, std::span(&entity, 1)));
  co_return records_of_rows<R>(rows, entity);
}

// Runs the prepared UPDATE once per chunk with the chunk's key condition added; the rows affected of
// every chunk, summed. Each chunk finds its rows by the key's index (database::by_index): the tables
// updated by key lists grow fast (a fan-out's attempts and workers, dispatched a tick's batch at a
// time), and the plan the connection kept from their first rows scans the whole table for every
// chunk.
template <class R, class Domain, class K>
asio::awaitable<Result<std::uint64_t>> chunked_update(database::DomainConnection<Domain>& db,
                                                      const Relation<R>& relation, const Update& prepared,
                                                      std::span<const K> keys) {
  warn_chunked_query(relation.entity, keys.size());
  std::uint64_t total = 0;
  for (std::span<const K> chunk : chunks_of(keys)) {
    QX_CO_TRY(auto condition, any_key_condition(relation, chunk));
    Update update = prepared;
    update.where(std::move(condition));
    QX_CO_TRY(auto statement, update.statement());
    QX_CO_TRY(auto affected, co_await database::by_index(db, database::execute_of(db, relation.entity, statement)));
    total += affected;
  }
  co_return total;
}

// One row of values per record, in column order.
using ValueRow = std::vector<objects::SqlValue>;

// INSERT INTO table (columns) VALUES (row), ... with at most MAX_QUERY_PARAMS rows per statement; the
// rows inserted, summed. A row whose length is not the column count fails before anything is sent.
// Each row's foreign keys are checked by the referenced key's index (database::by_index): the
// connection keeps the plan of each check from its first rows, and made while the referenced table
// was small (a fan-out's attempts, just after statistics that saw none), it scans the whole table for
// every row inserted (the workers and data versions of an 8,000-run fan-out: 0.2 ms a row, growing
// with the attempts).
template <class Domain>
asio::awaitable<Result<std::uint64_t>> chunked_insert(database::DomainConnection<Domain>& db, std::string_view entity,
                                                      std::string_view table, std::span<const std::string_view> columns,
                                                      std::span<const ValueRow> rows) {
  std::uint64_t total = 0;
  for (std::span<const ValueRow> chunk : chunks_of(rows)) {
    Insert insert(table);
    insert.columns(columns);
    for (const ValueRow& row : chunk)
      insert.values(row);
    QX_CO_TRY(auto statement, insert.statement());
    QX_CO_TRY(auto inserted, co_await database::by_index(db, database::execute_of(db, entity, statement)));
    total += inserted;
  }
  co_return total;
}

} // namespace qx::queries
