#include "qx/database/pool.hpp"
#include "qx/database/write_groups.hpp"

#include "awaitables.hpp"
#include "turn_queue_impl.hpp"

#include "qx/common/executors.hpp"
#include "qx/common/logging.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace qx::database {

using Clock = std::chrono::steady_clock;

namespace {
// An idle connection that sat this long is tested before use: a server or a network in between may
// have dropped it silently.
constexpr std::chrono::seconds pool_idle_test_after{1};
// How far down the queue a connection given back looks for a waiter on its own event loop, and how
// many times a waiter can be passed over for one.
constexpr std::size_t same_context_look_ahead = 16;
constexpr std::uint32_t max_passed_over = 2;

// The event loop an executor runs on, as the idle list records it.
const void* loop_of(const asio::any_io_executor& ex) { return &asio::query(ex, asio::execution::context); }

spdlog::logger& pool_log() {
  static spdlog::logger& logger = common::log_target("qx_database::pool");
  return logger;
}

spdlog::level::level_enum spdlog_level(common::LogLevel level) {
  switch (level) {
  case common::LogLevel::Trace: return spdlog::level::trace;
  case common::LogLevel::Debug: return spdlog::level::debug;
  case common::LogLevel::Info: return spdlog::level::info;
  case common::LogLevel::Warn: return spdlog::level::warn;
  case common::LogLevel::Error: return spdlog::level::err;
  case common::LogLevel::Off: return spdlog::level::off;
  }
  return spdlog::level::off;
}
} // namespace

PoolLock::PoolLock() {
  pthread_mutexattr_t attributes;
  ::pthread_mutexattr_init(&attributes);
  ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
  ::pthread_mutex_init(&mutex_, &attributes);
  ::pthread_mutexattr_destroy(&attributes);
}

PoolLock::~PoolLock() { ::pthread_mutex_destroy(&mutex_); }

// One acquisition's counted place in the pool: a connection, or the right to open one. Whatever ends
// the acquisition before it hands the connection out (a failure, the time-out, the caller's
// cancellation at any await) gives the place back.
struct PgPool::Lease {
  PgPool& pool;
  std::unique_ptr<PgConnection> conn;
  bool held = false;

  explicit Lease(PgPool& p) : pool(p) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (!held)
      return;
    held = false;
    if (conn)
      pool.release(std::move(conn)); // a connection left mid-exchange is discarded there
    else
      pool.release_slot();
  }
  std::unique_ptr<PgConnection> hand_out() {
    held = false;
    return std::move(conn);
  }
};

PgPool::PgPool(PgSettings settings, PoolOptions options, std::vector<std::string> after_connect,
               asio::any_io_executor executor)
    : settings_(std::move(settings)), options_(options), after_connect_(std::move(after_connect)),
      executor_(common::loop_executor(executor)) {}

PgPool::~PgPool() = default;

asio::awaitable<PgResultOf<std::shared_ptr<PgPool>>> PgPool::open(PgSettings settings, PoolOptions options,
                                                                  std::vector<std::string> after_connect) {
  auto ex = co_await asio::this_coro::executor;
  auto pool = std::make_shared<PgPool>(std::move(settings), options, std::move(after_connect), ex);
  const std::uint32_t initial = std::max<std::uint32_t>(1, std::min(options.min_connections, options.max_connections));
  for (std::uint32_t i = 0; i < initial; ++i) {
    Lease lease(*pool);
    {
      std::lock_guard lock(pool->mutex_);
      ++pool->size_;
      lease.held = true;
    }
    auto conn = co_await pool->open_connection(options.acquire_timeout);
    if (!conn) {
      pool->close();
      co_return std::unexpected(std::move(conn).error());
    }
    lease.hand_out();
    const void* loop = loop_of((*conn)->executor());
    const auto now = Clock::now();
    std::lock_guard lock(pool->mutex_);
    pool->idle_.push_back({std::move(*conn), now, loop});
  }
  co_return pool;
}

namespace {
// A Unix socket whose queue of connections not yet accepted is full refuses a connect at once with
// EAGAIN: the database is up, only busy accepting. Every other failure (a database that is down
// refuses or has no socket) is answered at once.
bool listen_queue_full(const PgError& error) {
  return error.kind == PgError::Kind::Connect &&
         error.text.find("Resource temporarily unavailable") != std::string::npos;
}
} // namespace

