#pragma once
// A pool of PostgreSQL connections shared by all requests, and the transactions begun on them.

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pthread.h>

#include "qx/common/logging.hpp"
#include "qx/database/pg.hpp"
#include "qx/database/turn_queue.hpp"

namespace qx::database {

struct PoolOptions {
  std::uint32_t max_connections = 10;
  std::uint32_t min_connections = 0;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::optional<std::chrono::milliseconds> max_lifetime; // absent: never closed for age
  std::optional<std::chrono::milliseconds> idle_timeout; // absent: never closed for idling
  // Test an idle connection with a round trip before handing it out, where it may have gone stale:
  // after a second or more idle, after a failed use, or with input from the server waiting unread.
  bool test_before_acquire = true;
  // Prepared statements each connection keeps.
  std::size_t statement_cache_capacity = PgConnection::default_max_prepared;
  // How long a connection's prepared statement serves before its next use prepares it again.
  std::chrono::steady_clock::duration prepared_lifetime = PgConnection::default_prepared_lifetime;
  // The levels of the acquisition events: every acquisition with its wait, and those that waited
  // `acquire_slow_threshold` or longer. Off logs nothing.
  common::LogLevel acquire_time_level = common::LogLevel::Off;
  common::LogLevel acquire_slow_level = common::LogLevel::Off;
  std::chrono::milliseconds acquire_slow_threshold{2'000};
};

class PgPool;

// The pool's lock, which every event loop takes twice a request for a few dozen instructions: a taker
// that finds it held spins a little before it sleeps, since the holder lets go at once, where a plain
// mutex puts it to sleep and has the holder wake it (two system calls and a context switch).
class PoolLock {
public:
  PoolLock();
  ~PoolLock();
  PoolLock(const PoolLock&) = delete;
  PoolLock& operator=(const PoolLock&) = delete;
  void lock() { ::pthread_mutex_lock(&mutex_); }
  bool try_lock() { return ::pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { ::pthread_mutex_unlock(&mutex_); }

private:
  pthread_mutex_t mutex_;
};

// A connection taken from a pool; it goes back when this is dropped. A connection given back inside
// a transaction is rolled back before anyone else gets it; a broken one is replaced.
class PooledConnection {
public:
  PooledConnection() = default;
  PooledConnection(std::shared_ptr<PgPool> pool, std::unique_ptr<PgConnection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  ~PooledConnection();

  PgConnection& operator*() const { return *conn_; }
  PgConnection* operator->() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }

private:
  void give_back();
  std::shared_ptr<PgPool> pool_;
  std::unique_ptr<PgConnection> conn_;
};

class PgPool : public std::enable_shared_from_this<PgPool> {
public:
  // Opens the pool with at least one connection (so an unreachable server fails here). Every new
  // connection first runs `after_connect`, one plain statement at a time; a failure discards it.
  static asio::awaitable<PgResultOf<std::shared_ptr<PgPool>>> open(PgSettings settings, PoolOptions options,
                                                                   std::vector<std::string> after_connect);

  // Waits up to the acquire time-out for a connection; callers are served in arrival order. The
  // connection's socket is then watched by the caller's executor. A caller cancelled at any point
  // leaves the pool as it found it: what it was handed or was opening goes back.
  asio::awaitable<PgResultOf<PooledConnection>> acquire();

  // Closes idle connections and refuses further acquisitions; connections in use close when returned.
  void close();

  struct Stats {
    std::uint32_t size;
    std::uint32_t idle;
    bool closed;
  };
  Stats stats() const;
  const PoolOptions& options() const { return options_; }
  // "Pool { size: 2, num_idle: 1, is_closed: false, options: PoolOptions { ... } }"
  std::string debug() const;

  PgPool(PgSettings settings, PoolOptions options, std::vector<std::string> after_connect,
         asio::any_io_executor executor);
  ~PgPool();

private:
  friend class PooledConnection;
  // A waiter is handed a connection, or none: the right to open one.
  using Waiters = TurnQueue<std::unique_ptr<PgConnection>>;
  struct Lease;
  struct Idle {
    std::unique_ptr<PgConnection> conn;
    std::chrono::steady_clock::time_point since;
    // The I/O context that watches its socket, kept beside the entry: the search for one of the
    // taker's loop under the lock reads the list alone, not each connection's state.
    const void* loop = nullptr;
  };

