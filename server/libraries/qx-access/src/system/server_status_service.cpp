#include "qx/access/server_status_service.hpp"

#include "qx/tower/service_envelope.hpp"
#include <chrono>

namespace qx::access {

namespace asio = boost::asio;

namespace {

using records::ApiStatus;
using records::HealthStatus;

// Whether the connection answers: a connection that cannot be had, or a ping that fails, is the
// DatabaseError answer.
asio::awaitable<HealthStatus> check_database(tower::ApiConnection& db) {
  if (auto checked = co_await db.check_connection(); !checked)
    co_return HealthStatus::database_error(checked.error().display());
  database::PgConnection* conn = db.connection();
  auto pinged = co_await conn->ping();
  if (!pinged)
    co_return HealthStatus::database_error(std::move(pinged).error().text);
  co_return HealthStatus::ok();
}

// A connection taken from the pool without a statement, then pinged.
asio::awaitable<HealthStatus> check_pool(const database::ServingPool& pool) {
  auto acquired = co_await pool.ro->acquire();
  if (!acquired) {
    const QxError failure(
        database::DbError::with_driver(database::DbError::Variant::CannotGetDomainConnection, acquired.error()));
    co_return HealthStatus::database_error(failure.display());
  }
  tower::ApiConnection db(std::move(*acquired));
  co_return co_await check_database(db);
}

// Whole nanoseconds since the start; the monotonic clock never runs backwards.
unsigned __int128 nanos_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return static_cast<unsigned __int128>(seconds.count()) * 1'000'000'000u + static_cast<unsigned __int128>(sub.count());
}

Result<ApiStatus> timed(HealthStatus status, std::chrono::steady_clock::time_point start) {
  auto latency = QX_TRY(records::LatencyNanos::try_from(nanos_since(start)));
  return ApiStatus{std::move(status), latency};
}

asio::awaitable<Result<ApiStatus>> server_status(ServerStatusService::Ctx& ctx) {
  co_return co_await check_server_status(ctx.provided<const database::ServingPool>());
}

} // namespace

asio::awaitable<Result<ApiStatus>> check_server_status(const database::ServingPool& pool) {
  const auto start = std::chrono::steady_clock::now();
  HealthStatus status = co_await check_pool(pool);
  co_return timed(std::move(status), start);
}

asio::awaitable<Result<ApiStatus>> check_server_status(tower::ApiConnection& db) {
  const auto start = std::chrono::steady_clock::now();
  HealthStatus status = co_await check_database(db);
  co_return timed(std::move(status), start);
}

ServerStatusService server_status_service(std::shared_ptr<database::ServingPool> pool) {
  return ServerStatusService(std::move(pool), server_status);
}

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::ServerStatusService);
