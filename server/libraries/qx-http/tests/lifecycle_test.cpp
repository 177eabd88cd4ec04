// Creation, listeners and shutdown of HTTP servers.

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "h2_client.hpp"
#include "server/connection.hpp"

namespace lifecycle_test {

using namespace qx::http;
using namespace qx::http::test;

// Answers every path with "done", but /slow only after 400ms. That is long enough for a test to
// ask for a stop while the request is open.
asio::awaitable<Response> slow_then_ok(Request& request) {
  if (request.path() == "/slow") {
    asio::steady_timer timer(co_await asio::this_coro::executor, 400ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return Response::text(200, "done");
}

TEST(Lifecycle, ShutdownLetsOpenRequestsFinishAndEndsServing) {
  // The capture starts before the server does, because the "listening" events checked at the end
  // are written during start-up.
  CapturedLog log({"qx_apiserver::apiserver::server::plain", "qx_apiserver::apiserver::server"});
  RunningServer server(slow_then_ok, std::nullopt, {}, 2);
  ASSERT_NE(server.port(0), server.port(1));
  Http1Client h1(server.port(0));
  h1.send_raw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  H2Client h2(server.port(1));
  auto stream = h2.submit("GET", "/slow");
  Http1Client idle(server.port(0));
  // A completed request first proves that this connection was accepted and served. It then stays
  // open with nothing pending, so the stop has to close it.
  EXPECT_EQ(idle.request(http::verb::get, "/").status, 200);
  // After 100ms both slow requests should be in their handlers, with about 300ms of their 400ms
  // still to go when the stop is asked for.
  std::this_thread::sleep_for(100ms);

  // The stop runs on another thread so that this one can read the answers that arrive while the
  // server is shutting down.
  auto stopping = std::async(std::launch::async, [&] { return server.stop(); });
  auto res = h1.read();
  EXPECT_EQ(res.status, 200);
  // The open request still gets its full answer, but the answer also tells the client that the
  // connection will not be used again.
  EXPECT_FALSE(res.keep_alive);
  auto r2 = h2.wait(stream);
  EXPECT_EQ(r2.body, "done");
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(stopping.get().has_value());
  // Nothing is accepted any more.
  tcp::socket late(server.io());
  boost::system::error_code ec;
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port(0)), ec);
  EXPECT_TRUE(ec);

  std::string text = log.text();
  for (auto port : {server.port(0), server.port(1)}) {
    EXPECT_NE(text.find(fmt::format("info Server listening on TcpListener {{ addr: 127.0.0.1:{}, socket: ", port)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(fmt::format("debug Stopping server listening on TcpListener {{ addr: 127.0.0.1:{}, ", port)),
              std::string::npos)
        << text;
  }
  // Each listener's supervising task saw the signal; the open requests above still ended.
  std::size_t watched = 0;
  // Counts the occurrences by searching on from one character past each hit. Two are expected, one
  // for each listener.
  for (auto at = text.find("debug Shutdown signal received, aborting handle"); at != std::string::npos;
       at = text.find("debug Shutdown signal received, aborting handle", at + 1))
    ++watched;
  EXPECT_EQ(watched, 2u) << text;
  EXPECT_EQ(text.find("error"), std::string::npos) << text;
}

// A connection accepted just before its listener closed may start after the stop was asked; it must
// not go on serving with keep-alive.
TEST(Lifecycle, AConnectionThatStartsAfterTheStopIsAskedToStopToo) {
  asio::io_context io;
  detail::ConnectionRegistry registry;
  auto open = std::make_shared<detail::ConnectionControl>();
  registry.add(io.get_executor(), open);
  registry.stop_all();
  // Lets whatever stop_all queued on the executor run before the flag is read.
  io.run();
  EXPECT_TRUE(open->stopping);
  auto late = std::make_shared<detail::ConnectionControl>();
  registry.add(io.get_executor(), late);
  // The context is not run again after this add, so the registry must mark a late connection
  // within add itself.
  EXPECT_TRUE(late->stopping);
  EXPECT_EQ(registry.size(), 2u);
}

TEST(Lifecycle, AnAddressInUseFailsCreationWithBind) {
  RunningServer first(slow_then_ok);
  asio::io_context io;
  // The first address can be bound and only the second is taken. One bad address must fail the
  // whole creation, and the message must name that address.
  std::vector<SocketAddress> list{SocketAddress(asio::ip::make_address("127.0.0.1"), 0),
                                  SocketAddress(asio::ip::make_address("127.0.0.1"), first.port())};
  auto created = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::optional<std::expected<HttpServer, HttpServerError>>> {
        co_return co_await http_server_new(AddressList::try_from(list).value(), std::nullopt, slow_then_ok);
      }(),
      asio::use_future);
  io.run();
  // The future yields an optional around the expected. The star removes only the optional, so
  // `result` still holds either the server or the error.
  auto result = *created.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), HttpServerError::Kind::Bind);
  EXPECT_EQ(result.error().message(),
            fmt::format("Failed to bind to address [127.0.0.1:{}]: Address already in use", first.port()));
  EXPECT_NE(result.error().debug().find("Bind(\n    127.0.0.1:"), std::string::npos) << result.error().debug();
  qx::QxError as_qx = result.error();
  EXPECT_EQ(as_qx.code(), "HttpServerError::0001");
}

