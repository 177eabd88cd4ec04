// The least HTTP/1.1 server that Boost.Beast and Asio's coroutines make, for bench/http_bench.sh: it
// answers every request with an empty 200 (with Date and Content-Length, as nginx does), nothing of the
// server's own in between, so the benchmark can tell the cost of the libraries the server is built on
// from the cost of its own path. One io_context and one thread per core, as the server runs; accepted
// connections are handed to the threads in turn, and each connection's requests are read, answered
// and written by one coroutine.
// Given a libpq connection string, it also answers GET /api/v1/status as the server's route does at
// its least: one empty query on a database connection of the HTTP connection's own (opened at its first
// such request), the socket's readiness awaited on the connection's io_context, and the round trip's
// time in a JSON answer of the route's headers and shape. No pool, no login, no layers: the floor of a
// database route on the stack the server and its pool are built on, for bench/status_bench.sh.
// Given an upstream port, it forwards GET /api/v1/ai-agent/proxy/<path> to /<path> of that port on
// loopback as the agent proxy does at its least: an upstream connection of each client connection's
// own, kept alive, the answer read whole and written back with its status, type and body. The floor
// of a proxied request, for bench/proxy_bench.sh.
//   qx-beast-ping [port] [conninfo|-] [upstream port]
// Stops on SIGINT or SIGTERM.

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <libpq-fe.h>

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

const char* conninfo = nullptr;
unsigned short upstream_port = 0;
constexpr std::string_view proxy_prefix = "/api/v1/ai-agent/proxy";

// The client's request sent upstream on the client connection's own upstream connection (opened at
// its first proxied request), and the upstream's answer; false when the upstream failed.
asio::awaitable<bool> forward(std::unique_ptr<tcp::socket>& upstream, boost::beast::flat_buffer& buffer,
                              const http::request<http::empty_body>& request,
                              http::response<http::string_body>& answer) {
  if (!upstream) {
    upstream = std::make_unique<tcp::socket>(co_await asio::this_coro::executor);
    auto [ec] = co_await upstream->async_connect({asio::ip::make_address("127.0.0.1"), upstream_port}, tuple_awaitable);
    if (ec)
      co_return false;
    upstream->set_option(tcp::no_delay(true));
  }
  http::request<http::empty_body> out{request.method(), request.target().substr(proxy_prefix.size()),
                                      request.version()};
  out.set(http::field::host, "127.0.0.1");
  out.keep_alive(true);
  auto [write_error, w] = co_await http::async_write(*upstream, out, tuple_awaitable);
  if (write_error)
    co_return false;
  auto [read_error, r] = co_await http::async_read(*upstream, buffer, answer, tuple_awaitable);
  co_return !read_error;
}

// An HTTP connection's own database connection, and its socket on the connection's io_context.
struct Database {
  PGconn* conn = nullptr;
  std::unique_ptr<asio::posix::stream_descriptor> socket;
  ~Database() {
    if (socket)
      socket->release(); // libpq's own
    if (conn != nullptr)
      PQfinish(conn);
  }
};

// One empty query, awaited without blocking; false when the database did not answer it.
asio::awaitable<bool> ping_database(Database& db) {
  if (db.conn == nullptr) {
    db.conn = PQconnectdb(conninfo);
    if (PQstatus(db.conn) != CONNECTION_OK || PQsetnonblocking(db.conn, 1) != 0)
      co_return false;
    db.socket = std::make_unique<asio::posix::stream_descriptor>(co_await asio::this_coro::executor, PQsocket(db.conn));
  }
  if (PQsendQuery(db.conn, "") != 1)
    co_return false;
  while (PQflush(db.conn) == 1) {
    auto [ec] = co_await db.socket->async_wait(asio::posix::stream_descriptor::wait_write, tuple_awaitable);
    if (ec)
      co_return false;
  }
  bool answered = false;
  while (true) {
    while (PQisBusy(db.conn) == 0) {
      PGresult* result = PQgetResult(db.conn);
      if (result == nullptr)
        co_return answered;
      answered = PQresultStatus(result) == PGRES_EMPTY_QUERY;
      PQclear(result);
    }
    auto [ec] = co_await db.socket->async_wait(asio::posix::stream_descriptor::wait_read, tuple_awaitable);
    if (ec || PQconsumeInput(db.conn) != 1)
      co_return false;
  }
}

// Sends an answer with its Date; whether the connection goes on.
template <class Body> asio::awaitable<bool> send(tcp::socket& socket, http::response<Body>& response, bool keep_alive) {
  response.set(http::field::date, http_date());
  response.keep_alive(keep_alive);
  auto [write_error, w] = co_await http::async_write(socket, response, tuple_awaitable);
  co_return !write_error && keep_alive;
}

// The upstream's answer with its status, type and body, or 502 when the upstream failed.
asio::awaitable<http::response<http::string_body>> proxied(std::unique_ptr<tcp::socket>& upstream,
                                                           boost::beast::flat_buffer& upstream_buffer,
                                                           const http::request<http::empty_body>& request) {
  http::response<http::string_body> answer;
  if (!co_await forward(upstream, upstream_buffer, request, answer)) {
    upstream.reset();
    upstream_buffer.clear();
    answer = http::response<http::string_body>{http::status::bad_gateway, request.version()};
  }
  http::response<http::string_body> response{answer.result(), request.version()};
  if (auto type = answer.find(http::field::content_type); type != answer.end())
    response.set(http::field::content_type, type->value());
  response.body() = std::move(answer.body());
  response.prepare_payload();
  co_return response;
}

// The route's answer: the database's state and the round trip's time.
asio::awaitable<http::response<http::string_body>> status(Database& db, unsigned version) {
  const auto started = std::chrono::steady_clock::now();
  const bool up = co_await ping_database(db);
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
  http::response<http::string_body> response{up ? http::status::ok : http::status::service_unavailable, version};
  response.set(http::field::content_type, "application/json");
  response.set(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
  response.body() = R"({"version":"1","context":{"errors":[],"warnings":[],"notifications":[]},"data":{"status":")" +
                    std::string(up ? "OK" : "Unavailable") + R"(","latency_as_nanos":)" + std::to_string(nanos) + "}}";
  response.prepare_payload();
  co_return response;
}

asio::awaitable<void> serve(tcp::socket socket) {
  boost::beast::flat_buffer buffer;
  Database db;
  std::unique_ptr<tcp::socket> upstream;
  boost::beast::flat_buffer upstream_buffer;
  for (bool going = true; going;) {
    http::request<http::empty_body> request;
    auto [read_error, n] = co_await http::async_read(socket, buffer, request, tuple_awaitable);
    if (read_error)
      co_return;
    if (upstream_port != 0 && request.target().starts_with(proxy_prefix)) {
      auto response = co_await proxied(upstream, upstream_buffer, request);
      going = co_await send(socket, response, request.keep_alive());
    } else if (conninfo != nullptr && request.target() == "/api/v1/status") {
      auto response = co_await status(db, request.version());
      going = co_await send(socket, response, request.keep_alive());
    } else {
      http::response<http::empty_body> response{http::status::ok, request.version()};
      response.content_length(0);
      going = co_await send(socket, response, request.keep_alive());
    }
  }
}

} // namespace

int main(int argc, char** argv) {
  const auto port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 8089);
  if (argc > 2 && std::string_view(argv[2]) != "-")
    conninfo = argv[2];
  if (argc > 3)
    upstream_port = static_cast<unsigned short>(std::atoi(argv[3]));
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