asio::awaitable<PgResultOf<std::unique_ptr<PgConnection>>> PgPool::open_connection(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto conn = co_await PgConnection::connect(settings_, timeout);
  // A full listen queue is tried again a few milliseconds later, within the time-out.
  for (auto pause = std::chrono::milliseconds(5); !conn && listen_queue_full(conn.error());
       pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
    if (Clock::now() + pause >= deadline)
      break;
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    if (auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable)); waited)
      break; // the caller gave up
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    conn = co_await PgConnection::connect(settings_, std::max(left, std::chrono::milliseconds(1)));
  }
  if (!conn)
    co_return conn;
  (*conn)->set_max_prepared(options_.statement_cache_capacity);
  (*conn)->set_prepared_lifetime(options_.prepared_lifetime);
  for (const auto& statement : after_connect_) {
    if (auto r = co_await (*conn)->execute_script(statement); !r) {
      spdlog::error("error returned from after_connect: {}", r.error().text);
      co_return std::unexpected(std::move(r).error());
    }
  }
  co_return conn;
}

bool PgPool::expired(const PgConnection& conn, Clock::time_point idle_since, Clock::time_point now) const {
  return (options_.max_lifetime && now - conn.opened_at() >= *options_.max_lifetime) ||
         (options_.idle_timeout && now - idle_since >= *options_.idle_timeout);
}

bool PgPool::needs_test(const PgConnection& conn, Clock::time_point idle_since, bool quiet) {
  return conn.failed() || Clock::now() - idle_since >= pool_idle_test_after || (!quiet && conn.has_unread_input());
}

void PgPool::leave(Waiters::Waiter& waiter, Lease& lease) {
  std::lock_guard lock(mutex_);
  if (auto handed = waiters_.leave(waiter)) {
    lease.held = true;
    lease.conn = std::move(*handed);
  }
}

asio::awaitable<PgResultOf<PooledConnection>> PgPool::acquire() {
  auto ex = co_await asio::this_coro::executor;
  const void* here = loop_of(ex);
  const auto started = Clock::now();
  const auto deadline = started + options_.acquire_timeout;

  // Made outside the pool's lock when the acquisition has to wait, then the state looked at again.
  std::shared_ptr<Waiters::Waiter> made;
  for (;;) {
    const auto now = Clock::now(); // read outside the lock, which every loop takes
    Lease lease(*this);
    std::vector<std::unique_ptr<PgConnection>> stale;
    std::shared_ptr<Waiters::Waiter> waiter;
    Clock::time_point idle_since{};
    bool quiet = false; // handed over by its last user with its socket silent since
    {
      std::lock_guard lock(mutex_);
      if (closed_)
        co_return std::unexpected(
            PgError{PgError::Kind::PoolClosed, "attempted to acquire a connection on a closed pool", {}});
      // The longest idle go first when too old; the most recently used is taken, preferably one
      // already watched from this executor's context.
      while (!idle_.empty() && expired(*idle_.front().conn, idle_.front().since, now)) {
        stale.push_back(std::move(idle_.front().conn));
        idle_.pop_front();
        --size_;
      }
      if (!idle_.empty()) {
        auto chosen = std::prev(idle_.end());
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it)
          if (it->loop == here) {
            chosen = std::prev(it.base());
            break;
          }
        lease.conn = std::move(chosen->conn);
        idle_since = chosen->since;
        idle_.erase(chosen);
        lease.held = true;
      } else if (size_ < options_.max_connections) {
        ++size_;
        lease.held = true;
      } else if (made) {
        waiter = waiters_.join(std::move(made));
      }
    }
    stale.clear(); // closed outside the lock
    if (!lease.held && !waiter) {
      made = Waiters::make(ex, deadline);
      continue;
    }

    if (waiter) {
      struct Leave {
        PgPool& pool;
        Waiters::Waiter& waiter;
        Lease& lease;
        ~Leave() { pool.leave(waiter, lease); }
      };
      {
        Leave leave{*this, *waiter, lease};
        // A hand-off, the deadline or a cancellation: the waiter's state says which.
        co_await Waiters::wait(waiter);
      }
      // A cancelled caller is gone: what it was handed goes on to the next waiter.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted, "acquire");
      if (!lease.held) {
        if (Clock::now() >= deadline)
          co_return std::unexpected(
              PgError{PgError::Kind::Timeout, "pool timed out while waiting for an open connection", {}});
        continue;
      }
      idle_since = Clock::now(); // handed over straight from its last use
      if (lease.conn)
        quiet = lease.conn->take_quiet();
    }

    if (!lease.conn) {
      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      QX_CO_TRY(auto opened, co_await open_connection(std::max(remaining, std::chrono::milliseconds(1))));
      lease.conn = std::move(opened);
      log_acquired(started);
      co_return PooledConnection(shared_from_this(), lease.hand_out());
    }

    lease.conn->watch_from(ex);
    // The rollback its last user's transaction ended with was sent unanswered: its answer comes first.
    if (lease.conn->answer_pending()) {
      auto settled = co_await lease.conn->settle();
      if (!settled || lease.conn->state() != PgConnection::State::Idle) {
        discard(lease.hand_out());
        continue;
      }
    }
    if (options_.test_before_acquire && needs_test(*lease.conn, idle_since, quiet)) {
      auto ping = co_await lease.conn->ping();
      if (!ping || lease.conn->state() != PgConnection::State::Idle) {
        discard(lease.hand_out());
        continue;
      }
    }
    log_acquired(started);
    co_return PooledConnection(shared_from_this(), lease.hand_out());
  }
}

