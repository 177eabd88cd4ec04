/*
 * Provides the providers' logger and a lock for coroutines that suspends waiters instead of
 * blocking their threads, and serves them in arrival order.
 */
#include "qx/authz/cached_provider.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qx/common/logging.hpp"

namespace qx::authz {

spdlog::logger& provider_log() {
  static spdlog::logger& logger = common::log_target("qx_common::provider");
  return logger;
}

asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
  {
    std::lock_guard lk(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
  }
  auto initiate = [this](auto handler) {
    std::unique_lock lk(mutex_);
    // The lock may have been freed since the first check, leaving no unlock to wake this waiter,
    // so it is checked again.
    if (!locked_) {
      locked_ = true;
      lk.unlock();
      asio::post(std::move(handler));
      return;
    }
    waiters_.emplace_back([h = std::move(handler)]() mutable { asio::post(std::move(h)); });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate), asio::use_awaitable);
  co_return Guard(this);
}

void AsyncLock::unlock() {
  std::move_only_function<void()> next;
  {
    std::lock_guard lk(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The lock passes straight to the first waiter.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // Runs outside the mutex; locked_ stayed true, so no newcomer can take the lock in between.
  next();
}

} // namespace qx::authz
