#include "qx/tower/default_services.hpp"

#include <atomic>
#include <cstdint>
#include <limits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"
#include "qx/objects/clock.hpp"
#include "qx/objects/record_clock.hpp"

namespace qx::tower {

namespace {
using V = ConnectionError::Variant;

spdlog::logger& services_log() {
  static spdlog::logger& logger = common::log_target("qx_tower::default_services");
  return logger;
}

asio::awaitable<Result<void>> finish_write(database::PgTransaction transaction, PostCommitActions actions) {
  auto committed = co_await transaction.commit();
  if (!committed)
    co_return fail(ConnectionError::with_driver(V::CannotCommitTransaction, std::move(committed).error()));
  co_await std::move(actions).run();
  co_return Result<void>{};
}
} // namespace

namespace detail {

void log_service_failure(const QxError& error) {
  const auto level = error.api_error().is_server_side() ? spdlog::level::err : spdlog::level::warn;
  if (services_log().should_log(level))
    services_log().log(level, "{}", error.debug(true));
}

void log_service_success() { services_log().trace("Service completed successfully"); }

asio::awaitable<Result<database::PgTransaction>> begin_request_read(const database::ServingPool& pool) {
  auto tx = co_await database::begin_read(pool);
  if (!tx)
    co_return fail(ConnectionError::with_driver(V::CannotGetConnection, std::move(tx).error()));
  co_return std::move(*tx);
}

asio::awaitable<Result<database::PgTransaction>> begin_request_scoped(const database::ServingPool& pool, bool write,
                                                                      const objects::ProjectId* project) {
  std::optional<std::string> project_text;
  if (project != nullptr)
    project_text = project->to_text();
  auto tx = co_await database::begin_scoped(pool, write, project_text ? &*project_text : nullptr);
  if (tx)
    co_return std::move(*tx);
  database::ScopedBeginError failure = std::move(tx).error();
  V variant = write ? V::CannotBeginTransaction : V::CannotGetConnection;
  if (failure.scoping)
    variant = project != nullptr ? V::CannotSetProjectScope : V::CannotBypassProjectScope;
  co_return fail(ConnectionError::with_driver(variant, std::move(failure.error)));
}

asio::awaitable<Result<database::PooledConnection>> acquire_request_connection(const database::ServingPool& pool) {
  auto conn = co_await pool.ro->acquire();
  if (!conn)
    co_return fail(ConnectionError::with_driver(V::CannotGetConnection, std::move(conn).error()));
  co_return std::move(*conn);
}

asio::awaitable<Result<database::PgTransaction>> begin_request_write(const database::ServingPool& pool) {
  auto tx = co_await database::begin_write(pool);
  if (!tx)
    co_return fail(ConnectionError::with_driver(V::CannotBeginTransaction, std::move(tx).error()));
  co_return std::move(*tx);
}

namespace {
// The latest time noted by a finished write's steps, in microseconds since the epoch.
std::atomic<std::int64_t> last_write_done{std::numeric_limits<std::int64_t>::min()};
} // namespace

// The admission time is a wall-clock time: kept, it is still taken on the record clock, so that no two
// writes store one time.
objects::UtcDateTime write_time(objects::UtcDateTime admitted) {
  if (admitted.time_since_epoch().count() > last_write_done.load(std::memory_order_acquire))
    return objects::unique_utc_at_least(admitted);
  return objects::unique_utc_now();
}

void note_write_done() {
  const std::int64_t now = objects::unique_utc_now().time_since_epoch().count();
  std::int64_t seen = last_write_done.load(std::memory_order_relaxed);
  while (seen < now && !last_write_done.compare_exchange_weak(seen, now, std::memory_order_acq_rel))
    ;
}

asio::awaitable<Result<void>> commit_then_run_actions(database::PgTransaction transaction, PostCommitActions actions) {
  // A task of its own, deaf to the request's cancellation: the request waits for it, but nothing
  // that ends the request ends it.
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(executor, finish_write(std::move(transaction), std::move(actions)),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

asio::awaitable<Result<void>> run_envelope(EnvelopeRun run) {
  switch (run.database) {
  case EnvelopeDatabase::None: co_return co_await run.steps(run.steps_state);
  case EnvelopeDatabase::Pooled: {
    // No transaction: the system scope's setting would end with its own statement, so none is sent.
    QX_CO_TRY(auto acquired, co_await acquire_request_connection(*run.pool));
    *run.connection = ConnectionHolder(ApiConnection(std::move(acquired)));
    co_return co_await run.steps(run.steps_state);
  }
  case EnvelopeDatabase::Read:
  case EnvelopeDatabase::Write: break;
  }
  const bool writes = run.database == EnvelopeDatabase::Write;
  QX_CO_TRY(auto begun, co_await begin_request_scoped(*run.pool, writes, run.project));
  *run.connection = ConnectionHolder(ApiConnection(std::move(begun)));
  if (run.request_time != nullptr)
    *run.request_time = write_time(*run.request_time);
  auto outcome = co_await run.steps(run.steps_state);
  if (!writes || !outcome)
    co_return outcome;
  note_write_done();
  // A step that took the transaction out, or ended it, leaves nothing to commit.
  database::PgTransaction* tx = run.connection->open_transaction();
  if (tx == nullptr)
    co_return fail(ConnectionError::of(ConnectionError::Variant::ConnectionLost));
  co_return co_await commit_then_run_actions(std::move(*tx), std::move(*run.post_commit));
}

} // namespace detail
} // namespace qx::tower
