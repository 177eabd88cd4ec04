#pragma once
// Blocking work handed from a coroutine to a thread pool, which the coroutine may give up on.
//
// The awaiting coroutine can be cancelled while the work waits for a thread or runs (its request
// timed out, its client left). It then resumes at once, with `operation_aborted` thrown from the
// await: work that has not started never starts, and work that has started runs on to its end on
// the pool, owning everything it touches, its result (or exception) dropped there. `on_abandon`,
// called where the cancellation is emitted, may ask the running work to stop early; it must not
// block. No exception of the work escapes the pool: it reaches the caller, or is dropped.
//
// The caller's cancellation never reaches a coroutine running on the pool (a coroutine spawned
// there can end with the cancellation's exception outside any catch, and the cancellation's
// delivery can outlive the caller's slot): the pool runs plain functions only.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace qx::common {

namespace detail {

struct NothingToStop {
  void operator()() const noexcept {}
};

// The caller's completion, taken once: by the work when it ends, or by the cancellation first.
template <class Handler> class PoolCall {
public:
  explicit PoolCall(Handler handler) : handler_(std::move(handler)) {}

  std::optional<Handler> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(handler_, std::nullopt);
  }
  // Before the work starts, only a cancellation takes the completion.
  bool given_up() const {
    std::lock_guard lock(mutex_);
    return !handler_.has_value();
  }

private:
  mutable std::mutex mutex_;
  std::optional<Handler> handler_;
};

// Resumes the caller on its own executor. The cancellation slot is released there, not inside the
// emission that may have called this. The executor copy held here counts as work of the caller's
// context until it is dropped, its work count last: the caller's context cannot end (and be freed)
// while a pool thread still holds a copy of its executor.
template <class Handler, class Value> void resume(Handler handler, std::exception_ptr failure, Value value) {
  auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked);
  boost::asio::post(executor, [handler = std::move(handler), failure, value = std::move(value)]() mutable {
    boost::asio::get_associated_cancellation_slot(handler).clear();
    std::move(handler)(failure, std::move(value));
  });
}

template <class Handler, class Value, class OnAbandon> struct GiveUp {
  std::shared_ptr<PoolCall<Handler>> call;
  OnAbandon on_abandon;

  void operator()(boost::asio::cancellation_type type) {
    if (type == boost::asio::cancellation_type::none)
      return;
    std::optional<Handler> handler = call->take();
    if (!handler)
      return; // the work ended first: its result is on the way
    on_abandon();
    auto aborted = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
    resume(std::move(*handler), aborted, Value());
  }
};

} // namespace detail

// Runs `work()` on the pool's executor and gives its value (or rethrows its exception).
template <class Executor, class F, class OnAbandon = detail::NothingToStop>
requires(!std::is_same_v<Executor, boost::asio::thread_pool>)
    boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(Executor pool, F work, OnAbandon on_abandon = {}) {
  using R = std::invoke_result_t<F&>;
  using Value = std::optional<R>;
  auto initiate = [&pool, &work, &on_abandon](auto handler) {
    using Handler = decltype(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto call = std::make_shared<detail::PoolCall<Handler>>(std::move(handler));
    if (slot.is_connected())
      slot.template emplace<detail::GiveUp<Handler, Value, OnAbandon>>(call, std::move(on_abandon));
    boost::asio::post(pool, [call, work = std::move(work)]() mutable {
      if (call->given_up())
        return;
      std::exception_ptr failure;
      Value value;
      try {
        value.emplace(work());
      } catch (...) {
        failure = std::current_exception();
      }
      if (std::optional<Handler> handler = call->take())
        detail::resume(std::move(*handler), failure, std::move(value));
    });
  };
  Value value =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, Value)>(
          initiate, boost::asio::use_awaitable);
  co_return std::move(*value);
}

template <class F, class OnAbandon = detail::NothingToStop>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool, F work,
                                                              OnAbandon on_abandon = {}) {
  auto executor = pool.get_executor();
  auto running = run_blocking(executor, std::move(work), std::move(on_abandon));
  co_return co_await std::move(running);
}

} // namespace qx::common
