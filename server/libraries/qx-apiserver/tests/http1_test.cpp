// HTTP/1.1 serving: keep-alive, pipelining, limits, slow clients, cancellation and failing handlers.

#include <atomic>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace http1_test {

using namespace qx::apiserver;
using namespace qx::apiserver::test;

// Sets the flag when the coroutine frame that owns it unwinds.
struct SetOnExit {
  // Not owned: the flag must outlive the coroutine frame that holds this guard.
  std::atomic<bool>* flag;
  ~SetOnExit() { *flag = true; }
};

// The body_too_large mark has to be tested first, because the server still calls the handler for
// an oversized body and leaves the refusal to it. Otherwise the answer gives the body's size and
// the path, so "abc" posted to /n0 comes back as "3 /n0".
asio::awaitable<Response> body_report(Request request) {
  if (request.body_too_large)
    co_return Response::text(413, "too large");
  co_return Response::text(200, std::to_string(request.body.size()) + " " + std::string(request.path()));
}

TEST(Http1, KeepAliveServesSeveralRequestsOnOneConnection) {
  RunningServer server(body_report);
  Http1Client client(server.port());
  for (int i = 0; i < 3; ++i) {
    auto res = client.request(http::verb::post, "/n" + std::to_string(i), "abc");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "3 /n" + std::to_string(i));
    EXPECT_TRUE(res.keep_alive);
    EXPECT_FALSE(res.headers["date"].empty());
  }
}

TEST(Http1, OversizedHeadGets431AndTheConnectionCloses) {
  ServerLimits limits;
  // The single header value of 8000 bytes passes this limit on its own, whatever else the client
  // adds to the head.
  limits.max_header_bytes = 4096;
  RunningServer server(body_report, std::nullopt, limits);
  Http1Client client(server.port());
  auto res = client.request(http::verb::get, "/", {}, {{"x-big", std::string(8000, 'a')}});
  EXPECT_EQ(res.status, 431);
  EXPECT_TRUE(client.closed_by_server());
}

TEST(Http1, OversizedBodiesAreNotReadAndTheRequestIsMarked) {
  ServerLimits limits;
  // The limit is inclusive: a body of exactly 1000 bytes must reach the handler, and 2000 must
  // not.
  limits.max_body_bytes = 1000;
  RunningServer server(body_report, std::nullopt, limits);
  struct Case {
    std::string name;
    std::string raw;
    unsigned status;
    bool closes;
  };
  // 7d0 is 2000 in hexadecimal, the size of the one chunk. No length is declared, so the excess
  // shows up only while the chunks are read.
  std::string chunked_big = "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" +
                            std::string(2000, 'b') + "\r\n0\r\n\r\n";
  // The "declared too long" case sends no body at all, so its 413 has to come from Content-Length
  // alone; a server that waited for the bytes would not answer.
  const Case cases[] = {
      {"fits", "POST /f HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a'), 200, false},
      {"declared too long", "POST /l HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n", 413, true},
      {"sent whole though too long",
       "POST /w HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'w'), 413, true},
      {"chunked too long", chunked_big, 413, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own connection, since the refused ones end with the server closing
    // theirs.
    Http1Client client(server.port());
    client.send_raw(c.raw);
    auto res = client.read();
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(!res.keep_alive, c.closes);
  }
}

TEST(Http1, ExpectContinueIsAnsweredBeforeTheBody) {
  RunningServer server(body_report);
  Http1Client client(server.port());
  // The five body bytes are held back until the interim answer has been read, which proves that
  // the 100 does not depend on them.
  client.send_raw("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto interim = client.read();
  EXPECT_EQ(interim.status, 100);
  client.send_raw("hello");
  auto res = client.read();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "5 /e");
}

TEST(Http1, SlowAndIdleClientsAreTimedOut) {
  ServerLimits limits;
  limits.header_timeout = 300ms;
  RunningServer server(body_report, std::nullopt, limits);
  {
    Http1Client slow(server.port());
    // The blank line that ends a head is left out, so the server is still waiting for header lines
    // when the timeout strikes.
    slow.send_raw("GET / HTTP/1.1\r\nHost: x\r\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(slow.closed_by_server(3000ms));
    // Two seconds leaves slack above the 300 ms limit, yet fails a close that comes from some much
    // longer timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  {
    // Here a request has been served and the connection waits for the next head; the same limit
    // must end that wait.
    Http1Client idle(server.port());
    EXPECT_EQ(idle.request(http::verb::get, "/").status, 200);
    EXPECT_TRUE(idle.closed_by_server(3000ms));
  }
}

TEST(Http1, ClientThatLeavesCancelsItsRequest) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  Handler slow = [started, unwound](Request) -> asio::awaitable<Response> {
    // The guard must exist before started is set, so that a cancellation the test causes after
    // seeing started is sure to set unwound.
    SetOnExit guard{unwound.get()};
    *started = true;
    // Thirty seconds is far beyond the two seconds polled below, so unwound cannot become true by
    // the handler simply finishing.
    asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
    co_await timer.async_wait(asio::use_awaitable);
    co_return Response::empty(200);
  };
  RunningServer server(slow);
  {
    // Leaving this block destroys the client while the handler still waits on its timer.
    Http1Client client(server.port());
    client.send_raw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int i = 0; i < 200 && !*started; ++i)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(*started);
  }
  for (int i = 0; i < 400 && !*unwound; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(*unwound);
}

TEST(Http1, ARequestSentWhileTheHandlerRunsIsAnsweredAfterIt) {
  auto started = std::make_shared<std::atomic<int>>(0);
  Handler slow = [started](Request request) -> asio::awaitable<Response> {
    ++*started;
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return Response::text(200, std::string(request.path()));
  };
  RunningServer server(slow);
  Http1Client client(server.port());
  client.send_raw("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 200 && *started == 0; ++i)
    std::this_thread::sleep_for(5ms);
  // Sending the second request before this holds would not test an arrival during a running
  // handler.
  ASSERT_EQ(*started, 1);
  // The next request arrives while the first one is still being answered: it must neither cancel
  // the first nor be lost.
  client.send_raw("GET /second HTTP/1.1\r\nHost: x\r\n\r\n");
  // HTTP/1.1 answers carry no request id, so the order of reading is what ties each body to its
  // request.
  auto first = client.read();
  auto second = client.read();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "/first");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "/second");
  EXPECT_EQ(*started, 2);
}

TEST(Http1, AFailingHandlerAnswers500AndTheServerGoesOn) {
  Handler failing = [](Request request) -> asio::awaitable<Response> {
    if (request.path() == "/throw")
      throw std::runtime_error("boom");
    co_return Response::empty(204);
  };
  RunningServer server(failing);
  // The capture has to be in place before the failing request, or its log line would be missed.
  CapturedLog log({"qx_apiserver::apiserver::server"});
  Http1Client client(server.port());
  EXPECT_EQ(client.request(http::verb::get, "/throw").status, 500);
  EXPECT_EQ(client.request(http::verb::get, "/ok").status, 204);
  EXPECT_NE(log.text().find("error Request handler failed: boom"), std::string::npos) << log.text();
}

} // namespace http1_test
