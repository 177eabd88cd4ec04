#include "qx/database/batch.hpp"

namespace qx::database {

template <class Domain>
asio::awaitable<std::expected<std::vector<PgRows>, PgBatchError>>
run_batch(DomainConnection<Domain>& db, std::span<const objects::SqlStatement> statements) {
  auto failed_at_start = [](PgError error) { return std::unexpected(PgBatchError{0, std::move(error)}); };
  if (auto m = co_await db.materialise(); !m)
    co_return failed_at_start(std::move(m).error());
  PgConnection* conn = db.connection();
  if (conn == nullptr)
    co_return failed_at_start(PgError{PgError::Kind::Io, "internal error: a batch without a connection", {}});
  std::vector<std::vector<PgParam>> params;
  params.reserve(statements.size());
  std::vector<PgStatement> batch;
  batch.reserve(statements.size());
  for (const objects::SqlStatement& s : statements) {
    params.push_back(s.param_texts());
    batch.push_back(PgStatement{s.text, &params.back(), PgFormat::Binary});
  }
  co_return co_await conn->batch(batch);
}

template asio::awaitable<std::expected<std::vector<PgRows>, PgBatchError>>
run_batch(DomainConnection<Apiserver>&, std::span<const objects::SqlStatement>);
template asio::awaitable<std::expected<std::vector<PgRows>, PgBatchError>>
run_batch(DomainConnection<AiAgent>&, std::span<const objects::SqlStatement>);

} // namespace qx::database
