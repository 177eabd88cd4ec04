#pragma once
// Rendered statements run in order in one round trip on a request's domain connection (the driver's
// pipeline): a handle that holds only its pool begins its read transaction in the same round trip.
// The rows of each come back in binary form, for decode_rows() and decode_row().

#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "qx/error.hpp"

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

// Instantiated once, in batch.cpp, for the catalog.
extern template asio::awaitable<std::expected<std::vector<PgRows>, PgBatchError>>
run_batch(DomainConnection<Apiserver>&, std::span<const objects::SqlStatement>);
extern template asio::awaitable<Result<std::vector<PgRows>>>
rows_of_batch(DomainConnection<Apiserver>&, std::span<const objects::SqlStatement>, std::span<const std::string_view>);

} // namespace qx::database
