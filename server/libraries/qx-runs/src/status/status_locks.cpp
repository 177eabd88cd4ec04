#include "qx/runs/status/status_locks.hpp"

#include <utility>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/queries/runs_statements.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {
asio::awaitable<Result<void>> take(StatusLockConnection& db, std::string_view entity,
                                   const objects::SqlStatement& statement) {
  QX_CO_CHECK(co_await database::execute_of(db, entity, statement));
  co_return Result<void>{};
}
} // namespace

objects::SqlValue text_array_value(std::span<const std::string> items) { return queries::text_array(items); }

asio::awaitable<Result<void>> lock_executions(StatusLockConnection& db,
                                              std::span<const objects::ExecutionId> executions) {
  if (executions.empty())
    co_return Result<void>{};
  const objects::SqlStatement statement = queries::lock_executions(executions);
  co_return co_await take(db, "Execution", statement);
}

asio::awaitable<Result<void>> lock_attempts_with_executions(StatusLockConnection& db,
                                                            std::span<const objects::PhysicalFunctionRunId> attempts) {
  if (attempts.empty())
    co_return Result<void>{};
  const objects::SqlStatement statement = queries::lock_attempts_with_executions(attempts);
  co_return co_await take(db, "Physical Function Run", statement);
}

} // namespace qx::runs
