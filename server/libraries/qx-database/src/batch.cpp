/*
 * Runs several SQL statements as one batch on a domain's connection, and maps a failing statement
 * to the entity it was for.
 */
#include "qx/database/batch.hpp"

#include <algorithm>

#include "qx/database/entity_access.hpp"

namespace qx::database {

template <class Domain>
asio::awaitable<std::expected<std::vector<PgRows>, PgBatchError>>
run_batch(DomainConnection<Domain>& db, std::span<const objects::SqlStatement> statements) {
  // A failure before the batch is sent has no statement of its own, so it is given index 0 and
  // `rows_of_batch` puts it down to the first entity.
  auto failed_at_start = [](PgError error) { return std::unexpected(PgBatchError{0, std::move(error)}); };
  if (auto m = co_await db.materialise(); !m)
    co_return failed_at_start(std::move(m).error());
  PgConnection* conn = db.connection();
  if (conn == nullptr)
    co_return failed_at_start(PgError{PgError::Kind::Io, "internal error: a batch without a connection", {}});
  std::vector<std::vector<PgParam>> params;
  // `batch` keeps pointers to the elements of `params`. Without this reservation a growing vector
  // would move its elements and leave the earlier pointers dangling.
  params.reserve(statements.size());
  std::vector<PgStatement> batch;
  batch.reserve(statements.size());
  for (const objects::SqlStatement& s : statements) {
    params.push_back(s.param_texts());
    batch.push_back(PgStatement{s.text, &params.back(), PgFormat::Binary});
  }
  co_return co_await conn->batch(batch);
}

template <class Domain>
asio::awaitable<Result<std::vector<PgRows>>> rows_of_batch(DomainConnection<Domain>& db,
                                                           std::span<const objects::SqlStatement> statements,
                                                           std::span<const std::string_view> entities) {
  auto rows = co_await run_batch(db, statements);
  if (!rows) {
    PgBatchError failed = std::move(rows).error();
    // The index is clamped to the last entity: with 3 names, a failure at index 5 is reported for
    // name 2. The empty case comes first because `size() - 1` would wrap around.
    const std::string_view entity =
        entities.empty() ? std::string_view() : entities[std::min(failed.index, entities.size() - 1)];
    co_return std::unexpected(entity_failure(entity, std::move(failed.error)));
  }
  co_return std::move(*rows);
}

template asio::awaitable<std::expected<std::vector<PgRows>, PgBatchError>>
run_batch(DomainConnection<Apiserver>&, std::span<const objects::SqlStatement>);

template asio::awaitable<Result<std::vector<PgRows>>>
rows_of_batch(DomainConnection<Apiserver>&, std::span<const objects::SqlStatement>, std::span<const std::string_view>);

} // namespace qx::database
