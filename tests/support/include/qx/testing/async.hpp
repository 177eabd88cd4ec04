#pragma once
// Runs a coroutine to completion on a fresh io_context, on one or more threads. The coroutine runs
// on a strand (racing waits need one); work it spawns to run in parallel takes strands of its own.

#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace qx::testing {

template <class F> auto run_async(F&& make_coroutine, int threads = 1) {
  using Awaitable = decltype(make_coroutine());
  using T = typename Awaitable::value_type;
  boost::asio::io_context io(threads);
  std::exception_ptr failure;
  std::optional<T> result;
  boost::asio::co_spawn(boost::asio::make_strand(io), std::forward<F>(make_coroutine)(),
                        [&](std::exception_ptr e, T value) {
                          failure = e;
                          if (!e)
                            result.emplace(std::move(value));
                        });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i)
    pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool)
    t.join();
  if (failure)
    std::rethrow_exception(failure);
  return std::move(*result);
}

} // namespace qx::testing
