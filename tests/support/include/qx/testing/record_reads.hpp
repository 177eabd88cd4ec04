#pragma once
// Record reads on a domain connection with the driver's failure as it came, for tests that look at
// what a read or a decoder refused (kind, column, text) rather than at the answer a service gives:
// the services read through the entity forms of entity_access.hpp. Built on the calls the services'
// reads are made of (run_rows, open_rows, the record decoders).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qx/database/access.hpp"

namespace qx::testing {

using database::DomainConnection;
using database::PgError;
using database::PgResultOf;
using database::SqlStatement;

// The first row's record, or nothing when the statement yields no row.
template <class Record, class Domain>
boost::asio::awaitable<PgResultOf<std::optional<Record>>> fetch_optional(DomainConnection<Domain>& db,
                                                                         const SqlStatement& statement) {
  QX_CO_TRY(auto rows, co_await database::run_rows(db, statement));
  if (rows.rows() == 0)
    co_return std::optional<Record>{};
  QX_CO_TRY(auto record, database::decode_row<Record>(rows, 0));
  co_return std::optional<Record>(std::move(record));
}

// The first row's record; no row is the driver's row-not-found failure.
template <class Record, class Domain>
boost::asio::awaitable<PgResultOf<Record>> fetch_one(DomainConnection<Domain>& db, const SqlStatement& statement) {
  QX_CO_TRY(auto found, co_await fetch_optional<Record>(db, statement));
  if (!found)
    co_return std::unexpected(database::detail::row_not_found());
  co_return std::move(*found);
}

// Every row's record in the server's order, decoded as the rows arrive.
template <class Record, class Domain>
boost::asio::awaitable<PgResultOf<std::vector<Record>>> fetch_all(DomainConnection<Domain>& db,
                                                                  const SqlStatement& statement) {
  database::detail::Collect<Record> collect;
  auto opened = co_await database::open_rows(db, statement);
  QX_CO_CHECK(co_await database::detail::read_rows(std::move(opened), collect));
  co_return std::move(collect.out);
}

// The first two columns of every row, read by position, as pairs.
template <class First, class Second, class Domain>
boost::asio::awaitable<PgResultOf<std::vector<std::pair<First, Second>>>> fetch_pairs(DomainConnection<Domain>& db,
                                                                                      const SqlStatement& statement) {
  auto rows = co_await database::open_rows(db, statement);
  auto decode = [](const database::PgRows& row) -> PgResultOf<std::pair<First, Second>> {
    if (row.columns() < 2)
      return std::unexpected(database::detail::column_not_found(std::to_string(row.columns())));
    auto first = QX_TRY(database::read_column_at<First>(row, 0, 0, row.column_name(0)));
    auto second = QX_TRY(database::read_column_at<Second>(row, 0, 1, row.column_name(1)));
    return std::pair<First, Second>(std::move(first), std::move(second));
  };
  co_return co_await database::read_all<std::pair<First, Second>>(std::move(rows), decode);
}

// An identifier from the first column of the first row; no row, or NULL there (the max of an empty
// table), is no identifier. Runs on a connection the handle already holds: a handle with only its
// pool is refused, not materialised.
template <class Id, class Domain>
boost::asio::awaitable<PgResultOf<std::optional<Id>>> fetch_identifier(DomainConnection<Domain>& db,
                                                                       const SqlStatement& statement) {
  if (db.kind() == DomainConnection<Domain>::Kind::Pool)
    co_return std::unexpected(
        PgError{PgError::Kind::Io, "internal error: identifier queries need a held connection, not only the pool", {}});
  QX_CO_TRY(auto id, co_await database::fetch_optional_scalar<std::optional<Id>>(db, statement));
  co_return id.value_or(std::nullopt);
}

// A statement's records, decoded one at a time as the rows arrive. The handle's connection serves
// nothing else until the stream is done. A row that fails to decode ends the stream with that
// failure, after the rest of the statement was read.
template <class Record> class RecordStream {
public:
  explicit RecordStream(database::PgRowStream rows) : rows_(std::move(rows)) {}

  // The next record; nothing once every row was read.
  boost::asio::awaitable<PgResultOf<std::optional<Record>>> next() {
    QX_CO_TRY(auto row, co_await rows_.next());
    if (!row)
      co_return std::optional<Record>{};
    auto record = decode_(*row);
    if (!record) {
      (void)co_await rows_.close();
      co_return std::unexpected(std::move(record).error());
    }
    co_return std::optional<Record>(std::move(*record));
  }
  bool done() const { return rows_.done(); }

private:
  database::PgRowStream rows_;
  database::RecordDecoder<Record> decode_;
};

template <class Record, class Domain>
boost::asio::awaitable<PgResultOf<RecordStream<Record>>> stream_all(DomainConnection<Domain>& db,
                                                                    const SqlStatement& statement) {
  QX_CO_TRY(auto rows, co_await database::open_rows(db, statement));
  co_return RecordStream<Record>(std::move(rows));
}

} // namespace qx::testing
