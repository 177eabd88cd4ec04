// The least HTTP/1.1 server that Boost.Beast and Asio's coroutines make, for bench/http_bench.sh: it
// answers every request with an empty 200 (with Date and Content-Length, as nginx does), nothing of the
// server's own in between, so the benchmark can tell the cost of the libraries the server is built on
// from the cost of its own path. One io_context and one thread per core, as the server runs; accepted
// connections are handed to the threads in turn, and each connection's requests are read, answered
// and written by one coroutine.
//   qx-beast-ping [port]
// Stops on SIGINT or SIGTERM.

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// The Date header, formatted anew once a second on each thread.
const char* http_date() {
  thread_local char text[40] = "";
  thread_local std::time_t formatted = -1;
  if (const std::time_t now = std::time(nullptr); now != formatted) {
    std::tm utc{};
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", gmtime_r(&now, &utc));
    formatted = now;
  }
  return text;
}

asio::awaitable<void> serve(tcp::socket socket) {
  boost::beast::flat_buffer buffer;
  while (true) {
    http::request<http::empty_body> request;
    auto [read_error, n] = co_await http::async_read(socket, buffer, request, tuple_awaitable);
    if (read_error)
      co_return;
    http::response<http::empty_body> response{http::status::ok, request.version()};
    response.set(http::field::date, http_date());
    response.content_length(0);
    response.keep_alive(request.keep_alive());
    auto [write_error, w] = co_await http::async_write(socket, response, tuple_awaitable);
    if (write_error || !request.keep_alive())
      co_return;
  }
}

} // namespace

int main(int argc, char** argv) {
  const auto port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 8089);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (unsigned i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    work.push_back(asio::make_work_guard(*contexts.back()));
  }
  asio::io_context accepting(1);
  tcp::acceptor acceptor(accepting, {asio::ip::make_address("127.0.0.1"), port});
  asio::co_spawn(
      accepting,
      [&]() -> asio::awaitable<void> {
        for (std::size_t next = 0;; ++next) {
          auto& context = *contexts[next % contexts.size()];
          auto [ec, socket] = co_await acceptor.async_accept(context, tuple_awaitable);
          if (ec)
            co_return;
          socket.set_option(tcp::no_delay(true));
          asio::co_spawn(context, serve(std::move(socket)), asio::detached);
        }
      },
      asio::detached);
  asio::signal_set signals(accepting, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    acceptor.close();
    work.clear();
    for (auto& context : contexts)
      context->stop();
  });
  std::vector<std::thread> running;
  for (auto& context : contexts)
    running.emplace_back([io = context.get()] { io->run(); });
  accepting.run();
  for (auto& thread : running)
    thread.join();
}