TEST(Lifecycle, AListenerOnPortZeroShowsThePortChosen) {
  asio::io_context io;
  std::vector<SocketAddress> list{SocketAddress(asio::ip::make_address("127.0.0.1"), 0)};
  auto created = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::optional<std::expected<HttpServer, HttpServerError>>> {
        co_return co_await http_server_new(AddressList::try_from(list).value(), std::nullopt, slow_then_ok);
      }(),
      asio::use_future);
  io.run();
  auto server = std::move(*created.get());
  ASSERT_TRUE(server);
  // Port 0 asks the system for a free port, so the addresses must be read from the bound socket
  // and not from the list given.
  auto port = server->local_addresses().value().at(0).port();
  EXPECT_NE(port, 0);
}

} // namespace lifecycle_test

namespace lifecycle_test {

using namespace qx::http;
using namespace qx::http::test;

// Fails after a while, which makes the runner stop the other servers.
class FailingLater final : public qx::common::Server {
public:
  std::string_view type_name() const override { return "qx_test::FailingLater"; }
  // Does not look at the shutdown signal and ends by itself with an error. The 300ms leave time
  // for the test's request to be answered by the other server first.
  asio::awaitable<qx::common::ServerOutcome> run(qx::common::ShutdownReceiver) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return qx::fail(qx::InlineError::at(qx::ApiError::InternalError, "stop", {"test::stop", "test"}));
  }
};

TEST(Lifecycle, ApiServersRunUnderTheServerRunner) {
  asio::io_context io;
  std::vector<SocketAddress> list{SocketAddress(asio::ip::make_address("127.0.0.1"), 0)};
  auto created = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::optional<std::expected<HttpServer, HttpServerError>>> {
        co_return co_await http_server_new(AddressList::try_from(list).value(), std::nullopt, slow_then_ok);
      }(),
      asio::use_future);
  io.run();
  auto server = std::move(*created.get());
  ASSERT_TRUE(server);
  // The port is read now because the server is moved into the ApiServer on the next line and from
  // there into the runner.
  auto port = server->local_addresses().value().at(0).port();
  auto api = std::make_unique<ApiServer>(std::move(*server));
  EXPECT_EQ(api->type_name(), "qx_apiserver::apiserver::ApiServer");

  // The first run ended for lack of work and left the context stopped; without a restart the next
  // run would return at once.
  io.restart();
  qx::common::ServerRunner servers(5s);
  servers.add_server(std::move(api)).add_server(std::make_unique<FailingLater>());
  auto ran = asio::co_spawn(io, std::move(servers).run(), asio::use_future);
  // The context needs a thread of its own, since the request and ran.get() below both block this
  // one.
  std::thread runner([&] { io.run(); });
  EXPECT_EQ(http1(port, http::verb::get, "/").body, "done");
  // The failing server's error becomes the result of the whole run, even though the API server
  // itself did not fail.
  EXPECT_FALSE(ran.get().has_value());
  // The runner's stop-signal task outlives it.
  io.stop();
  runner.join();
  // A blocking connect does not need the context to be running, so the stopped one can still be
  // used to show that the port is closed.
  tcp::socket late(io);
  boost::system::error_code ec;
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_TRUE(ec);
}

} // namespace lifecycle_test
