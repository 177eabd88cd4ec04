#pragma once
// Data-access calls: a rendered statement run on a request's domain connection, its rows decoded
// into a record type. A handle that holds only its pool begins a read transaction on the first call
// and keeps it for the next ones. Driver failures go back unchanged; the calling step maps them.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qx/database/row.hpp"
#include "qx/database/serving.hpp"
#include "qx/objects/lists/condition.hpp"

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

namespace detail {
template <class Domain>
asio::awaitable<PgResultOf<PgRows>> run_rows(DomainConnection<Domain>& db, const SqlStatement& statement) {
  auto conn = co_await live_connection(db);
  if (!conn)
    co_return std::unexpected(std::move(conn).error());
  const std::vector<PgParam> params = statement.param_texts();
  co_return co_await (*conn)->query(statement.text, params, PgFormat::Binary);
}

PgError row_not_found();
PgError needs_connection();
} // namespace detail

// The first row's record, or nothing when the statement yields no row.
template <class Record, class Domain>
asio::awaitable<PgResultOf<std::optional<Record>>> fetch_optional(DomainConnection<Domain>& db,
                                                                  const SqlStatement& statement) {
  auto rows = co_await detail::run_rows(db, statement);
  if (!rows)
    co_return std::unexpected(std::move(rows).error());
  if (rows->rows() == 0)
    co_return std::optional<Record>{};
  auto record = decode_row<Record>(*rows, 0);
  if (!record)
    co_return std::unexpected(std::move(record).error());
  co_return std::optional<Record>(std::move(*record));
}

// The first row's record; no row is the driver's row-not-found failure.
template <class Record, class Domain>
asio::awaitable<PgResultOf<Record>> fetch_one(DomainConnection<Domain>& db, const SqlStatement& statement) {
  auto found = co_await fetch_optional<Record>(db, statement);
  if (!found)
    co_return std::unexpected(std::move(found).error());
  if (!*found)
    co_return std::unexpected(detail::row_not_found());
  co_return std::move(**found);
}

// Every row's record in the server's order; one row that fails to decode fails the call.
template <class Record, class Domain>
asio::awaitable<PgResultOf<std::vector<Record>>> fetch_all(DomainConnection<Domain>& db,
                                                           const SqlStatement& statement) {
  auto rows = co_await detail::run_rows(db, statement);
  if (!rows)
    co_return std::unexpected(std::move(rows).error());
  co_return decode_rows<Record>(*rows);
}

// The first column of every row, read by position.
template <class Value, class Domain>
asio::awaitable<PgResultOf<std::vector<Value>>> fetch_scalars(DomainConnection<Domain>& db,
                                                              const SqlStatement& statement) {
  auto rows = co_await detail::run_rows(db, statement);
  if (!rows)
    co_return std::unexpected(std::move(rows).error());
  std::vector<Value> out;
  for (int r = 0; r < rows->rows(); ++r) {
    if (rows->columns() == 0)
      co_return std::unexpected(detail::column_not_found("0"));
    auto value = read_column_at<Value>(*rows, r, 0, rows->column_name(0));
    if (!value)
      co_return std::unexpected(std::move(value).error());
    out.push_back(std::move(*value));
  }
  co_return out;
}

// The first column of the first row, if any; later rows are not read.
template <class Value, class Domain>
asio::awaitable<PgResultOf<std::optional<Value>>> fetch_optional_scalar(DomainConnection<Domain>& db,
                                                                        const SqlStatement& statement) {
  auto rows = co_await detail::run_rows(db, statement);
  if (!rows)
    co_return std::unexpected(std::move(rows).error());
  if (rows->rows() == 0)
    co_return std::optional<Value>{};
  if (rows->columns() == 0)
    co_return std::unexpected(detail::column_not_found("0"));
  auto value = read_column_at<Value>(*rows, 0, 0, rows->column_name(0));
  if (!value)
    co_return std::unexpected(std::move(value).error());
  co_return std::optional<Value>(std::move(*value));
}

// An identifier read at start-up, from the first column of the first row; no row, or NULL there (the
// max of an empty table), is no identifier. These reads run on a connection the caller already
// holds: a handle with only its pool is refused, not materialised.
template <class Id, class Domain>
asio::awaitable<PgResultOf<std::optional<Id>>> fetch_identifier(DomainConnection<Domain>& db,
                                                                const SqlStatement& statement) {
  if (db.kind() == DomainConnection<Domain>::Kind::Pool)
    co_return std::unexpected(detail::needs_connection());
  auto id = co_await fetch_optional_scalar<std::optional<Id>>(db, statement);
  if (!id)
    co_return std::unexpected(std::move(id).error());
  co_return id->value_or(std::nullopt);
}

// The first two columns of every row, read by position, as pairs.
template <class First, class Second, class Domain>
asio::awaitable<PgResultOf<std::vector<std::pair<First, Second>>>> fetch_pairs(DomainConnection<Domain>& db,
                                                                               const SqlStatement& statement) {
  auto rows = co_await detail::run_rows(db, statement);
  if (!rows)
    co_return std::unexpected(std::move(rows).error());
  std::vector<std::pair<First, Second>> out;
  if (rows->rows() > 0 && rows->columns() < 2)
    co_return std::unexpected(detail::column_not_found(std::to_string(rows->columns())));
  out.reserve(static_cast<std::size_t>(rows->rows()));
  for (int r = 0; r < rows->rows(); ++r) {
    auto first = read_column_at<First>(*rows, r, 0, rows->column_name(0));
    if (!first)
      co_return std::unexpected(std::move(first).error());
    auto second = read_column_at<Second>(*rows, r, 1, rows->column_name(1));
    if (!second)
      co_return std::unexpected(std::move(second).error());
    out.emplace_back(std::move(*first), std::move(*second));
  }
  co_return out;
}

// Rows inserted, updated or deleted.
template <class Domain>
asio::awaitable<PgResultOf<std::uint64_t>> execute(DomainConnection<Domain>& db, const SqlStatement& statement) {
  auto rows = co_await detail::run_rows(db, statement);
  if (!rows)
    co_return std::unexpected(std::move(rows).error());
  co_return rows->affected();
}

} // namespace qx::database
