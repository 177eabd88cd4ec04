#pragma once
// Racing coroutines: the first to finish wins and the other is cancelled.

#include <chrono>
#include <exception>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qx::http::detail {

namespace asio = boost::asio;

// Completes with the error code and values instead of throwing.
inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The operation's value, or nothing when the duration passed first (the operation is then
// cancelled and has unwound). An exception of the operation is rethrown.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> operation, std::chrono::steady_clock::duration d) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, d);
  auto [order, error, value, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(operation), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (order[0] == 0) {
    if (error)
      std::rethrow_exception(error);
    co_return std::optional<T>(std::move(value));
  }
  co_return std::nullopt;
}

// Runs both; the first to finish cancels the other. Gives the index of the winner and, when the
// first won, its value. Exceptions of the winner are rethrown.
template <class T> asio::awaitable<std::optional<T>> unless(asio::awaitable<T> operation, asio::awaitable<void> stop) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, error, value, stop_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(operation), asio::deferred),
                                                       asio::co_spawn(executor, std::move(stop), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (error)
      std::rethrow_exception(error);
    co_return std::optional<T>(std::move(value));
  }
  (void)stop_error;
  co_return std::nullopt;
}

} // namespace qx::http::detail
