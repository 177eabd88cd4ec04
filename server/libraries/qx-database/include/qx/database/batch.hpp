#pragma once
// Rendered statements run in order in one round trip on a request's domain connection (the driver's
// pipeline): a handle that holds only its pool begins its read transaction in the same round trip.
// The rows of each come back in binary form, for decode_rows() and decode_row().

#include <expected>
#include <span>
#include <vector>

#include "qx/database/serving.hpp"
#include "qx/database/sql_statement.hpp"

namespace qx::database {

// The rows of every statement, in order; the first failure by the statement's place. The statements
// after a failed one do not run, and the transaction they ran in is failed (see PgConnection::batch).
template <class Domain>
asio::awaitable<std::expected<std::vector<PgRows>, PgBatchError>>
run_batch(DomainConnection<Domain>& db, std::span<const objects::SqlStatement> statements);

// Instantiated once, in batch.cpp, for each domain.
extern template asio::awaitable<std::expected<std::vector<PgRows>, PgBatchError>>
run_batch(DomainConnection<Apiserver>&, std::span<const objects::SqlStatement>);
extern template asio::awaitable<std::expected<std::vector<PgRows>, PgBatchError>>
run_batch(DomainConnection<AiAgent>&, std::span<const objects::SqlStatement>);

} // namespace qx::database
