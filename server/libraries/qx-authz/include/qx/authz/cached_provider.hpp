#pragma once
// A value loaded on demand and kept until purged. One load runs at a time: requests that arrive
// while it runs wait for it and share its result. A purge drops the value at once, and a load that
// was already running when the purge came does not store its (possibly stale) result. An update
// changes the value; one that comes while a load runs is kept and made on the load's result as well,
// which is then stored: the load may have read the change's rows or not, so a change must give the
// same value either way. (Were such a load dropped instead, a cache whose loads take longer than the
// gap between two updates would never hold a value, and every request would load its own.)

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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
  using Change = std::function<std::optional<T>(const T&)>;

  explicit CachedProvider(Loader load) : load_(std::move(load)) {}
  CachedProvider(const CachedProvider&) = delete;
  CachedProvider& operator=(const CachedProvider&) = delete;

  // The cached value, loading it first when there is none.
  asio::awaitable<Result<std::shared_ptr<const T>>> get() {
    // The warm path needs no queueing behind a load.
    if (auto cached = current()) {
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
      generation = generation_;
      loading_ = true;
      during_load_.clear();
    }
    // However the load ends: the updates are no longer kept for it.
    struct LoadEnds {
      CachedProvider& cache;
      ~LoadEnds() {
        std::lock_guard lk(cache.mutex_);
        cache.loading_ = false;
        cache.during_load_.clear();
      }
    } load_ends{*this};
    provider_log().debug("Cache miss, fetching data from underlying provider");
    QX_CO_TRY(auto loaded, co_await load_());
    auto shared = std::make_shared<const T>(std::move(loaded));
    {
      std::lock_guard lk(mutex_);
      if (generation_ == generation) {
        for (const Change& change : during_load_)
          if (std::optional<T> changed = change(*shared))
            shared = std::make_shared<const T>(std::move(*changed));
        value_ = shared;
      }
    }
    co_return shared;
  }

  // Drops the value; the next get() loads again. Safe to call from any thread at any time.
  void purge() {
    provider_log().debug("Purging provider and invalidating cache");
    std::lock_guard lk(mutex_);
    ++generation_;
    value_.reset();
    during_load_.clear();
  }

  // Changes the value, when there is one, and the result of a load that is running (nothing is
  // loaded for it): `change` returns the new value, or nothing when it changed the value through
  // what the value holds. It must own what it uses: it may be called once the load ends.
  void update(Change change) {
    provider_log().debug("Updating cache");
    std::lock_guard lk(mutex_);
    if (value_)
      if (std::optional<T> changed = change(*value_))
        value_ = std::make_shared<const T>(std::move(*changed));
    if (loading_)
      during_load_.push_back(std::move(change));
  }

  bool cached() const { return current() != nullptr; }

private:
  std::shared_ptr<const T> current() const {
    std::lock_guard lk(mutex_);
    return value_;
  }

  Loader load_;
  AsyncLock lock_;
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
  std::uint64_t generation_ = 0;
  bool loading_ = false;
  std::vector<Change> during_load_; // the updates made while the running load reads
};

} // namespace qx::authz
