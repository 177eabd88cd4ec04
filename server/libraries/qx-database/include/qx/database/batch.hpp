#pragma once
// Rendered statements run in order in one round trip on a request's domain connection (the driver's
// pipeline): a handle that holds only its pool begins its read transaction in the same round trip.
// The rows of each come back in binary form, for decode_rows() and decode_row().

#include <algorithm>
#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "qx/error.hpp"

#include "qx/database/entity_access.hpp"

#include "qx/database/serving.hpp"
#include "qx/database/sql_statement.hpp"

namespace qx::database {

// The rows of every statement, in order; the first failure by the statement's place. The statements
// after a failed one do not run, and the transaction they ran in is failed (see PgConnection::batch).
template <class Domain>
asio::awaitable<std::expected<std::vector<PgRows>, PgBatchError>>
run_batch(DomainConnection<Domain>& db, std::span<const objects::SqlStatement> statements);

// The same, with a failure as the request's error about the failed statement's entity: entities[i]
// names what statements[i] reads, and the last entity names every statement past the list's end (one
// entity names them all).
template <class Domain>
asio::awaitable<Result<std::vector<PgRows>>> rows_of_batch(DomainConnection<Domain>& db,
                                                           std::span<const objects::SqlStatement> statements,
                                                           std::span<const std::string_view> entities);

// The records of every statement's rows, statement after statement, as fetch_all_of reads one: the
// statements of a long list of keys cut into chunks, sent a few at a time in one round trip each
// rather than one after the other. Rows come in binary form and are decoded once a round trip is
// read, so that round trip's rows are held twice for a moment.
inline constexpr std::size_t FETCH_STATEMENTS_PER_ROUND_TRIP = 16;

template <class Record, class Domain>
asio::awaitable<Result<std::vector<Record>>> fetch_all_of_each(DomainConnection<Domain>& db, std::string_view entity,
                                                               std::span<const objects::SqlStatement> statements) {
  if (statements.size() == 1)
    co_return co_await fetch_all_of<Record>(db, entity, statements.front());
  // Named before the await: g++ 12 may destroy a temporary in an awaited call twice.
  const std::span<const std::string_view> entities(&entity, 1);
  std::vector<Record> out;
  for (std::size_t at = 0; at < statements.size(); at += FETCH_STATEMENTS_PER_ROUND_TRIP) {
    const auto round = statements.subspan(at, std::min(FETCH_STATEMENTS_PER_ROUND_TRIP, statements.size() - at));
    QX_CO_TRY(auto results, co_await rows_of_batch(db, round, entities));
    for (const PgRows& rows : results) {
      QX_CO_TRY(auto records, all_records_of<Record>(rows, entity));
      for (Record& record : records)
        out.push_back(std::move(record));
    }
  }
  co_return out;
}

// Instantiated once, in batch.cpp, for each domain.
extern template asio::awaitable<std::expected<std::vector<PgRows>, PgBatchError>>
run_batch(DomainConnection<Apiserver>&, std::span<const objects::SqlStatement>);
extern template asio::awaitable<std::expected<std::vector<PgRows>, PgBatchError>>
run_batch(DomainConnection<AiAgent>&, std::span<const objects::SqlStatement>);
extern template asio::awaitable<Result<std::vector<PgRows>>>
rows_of_batch(DomainConnection<Apiserver>&, std::span<const objects::SqlStatement>, std::span<const std::string_view>);
extern template asio::awaitable<Result<std::vector<PgRows>>>
rows_of_batch(DomainConnection<AiAgent>&, std::span<const objects::SqlStatement>, std::span<const std::string_view>);

} // namespace qx::database
