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

// Instantiated once, in access.cpp, for the catalog.
extern template asio::awaitable<PgResultOf<PgRows>> run_rows(DomainConnection<Apiserver>&, const SqlStatement&);
extern template asio::awaitable<PgResultOf<PgRowStream>> open_rows(DomainConnection<Apiserver>&, const SqlStatement&);

namespace detail {
PgError row_not_found();
} // namespace detail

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

// Rows inserted, updated or deleted.
template <class Domain>
asio::awaitable<PgResultOf<std::uint64_t>> execute(DomainConnection<Domain>& db, const SqlStatement& statement) {
  QX_CO_TRY(auto rows, co_await run_rows(db, statement));
  co_return rows.affected();
}

} // namespace qx::database
