#include "qx/database/pool.hpp"

#include "awaitables.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace qx::database {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// What a releasing task hands a waiting one: a connection, or the right to open one. A handoff
// that is never claimed (its waiter gave up at the same moment) gives both back to the pool.
struct PgPool::Handoff {
  std::shared_ptr<PgPool> pool;
  std::unique_ptr<PgConnection> conn;
  bool claimed = false;
  ~Handoff() {
    if (claimed || !pool)
      return;
    if (conn)
      pool->recycle(std::move(conn));
    else
      pool->release_slot();
  }
};

struct PgPool::Waiter {
  // Thread-safe, with room for the one handoff, so a release never blocks.
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Handoff>)> channel;
  explicit Waiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
};

PgPool::PgPool(PgSettings settings, PoolOptions options, std::vector<std::string> after_connect,
               asio::any_io_executor executor)
    : settings_(std::move(settings)), options_(options), after_connect_(std::move(after_connect)),
      executor_(std::move(executor)) {}

PgPool::~PgPool() = default;

asio::awaitable<PgResultOf<std::shared_ptr<PgPool>>> PgPool::open(PgSettings settings, PoolOptions options,
                                                                  std::vector<std::string> after_connect) {
  auto ex = co_await asio::this_coro::executor;
  auto pool = std::make_shared<PgPool>(std::move(settings), options, std::move(after_connect), ex);
  const std::uint32_t initial = std::max<std::uint32_t>(1, std::min(options.min_connections, options.max_connections));
  for (std::uint32_t i = 0; i < initial; ++i) {
    {
      std::lock_guard lock(pool->mutex_);
      ++pool->size_;
    }
    auto conn = co_await pool->open_connection(options.acquire_timeout);
    if (!conn) {
      pool->close();
      co_return std::unexpected(std::move(conn).error());
    }
    std::lock_guard lock(pool->mutex_);
    pool->idle_.push_back({std::move(*conn), Clock::now()});
  }
  co_return pool;
}

asio::awaitable<PgResultOf<std::unique_ptr<PgConnection>>> PgPool::open_connection(std::chrono::milliseconds timeout) {
  auto conn = co_await PgConnection::connect(settings_, timeout);
  if (conn) {
    for (const auto& statement : after_connect_) {
      if (auto r = co_await (*conn)->execute_script(statement); !r) {
        spdlog::error("error returned from after_connect: {}", r.error().text);
        conn = std::unexpected(std::move(r).error());
        break;
      }
    }
  }
  if (!conn)
    release_slot();
  co_return conn;
}

bool PgPool::expired(const PgConnection& conn, Clock::time_point idle_since) const {
  auto now = Clock::now();
  return (options_.max_lifetime && now - conn.opened_at() >= *options_.max_lifetime) ||
         (options_.idle_timeout && now - idle_since >= *options_.idle_timeout);
}

