#pragma once
// Data-access calls: a rendered statement run on a request's domain connection, its rows decoded
// into a record type. A handle that holds only its pool begins a read transaction on the first call
// and keeps it for the next ones. Driver failures go back unchanged: services call the forms of
// entity_access.hpp, which return them mapped to the entity.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qx/database/row.hpp"
#include "qx/database/serving.hpp"
#include "qx/database/sql_statement.hpp"

namespace qx::database {

using objects::SqlStatement;

// The handle's live connection, beginning its read transaction first when it holds only its pool.
template <class Domain> asio::awaitable<PgResultOf<PgConnection*>> live_connection(DomainConnection<Domain>& db) {
  if (auto m = co_await db.materialise(); !m)
    co_return std::unexpected(std::move(m).error());
  PgConnection* conn = db.connection();
  if (conn == nullptr)
    co_return std::unexpected(
        PgError{PgError::Kind::Io, "internal error: entered unreachable code: just materialized", {}});
  co_return conn;
}

// Runs the statement on the handle's connection and reads all its rows; the database's error as it
// came, for callers that name the failure themselves (`rows_of` names it after an entity).
template <class Domain>
asio::awaitable<PgResultOf<PgRows>> run_rows(DomainConnection<Domain>& db, const SqlStatement& statement) {
  QX_CO_TRY(auto conn, co_await live_connection(db));
  const std::vector<PgParam> params = statement.param_texts();
  co_return co_await (conn)->query(statement.text, params, PgFormat::Binary);
}

// Runs the statement on the handle's connection with its rows handed out one at a time.
template <class Domain>
asio::awaitable<PgResultOf<PgRowStream>> open_rows(DomainConnection<Domain>& db, const SqlStatement& statement) {
  QX_CO_TRY(auto conn, co_await live_connection(db));
  const std::vector<PgParam> params = statement.param_texts();
  co_return co_await (conn)->stream(statement.text, params, PgFormat::Binary);
}

// Instantiated once, in access.cpp, for each domain.
extern template asio::awaitable<PgResultOf<PgRows>> run_rows(DomainConnection<Apiserver>&, const SqlStatement&);
extern template asio::awaitable<PgResultOf<PgRows>> run_rows(DomainConnection<AiAgent>&, const SqlStatement&);
extern template asio::awaitable<PgResultOf<PgRowStream>> open_rows(DomainConnection<Apiserver>&, const SqlStatement&);
extern template asio::awaitable<PgResultOf<PgRowStream>> open_rows(DomainConnection<AiAgent>&, const SqlStatement&);

namespace detail {
PgError row_not_found();
PgError needs_connection();
} // namespace detail

// The first row's record, or nothing when the statement yields no row.
template <class Record, class Domain>
asio::awaitable<PgResultOf<std::optional<Record>>> fetch_optional(DomainConnection<Domain>& db,
                                                                  const SqlStatement& statement) {
  QX_CO_TRY(auto rows, co_await run_rows(db, statement));
  if (rows.rows() == 0)
    co_return std::optional<Record>{};
  QX_CO_TRY(auto record, decode_row<Record>(rows, 0));
  co_return std::optional<Record>(std::move(record));
}

// The first row's record; no row is the driver's row-not-found failure.
template <class Record, class Domain>
asio::awaitable<PgResultOf<Record>> fetch_one(DomainConnection<Domain>& db, const SqlStatement& statement) {
  QX_CO_TRY(auto found, co_await fetch_optional<Record>(db, statement));
  if (!found)
    co_return std::unexpected(detail::row_not_found());
  co_return std::move(*found);
}

// A statement's records, decoded one at a time as the rows arrive, so a long list is never held
// whole. The handle's connection serves nothing else until the stream is done. A row that fails to
// decode ends the stream with that failure, after the rest of the statement was read.
template <class Record> class RecordStream {
public:
  explicit RecordStream(PgRowStream rows) : rows_(std::move(rows)) {}

  // The next record; nothing once every row was read.
  asio::awaitable<PgResultOf<std::optional<Record>>> next() {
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
  // Ends the stream early; the rows not taken are read and dropped.
  asio::awaitable<PgResultOf<void>> close() { return rows_.close(); }
  bool done() const { return rows_.done(); }

private:
  PgRowStream rows_;
  RecordDecoder<Record> decode_;
};

template <class Record, class Domain>
asio::awaitable<PgResultOf<RecordStream<Record>>> stream_all(DomainConnection<Domain>& db,
                                                             const SqlStatement& statement) {
  QX_CO_TRY(auto rows, co_await open_rows(db, statement));
  co_return RecordStream<Record>(std::move(rows));
}

// Every row's record in the server's order, decoded as the rows arrive; one row that fails to decode
// fails the call.
template <class Record, class Domain>
asio::awaitable<PgResultOf<std::vector<Record>>> fetch_all(DomainConnection<Domain>& db,
                                                           const SqlStatement& statement) {
  detail::Collect<Record> collect;
  auto opened = co_await open_rows(db, statement);
  QX_CO_CHECK(co_await detail::read_rows(std::move(opened), collect));
  co_return std::move(collect.out);
}

// The first column of every row, read by position.
template <class Value, class Domain>
asio::awaitable<PgResultOf<std::vector<Value>>> fetch_scalars(DomainConnection<Domain>& db,
                                                              const SqlStatement& statement) {
  auto rows = co_await open_rows(db, statement);
  auto decode = [](const PgRows& row) -> PgResultOf<Value> {
    if (row.columns() == 0)
      return std::unexpected(detail::column_not_found("0"));
    return read_column_at<Value>(row, 0, 0, row.column_name(0));
  };
  co_return co_await read_all<Value>(std::move(rows), decode);
}

// The first column of the first row, if any; later rows are not read.
template <class Value, class Domain>
asio::awaitable<PgResultOf<std::optional<Value>>> fetch_optional_scalar(DomainConnection<Domain>& db,
                                                                        const SqlStatement& statement) {
  QX_CO_TRY(auto rows, co_await run_rows(db, statement));
  if (rows.rows() == 0)
    co_return std::optional<Value>{};
  if (rows.columns() == 0)
    co_return std::unexpected(detail::column_not_found("0"));
  QX_CO_TRY(auto value, read_column_at<Value>(rows, 0, 0, rows.column_name(0)));
  co_return std::optional<Value>(std::move(value));
}

// An identifier read at start-up, from the first column of the first row; no row, or NULL there (the
// max of an empty table), is no identifier. These reads run on a connection the caller already
// holds: a handle with only its pool is refused, not materialised.
template <class Id, class Domain>
asio::awaitable<PgResultOf<std::optional<Id>>> fetch_identifier(DomainConnection<Domain>& db,
                                                                const SqlStatement& statement) {
  if (db.kind() == DomainConnection<Domain>::Kind::Pool)
    co_return std::unexpected(detail::needs_connection());
  QX_CO_TRY(auto id, co_await fetch_optional_scalar<std::optional<Id>>(db, statement));
  co_return id.value_or(std::nullopt);
}

// The first two columns of every row, read by position, as pairs.
template <class First, class Second, class Domain>
asio::awaitable<PgResultOf<std::vector<std::pair<First, Second>>>> fetch_pairs(DomainConnection<Domain>& db,
                                                                               const SqlStatement& statement) {
  auto rows = co_await open_rows(db, statement);
  auto decode = [](const PgRows& row) -> PgResultOf<std::pair<First, Second>> {
    if (row.columns() < 2)
      return std::unexpected(detail::column_not_found(std::to_string(row.columns())));
    auto first = QX_TRY(read_column_at<First>(row, 0, 0, row.column_name(0)));
    auto second = QX_TRY(read_column_at<Second>(row, 0, 1, row.column_name(1)));
    return std::pair<First, Second>(std::move(first), std::move(second));
  };
  co_return co_await read_all<std::pair<First, Second>>(std::move(rows), decode);
}

// Rows inserted, updated or deleted.
template <class Domain>
asio::awaitable<PgResultOf<std::uint64_t>> execute(DomainConnection<Domain>& db, const SqlStatement& statement) {
  QX_CO_TRY(auto rows, co_await run_rows(db, statement));
  co_return rows.affected();
}

} // namespace qx::database
