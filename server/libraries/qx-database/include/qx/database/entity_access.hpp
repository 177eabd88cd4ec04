#pragma once
// Data-access calls whose failures come back as the request's error, classified once for the entity
// the statement is about (a violated constraint answers 400, a missing row 404, the rest 500), so
// that a step reads `QX_CO_TRY(auto rows, co_await fetch_all_of<R>(db, entity, statement));`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qx/database/access.hpp"
#include "qx/database/sql_error.hpp"
#include "qx/objects/bindings.hpp"

namespace qx::database {

// The driver's failure of a statement on the entity as the request's error; its log event is written
// there. The bindings give the values a violation's text shows for the columns the server names.
inline QxError entity_failure(std::string_view entity, PgError failure,
                              std::span<const objects::Binding> bindings = {}) {
  return QxError::from_sql_error(SqlError::from_driver_error(std::string(entity), std::move(failure), bindings));
}

// Rows inserted, updated or deleted.
template <class Domain>
asio::awaitable<Result<std::uint64_t>> execute_of(DomainConnection<Domain>& db, std::string_view entity,
                                                  const SqlStatement& statement,
                                                  std::span<const objects::Binding> bindings = {}) {
  auto affected = co_await execute(db, statement);
  if (!affected)
    co_return std::unexpected(entity_failure(entity, std::move(affected).error(), bindings));
  co_return *affected;
}

// Every row of the statement, read at once: for statements of at most a few rows.
template <class Domain>
asio::awaitable<Result<PgRows>> rows_of(DomainConnection<Domain>& db, std::string_view entity,
                                        const SqlStatement& statement) {
  auto rows = co_await run_rows(db, statement);
  if (!rows)
    co_return std::unexpected(entity_failure(entity, std::move(rows).error()));
  co_return std::move(*rows);
}

// The first row's record, or nothing for no row.
template <class Record> Result<std::optional<Record>> first_record_of(const PgRows& rows, std::string_view entity) {
  if (rows.rows() == 0)
    return std::optional<Record>{};
  auto record = decode_row<Record>(rows, 0);
  if (!record)
    return std::unexpected(entity_failure(entity, std::move(record).error()));
  return std::optional<Record>(std::move(*record));
}

// The first row's record; no row is the entity's not-found failure.
template <class Record> Result<Record> one_record_of(const PgRows& rows, std::string_view entity) {
  if (rows.rows() == 0)
    return std::unexpected(entity_failure(entity, detail::row_not_found()));
  auto record = decode_row<Record>(rows, 0);
  if (!record)
    return std::unexpected(entity_failure(entity, std::move(record).error()));
  return std::move(*record);
}

// Every row's record.
template <class Record> Result<std::vector<Record>> all_records_of(const PgRows& rows, std::string_view entity) {
  auto records = decode_rows<Record>(rows);
  if (!records)
    return std::unexpected(entity_failure(entity, std::move(records).error()));
  return std::move(*records);
}

template <class Record, class Domain>
asio::awaitable<Result<std::optional<Record>>> fetch_optional_of(DomainConnection<Domain>& db, std::string_view entity,
                                                                 const SqlStatement& statement) {
  QX_CO_TRY(auto rows, co_await rows_of(db, entity, statement));
  co_return first_record_of<Record>(rows, entity);
}

template <class Record, class Domain>
asio::awaitable<Result<Record>> fetch_one_of(DomainConnection<Domain>& db, std::string_view entity,
                                             const SqlStatement& statement) {
  QX_CO_TRY(auto rows, co_await rows_of(db, entity, statement));
  co_return one_record_of<Record>(rows, entity);
}

// The first column of the first row, if any.
template <class Value, class Domain>
asio::awaitable<Result<std::optional<Value>>>
fetch_optional_scalar_of(DomainConnection<Domain>& db, std::string_view entity, const SqlStatement& statement) {
  auto value = co_await fetch_optional_scalar<Value>(db, statement);
  if (!value)
    co_return std::unexpected(entity_failure(entity, std::move(value).error()));
  co_return std::move(*value);
}

// Every row's record in the server's order, decoded as the rows arrive.
template <class Record, class Domain>
asio::awaitable<Result<std::vector<Record>>> fetch_all_of(DomainConnection<Domain>& db, std::string_view entity,
                                                          const SqlStatement& statement) {
  detail::Collect<Record> collect;
  auto opened = co_await open_rows(db, statement);
  if (auto read = co_await detail::read_rows(std::move(opened), collect); !read)
    co_return std::unexpected(entity_failure(entity, std::move(read).error()));
  co_return std::move(collect.out);
}

// The first column of every row, read by position.
template <class Value, class Domain>
asio::awaitable<Result<std::vector<Value>>> fetch_scalars_of(DomainConnection<Domain>& db, std::string_view entity,
                                                             const SqlStatement& statement,
                                                             std::span<const objects::Binding> bindings = {}) {
  auto values = co_await fetch_scalars<Value>(db, statement);
  if (!values)
    co_return std::unexpected(entity_failure(entity, std::move(values).error(), bindings));
  co_return std::move(*values);
}

} // namespace qx::database
