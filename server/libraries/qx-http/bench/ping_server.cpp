// Serves only GET /api/v1/ping, with the router-wide layers, for load tests:
//   qx-ping-server [port] [threads]
// Stops on SIGINT or SIGTERM.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qx/http/layers.hpp"
#include "qx/http/router.hpp"
#include "qx/http/routes.hpp"
#include "qx/http/server.hpp"

namespace asio = boost::asio;
using namespace qx::http;

// Sets up one io_context shared by the signal handler, the server coroutine and all threads. The
// coroutine builds the router, serves until the stop flag is seen and records the exit status,
// which is returned after the threads have joined.
int main(int argc, char** argv) {
  unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 8088;
  unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 2;
  asio::io_context io(static_cast<int>(threads));
  // Atomic because the signal handler and the coroutine that polls it can run on different
  // threads.
  std::atomic<bool> stop{false};
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { stop = true; });

  // The flag is polled, so a signal is noticed within about 50 ms.
  ShutdownWait shutdown = [&stop]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!stop) {
      timer.expires_after(std::chrono::milliseconds(50));
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  int status = 0;
  auto run = [&]() -> asio::awaitable<void> {
    Router version;
    version.route(Method::Get, "/ping", ping_handler);
    // The ping under "/api/v1", where the API serves it.
    Router v1;
    // Prefixes are added from the inside out: /ping becomes /v1/ping here and /api/v1/ping below.
    v1.nest("/v1", std::move(version));
    Router api;
    api.nest("/api", std::move(v1));
    auto router = std::move(api).into_handler();
    auto address = qx::objects::SocketAddress(asio::ip::make_address("127.0.0.1"), port);
    auto list = qx::objects::AddressList::try_from(std::vector{address});
    auto server = co_await http_server_new(std::move(*list), std::nullopt,
                                           with_public_router_layers(std::move(*router), std::chrono::seconds(60)));
    if (!server) {
      std::fprintf(stderr, "%s\n", server.error().message().c_str());
      status = 1;
      co_return;
    }
    std::printf("listening on 127.0.0.1:%u with %u threads\n", port, threads);
    // Output to a pipe or file is buffered, so a script waiting for this line would not see it
    // without the flush.
    std::fflush(stdout);
    auto served = co_await std::move(*server).serve(shutdown);
    if (!served)
      status = 1;
    // If serving ends without a signal, the pending signal wait would otherwise keep io.run() from
    // returning.
    signals.cancel();
  };
  // The coroutine reaches its captures through the lambda object, so run has to stay a named local
  // that outlives it.
  asio::co_spawn(io, run(), asio::detached);
  std::vector<std::thread> pool;
  // Counting starts at 1 because the main thread also runs the context: 2 threads means one extra
  // here.
  for (unsigned i = 1; i < threads; ++i)
    pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool)
    t.join();
  return status;
}