  // Connects and runs the set-up statements; the caller holds the connection's place in the pool.
  asio::awaitable<PgResultOf<std::unique_ptr<PgConnection>>> open_connection(std::chrono::milliseconds timeout);
  // Takes the waiter out of the queue; what was handed to it meanwhile goes to the lease.
  void leave(Waiters::Waiter& waiter, Lease& lease);
  bool expired(const PgConnection& conn, std::chrono::steady_clock::time_point idle_since,
               std::chrono::steady_clock::time_point now) const;
  // Whether an idle connection is tested before it is handed out: it sat idle a while, its last use
  // failed, or the server sent something nobody asked for (a closing notice). A connection handed
  // over `quiet` (its socket silent since its last exchange, as its last loop saw) sent nothing.
  static bool needs_test(const PgConnection& conn, std::chrono::steady_clock::time_point idle_since, bool quiet);
  void release(std::unique_ptr<PgConnection> conn);
  void recycle(std::unique_ptr<PgConnection> conn);
  // The waiter a connection given back goes to (there is one at least), under the lock.
  Waiters::Place next_waiter_for(const PgConnection& conn);
  void discard(std::unique_ptr<PgConnection> conn);
  // Gives up one counted connection: the first waiter may open one in its place.
  void release_slot();
  // The acquisition events of an acquisition begun at `started` that got its connection.
  void log_acquired(std::chrono::steady_clock::time_point started) const;

  PgSettings settings_;
  PoolOptions options_;
  std::vector<std::string> after_connect_;
  asio::any_io_executor executor_;

  mutable PoolLock mutex_;
  std::deque<Idle> idle_;  // the most recently returned last
  std::uint32_t size_ = 0; // open connections, in use or idle, plus those being opened
  Waiters waiters_;
  bool closed_ = false;
};

class WriteGroups;
struct WriteGroup;

// An open transaction; dropping it before commit rolls it back (through the pool, before reuse). A
// transaction of the writer's turns (WriteGroups::begin) may share its database transaction with the
// turns before and after it: dropping it undoes its own work only, and its commit waits for theirs.
class PgTransaction {
public:
  static asio::awaitable<PgResultOf<PgTransaction>> begin(PooledConnection conn);
  // Begins without a round trip of its own: the BEGIN goes out with the transaction's first statement
  // (deferred on the connection, see PgConnection::defer), so a failure to begin is that statement's.
  // A transaction that runs nothing ends without ever reaching the server.
  static PgTransaction begin_deferred(PooledConnection conn);

  PgTransaction(PgTransaction&& other) noexcept;
  PgTransaction& operator=(PgTransaction&& other) noexcept;
  ~PgTransaction();

  PgConnection& connection() const { return *conn_; }
  bool is_open() const { return open_; }
  // Commits (with what was deferred) and gives the connection back; the transaction is over whatever
  // the outcome. A turn's work joins its group instead, and this returns once the group is committed,
  // with the outcome of that commit.
  asio::awaitable<PgResultOf<void>> commit();

private:
  friend class WriteGroups;
  // A turn's place among the writer's turns: its group, whether it opened the group's transaction, and
  // the connection's state when the turn began (what it had deferred, how many exchanges it had made).
  struct Turn {
    std::shared_ptr<WriteGroups> groups;
    std::shared_ptr<WriteGroup> group;
    bool leads = true;
    std::size_t deferred_at = 0;
    std::uint64_t exchanges_at = 0;
  };

  explicit PgTransaction(PooledConnection conn) : conn_(std::move(conn)) {}
  PgTransaction(PooledConnection conn, Turn turn) : conn_(std::move(conn)), turn_(std::move(turn)) {}
  // A turn dropped open: its work is undone and the writer goes on to the next turn.
  void abandon() noexcept;

  PooledConnection conn_;
  std::optional<Turn> turn_;
  bool open_ = true;
};

} // namespace qx::database