asio::awaitable<PgResultOf<PooledConnection>> PgPool::acquire() {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + options_.acquire_timeout;
  auto timed_out = [] {
    return std::unexpected(PgError{PgError::Kind::Timeout, "pool timed out while waiting for an open connection", {}});
  };

  for (;;) {
    std::unique_ptr<PgConnection> conn;
    std::vector<std::unique_ptr<PgConnection>> stale;
    bool may_open = false;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (closed_)
        co_return std::unexpected(
            PgError{PgError::Kind::PoolClosed, "attempted to acquire a connection on a closed pool", {}});
      while (!idle_.empty() && !conn) {
        Idle idle = std::move(idle_.front());
        idle_.pop_front();
        if (expired(*idle.conn, idle.since)) {
          --size_;
          stale.push_back(std::move(idle.conn));
        } else {
          conn = std::move(idle.conn);
        }
      }
      if (!conn && size_ < options_.max_connections) {
        ++size_;
        may_open = true;
      }
      if (!conn && !may_open) {
        waiter = std::make_shared<Waiter>(ex);
        waiters_.push_back(waiter);
      }
    }
    stale.clear(); // closed outside the lock

    if (waiter) {
      asio::steady_timer timer(ex, deadline);
      auto which = co_await (waiter->channel.async_receive(use_tuple) || timer.async_wait(use_tuple));
      std::shared_ptr<Handoff> handoff;
      if (which.index() == 0)
        handoff = std::get<1>(std::get<0>(which));
      {
        std::lock_guard lock(mutex_);
        waiters_.remove(waiter);
      }
      // A release may have raced the time-out: take what it sent.
      if (!handoff)
        waiter->channel.try_receive([&](boost::system::error_code, std::shared_ptr<Handoff> h) { handoff = h; });
      if (!handoff) {
        if (Clock::now() >= deadline)
          co_return timed_out();
        continue;
      }
      handoff->claimed = true;
      if (handoff->conn)
        conn = std::move(handoff->conn);
      else
        may_open = true; // the slot was reserved for us
    }

    if (may_open) {
      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto opened = co_await open_connection(std::max(remaining, std::chrono::milliseconds(1)));
      if (!opened)
        co_return std::unexpected(std::move(opened).error());
      co_return PooledConnection(shared_from_this(), std::move(*opened));
    }

    if (options_.test_before_acquire) {
      if (auto ping = co_await conn->execute_script(""); !ping || conn->state() != PgConnection::State::Idle) {
        discard(std::move(conn));
        continue;
      }
    }
    co_return PooledConnection(shared_from_this(), std::move(conn));
  }
}

void PgPool::release(std::unique_ptr<PgConnection> conn) {
  switch (conn->state()) {
  case PgConnection::State::Idle: recycle(std::move(conn)); return;
  case PgConnection::State::Broken: discard(std::move(conn)); return;
  case PgConnection::State::InTransaction:
  case PgConnection::State::Failed: break;
  }
  // Given back inside a transaction: roll it back before anyone else can use the connection.
  auto ex = conn->executor();
  asio::co_spawn(
      ex,
      [self = shared_from_this(), c = std::move(conn)]() mutable -> asio::awaitable<void> {
        auto r = co_await c->execute_script("ROLLBACK");
        if (r && c->state() == PgConnection::State::Idle)
          self->recycle(std::move(c));
        else
          self->discard(std::move(c));
      },
      asio::detached);
}

void PgPool::recycle(std::unique_ptr<PgConnection> conn) {
  std::unique_lock lock(mutex_);
  if (closed_ || (options_.max_lifetime && Clock::now() - conn->opened_at() >= *options_.max_lifetime)) {
    lock.unlock();
    discard(std::move(conn));
    return;
  }
  if (!waiters_.empty()) {
    auto w = waiters_.front();
    waiters_.pop_front();
    lock.unlock();
    auto handoff = std::make_shared<Handoff>();
    handoff->pool = shared_from_this();
    handoff->conn = std::move(conn);
    w->channel.try_send(boost::system::error_code{}, std::move(handoff));
    return;
  }
  idle_.push_back({std::move(conn), Clock::now()});
}

void PgPool::discard(std::unique_ptr<PgConnection> conn) {
  conn.reset();
  release_slot();
}

void PgPool::release_slot() {
  std::unique_lock lock(mutex_);
  --size_;
  if (!closed_ && !waiters_.empty()) {
    auto w = waiters_.front();
    waiters_.pop_front();
    ++size_;
    lock.unlock();
    auto handoff = std::make_shared<Handoff>();
    handoff->pool = shared_from_this();
    w->channel.try_send(boost::system::error_code{}, std::move(handoff));
  }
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

asio::awaitable<PgResultOf<void>> PgTransaction::commit() {
  auto r = co_await conn_->execute_script("COMMIT");
  open_ = false;
  conn_ = PooledConnection{}; // back to the pool; a failed commit is cleaned up there
  if (!r)
    co_return std::unexpected(std::move(r).error());
  co_return PgResultOf<void>{};
}

} // namespace qx::database
