#pragma once
// Runs a coroutine to completion on a fresh io_context, on one or more threads. The coroutine runs
// on a strand (racing waits need one); work it spawns to run in parallel takes strands of its own.

#include <optional>

#include <boost/asio/awaitable.hpp>

namespace qx::testing {

// Runs `coroutine` to its end on a fresh io_context served by `threads` threads, and rethrows what it
// threw. One compiled copy serves every test.
void run_to_end(boost::asio::awaitable<void> coroutine, int threads);

// Only the small step that keeps the value is a template of the result type: every test's own
// lambda would otherwise compile its own copy of the spawning machinery.
template <class T> T run_awaitable(boost::asio::awaitable<T> coroutine, int threads) {
  std::optional<T> result;
  run_to_end(
      [](boost::asio::awaitable<T> inner, std::optional<T>& out) -> boost::asio::awaitable<void> {
        out.emplace(co_await std::move(inner));
      }(std::move(coroutine), result),
      threads);
  return std::move(*result);
}

template <class F> auto run_async(F&& make_coroutine, int threads = 1) {
  return run_awaitable(std::forward<F>(make_coroutine)(), threads);
}

} // namespace qx::testing