void PgPool::log_acquired(Clock::time_point started) const {
  using common::LogLevel;
  if (options_.acquire_time_level == LogLevel::Off && options_.acquire_slow_level == LogLevel::Off)
    return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  spdlog::logger& log = pool_log();
  // spdlog would write an event of its level "off" as any other.
  if (options_.acquire_time_level != LogLevel::Off)
    log.log(spdlog_level(options_.acquire_time_level), "db.pool.acquire: connection acquired elapsed_ms={}",
            elapsed.count());
  if (options_.acquire_slow_level != LogLevel::Off && elapsed > options_.acquire_slow_threshold)
    log.log(spdlog_level(options_.acquire_slow_level), "db.pool.acquire: slow acquisition elapsed_ms={}",
            elapsed.count());
}

void PgPool::release(std::unique_ptr<PgConnection> conn) {
  // Its rollback's answer still unread (an acquisition that stopped while reading it): the next one reads it.
  if (conn->answer_pending()) {
    recycle(std::move(conn));
    return;
  }
  // A transaction that never reached the server (nothing ran in it) ends here.
  conn->forget_deferred();
  std::string_view cleanup;
  switch (conn->state()) {
  case PgConnection::State::Idle:
    if (!conn->has_retired()) {
      recycle(std::move(conn));
      return;
    }
    break; // statements the cache let go of are deallocated first
  case PgConnection::State::Broken: discard(std::move(conn)); return;
  case PgConnection::State::InTransaction:
  case PgConnection::State::Failed: cleanup = "ROLLBACK"; break;
  }
  // Given back inside a transaction: it is rolled back before anyone else can use the connection. The
  // rollback (with the deallocations, if any) is sent at once and its answer read by the next
  // acquisition, so that the return waits for nothing and wakes no other thread.
  switch (conn->send_unanswered(cleanup)) {
  case PgConnection::Unanswered::Sent: recycle(std::move(conn)); return;
  case PgConnection::Unanswered::Failed: discard(std::move(conn)); return;
  case PgConnection::Unanswered::Queued: break; // not all on its way: flushed and awaited here
  }
  auto ex = conn->executor();
  asio::co_spawn(
      ex,
      [self = shared_from_this(), c = std::move(conn)]() mutable -> asio::awaitable<void> {
        auto r = co_await c->settle();
        if (r && c->state() == PgConnection::State::Idle)
          self->recycle(std::move(c));
        else
          self->discard(std::move(c));
      },
      asio::detached);
}

void PgPool::recycle(std::unique_ptr<PgConnection> conn) {
  const auto now = Clock::now();
  if (options_.max_lifetime && now - conn->opened_at() >= *options_.max_lifetime) {
    discard(std::move(conn));
    return;
  }
  const void* loop = loop_of(conn->executor());
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    discard(std::move(conn));
    return;
  }
  if (waiters_.empty()) {
    idle_.push_back({std::move(conn), now, loop});
    return;
  }
  const auto next = next_waiter_for(*conn);
  // What the loop that watched it saw goes with it to a waiter on another loop: the watch moved there
  // starts knowing nothing, and would have to ask the kernel whether the server sent something.
  if (!conn->watched_from((*next)->deadline.get_executor()))
    conn->note_quiet();
  auto w = waiters_.serve(next, std::move(conn));
  lock.unlock();
  Waiters::wake(w);
}

