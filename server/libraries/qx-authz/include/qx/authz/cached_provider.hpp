#pragma once
// A value loaded on demand and kept until purged. One load runs at a time: requests that arrive
// while it runs wait for it and share its result. A purge drops the value at once, and a load that
// was already running when the purge came does not store its (possibly stale) result.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include "qx/error.hpp"

namespace qx::authz {

namespace asio = boost::asio;

// The log target of cache events, "qx_common::provider".
spdlog::logger& provider_log();

// A lock awaited by coroutines; waiters are served in arrival order on their own executors.
class AsyncLock {
public:
  class Guard {
  public:
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_)
        lock_->unlock();
    }

  private:
    AsyncLock* lock_;
  };

  asio::awaitable<Guard> lock();

private:
  void unlock();
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
};

template <class T> class CachedProvider {
public:
  using Loader = std::function<asio::awaitable<Result<T>>()>;

  explicit CachedProvider(Loader load) : load_(std::move(load)) {}
  CachedProvider(const CachedProvider&) = delete;
  CachedProvider& operator=(const CachedProvider&) = delete;

  // The cached value, loading it first when there is none. The handle counts its users on a count of
  // the calling thread's own (see `on_this_thread`).
  asio::awaitable<Result<std::shared_ptr<const T>>> get() {
    // The warm path needs no queueing behind a load.
    if (auto cached = on_this_thread()) {
      provider_log().debug("Using cache");
      co_return cached;
    }
    auto guard = co_await lock_.lock();
    std::uint64_t generation;
    {
      std::lock_guard lk(mutex_);
      if (value_) {
        provider_log().debug("Using cache");
        co_return value_;
      }
      generation = generation_.load(std::memory_order_relaxed);
    }
    provider_log().debug("Cache miss, fetching data from underlying provider");
    QX_CO_TRY(auto loaded, co_await load_());
    auto shared = std::make_shared<const T>(std::move(loaded));
    {
      std::lock_guard lk(mutex_);
      if (generation_.load(std::memory_order_relaxed) == generation)
        value_ = shared;
    }
    co_return shared;
  }

  // Drops the value; the next get() loads again. Safe to call from any thread at any time.
  void purge() {
    provider_log().debug("Purging provider and invalidating cache");
    std::lock_guard lk(mutex_);
    generation_.fetch_add(1, std::memory_order_release);
    value_.reset();
  }

  bool cached() const { return current() != nullptr; }

private:
  std::shared_ptr<const T> current() const {
    std::lock_guard lk(mutex_);
    return value_;
  }

  // The value as this thread last took it, while no purge came since; else the current one, kept for
  // the thread. Every request of every thread takes the value: taken from one lock and one count
  // shared by all threads, each taking moved their cache line between cores. Each thread holds the
  // value through a handle of its own instead, whose copies count on a line of that thread; what the
  // threads share is only read, but by a purge. A thread keeps a purged value until it next asks.
  std::shared_ptr<const T> on_this_thread() const {
    struct Kept {
      std::uint64_t cache = 0; // the cache's number: numbers are never reused
      std::uint64_t generation = 0;
      std::shared_ptr<const T> value;
    };
    thread_local Kept kept;
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    if (kept.cache == id_ && kept.generation == generation && kept.value)
      return kept.value;
    std::shared_ptr<const T> value;
    {
      std::lock_guard lk(mutex_);
      if (!value_)
        return nullptr;
      value = value_;
      kept.generation = generation_.load(std::memory_order_relaxed);
    }
    kept.cache = id_;
    // The thread's handle holds the shared one, and points at the value.
    auto holder = std::make_shared<const std::shared_ptr<const T>>(std::move(value));
    kept.value = std::shared_ptr<const T>(holder, holder->get());
    return kept.value;
  }

  static std::uint64_t next_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  const std::uint64_t id_ = next_id();
  Loader load_;
  AsyncLock lock_;
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
  std::atomic<std::uint64_t> generation_{0};
};

} // namespace qx::authz
