/*
 * Measures how long the catalog health query takes and returns its status together with that
 * latency. The service handler and check_server_status share one path, so direct callers get the
 * same answer.
 */
#include "qx/access/server_status_service.hpp"

#include <chrono>

#include "qx/tower/service_envelope.hpp"

namespace qx::access {

namespace asio = boost::asio;

namespace {

using records::ApiStatus;
using records::HealthStatus;

// Whole nanoseconds since the start; the monotonic clock never runs backwards.
unsigned __int128 nanos_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Seconds and remainder are split and widened before the multiplication, so it is done in 128
  // bits. For 2.5 seconds this gives 2 * 1'000'000'000 + 500'000'000 = 2'500'000'000.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return static_cast<unsigned __int128>(seconds.count()) * 1'000'000'000u + static_cast<unsigned __int128>(sub.count());
}

Result<ApiStatus> timed(HealthStatus status, std::chrono::steady_clock::time_point start) {
  // A latency that LatencyNanos refuses makes the whole call fail, and no status is returned.
  auto latency = QX_TRY(records::LatencyNanos::try_from(nanos_since(start)));
  return ApiStatus{std::move(status), latency};
}

asio::awaitable<Result<ApiStatus>> server_status(ServerStatusService::Ctx& ctx) {
  co_return co_await check_server_status(ctx.provided<const queries::StatusPool>());
}

} // namespace

asio::awaitable<Result<ApiStatus>> check_server_status(const queries::StatusPool& pool) {
  // Taken before the query is awaited, so the latency includes the time spent waiting for it.
  const auto start = std::chrono::steady_clock::now();
  HealthStatus status = co_await queries::catalog_health(pool);
  co_return timed(std::move(status), start);
}

ServerStatusService server_status_service(std::shared_ptr<queries::StatusPool> pool) {
  return ServerStatusService(std::move(pool), server_status);
}

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::ServerStatusService);