// The first waiter, unless one a little further down waits on the event loop the connection is
// watched from and nobody before it was passed over too often already. That one takes it as it is,
// on the thread that gave it back: the connection does not move to another loop, and no other thread
// has to be woken while the connection waits, unused. With a single connection (the writer) every
// transaction passes it on this way. A waiter is passed over at most a few times, so each is still
// served within a few hand-offs of its turn.
PgPool::Waiters::Place PgPool::next_waiter_for(const PgConnection& conn) {
  return waiters_.next([&](const asio::any_io_executor& ex) { return conn.watched_from(ex); }, same_context_look_ahead,
                       max_passed_over);
}

void PgPool::discard(std::unique_ptr<PgConnection> conn) {
  conn.reset();
  release_slot();
}

void PgPool::release_slot() {
  std::unique_lock lock(mutex_);
  if (closed_ || waiters_.empty()) {
    --size_;
    return;
  }
  // The place passes to the first waiter, which opens a connection in it.
  auto w = waiters_.serve(waiters_.first(), nullptr);
  lock.unlock();
  Waiters::wake(w);
}

void PgPool::close() {
  std::deque<Idle> idle;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    size_ -= static_cast<std::uint32_t>(idle_.size());
    idle.swap(idle_);
  }
}

PgPool::Stats PgPool::stats() const {
  std::lock_guard lock(mutex_);
  return {size_, static_cast<std::uint32_t>(idle_.size()), closed_};
}

namespace {
std::string optional_ms(const std::optional<std::chrono::milliseconds>& d) {
  return d ? fmt::format("Some({}ms)", d->count()) : "None";
}
} // namespace

std::string PgPool::debug() const {
  auto s = stats();
  return fmt::format("Pool {{ size: {}, num_idle: {}, is_closed: {}, options: PoolOptions {{ max_connections: {}, "
                     "min_connections: {}, acquire_timeout: {}ms, max_lifetime: {}, idle_timeout: {}, "
                     "test_before_acquire: {} }} }}",
                     s.size, s.idle, s.closed, options_.max_connections, options_.min_connections,
                     options_.acquire_timeout.count(), optional_ms(options_.max_lifetime),
                     optional_ms(options_.idle_timeout), options_.test_before_acquire);
}

// ---- PooledConnection ----

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  if (conn_ && pool_)
    pool_->release(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

// ---- PgTransaction ----

asio::awaitable<PgResultOf<PgTransaction>> PgTransaction::begin(PooledConnection conn) {
  if (auto r = co_await conn->execute_script("BEGIN"); !r)
    co_return std::unexpected(std::move(r).error());
  co_return PgTransaction(std::move(conn));
}

PgTransaction PgTransaction::begin_deferred(PooledConnection conn) {
  conn->defer_begin();
  return PgTransaction(std::move(conn));
}

PgTransaction::PgTransaction(PgTransaction&& other) noexcept
    : conn_(std::move(other.conn_)), turn_(std::exchange(other.turn_, std::nullopt)),
      open_(std::exchange(other.open_, false)) {}

PgTransaction& PgTransaction::operator=(PgTransaction&& other) noexcept {
  if (this != &other) {
    abandon();
    conn_ = std::move(other.conn_);
    turn_ = std::exchange(other.turn_, std::nullopt);
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

PgTransaction::~PgTransaction() { abandon(); }

void PgTransaction::abandon() noexcept {
  if (!turn_)
    return;
  Turn turn = std::move(*turn_);
  turn_.reset();
  if (!std::exchange(open_, false))
    return;
  std::shared_ptr<WriteGroups> groups = turn.groups;
  groups->abandon(std::move(conn_), std::move(turn));
}

asio::awaitable<PgResultOf<void>> PgTransaction::commit() {
  if (turn_) {
    Turn turn = std::move(*turn_);
    turn_.reset();
    open_ = false;
    std::shared_ptr<WriteGroups> groups = turn.groups;
    co_return co_await groups->finish(std::move(conn_), std::move(turn));
  }
  auto r = co_await conn_->commit();
  open_ = false;
  conn_ = PooledConnection{}; // back to the pool; a failed commit is cleaned up there
  if (!r)
    co_return std::unexpected(std::move(r).error());
  co_return PgResultOf<void>{};
}

} // namespace qx::database
