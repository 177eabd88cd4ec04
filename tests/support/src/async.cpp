/*
 * Runs one coroutine to its end on `threads` threads, the caller's included, and rethrows in the
 * caller whatever the coroutine threw.
 */
#include "qx/testing/async.hpp"

#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace qx::testing {

void run_to_end(boost::asio::awaitable<void> coroutine, int threads) {
  boost::asio::io_context io(threads);
  std::exception_ptr failure;
  boost::asio::co_spawn(boost::asio::make_strand(io), std::move(coroutine),
                        [&failure](std::exception_ptr e) { failure = e; });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i)
    pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool)
    t.join();
  // Read only after io.run() has returned and the joins are done, so no lock is needed.
  if (failure)
    std::rethrow_exception(failure);
}

} // namespace qx::testing
