// HTTP/1.1 serving: keep-alive, pipelining, limits, slow clients, cancellation and failing handlers.

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace http1_test {

using namespace qx::http;
using namespace qx::http::test;

// Sets the flag when the coroutine frame that owns it unwinds.
struct SetOnExit {
  // Not owned: the flag must outlive the coroutine frame, which may be destroyed as late as the
  // server itself.
  std::atomic<bool>* flag;
  ~SetOnExit() { *flag = true; }
};

// Reads bodies of up to 1000 bytes.
asio::awaitable<Response> body_report(Request& request) {
  // A body over the limit comes back as an error with too_long set and becomes 413; another read
  // failure becomes 400. Exactly 1000 bytes still fit.
  auto body = co_await request.body.read_all(1000);
  if (!body)
    co_return Response::text(body.error().too_long ? 413 : 400, "refused");
  // The answer names both size and path, so a test can tell which request it belongs to: "abc"
  // posted to /n0 gives "3 /n0".
  co_return Response::text(200, std::to_string(body->size()) + " " + std::string(request.path()));
}

TEST(Http1, KeepAliveServesSeveralRequestsOnOneConnection) {
  RunningServer server(body_report);
  Http1Client client(server.port());
  for (int i = 0; i < 3; ++i) {
    auto res = client.request(http::verb::post, "/n" + std::to_string(i), "abc");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "3 /n" + std::to_string(i));
    EXPECT_TRUE(res.keep_alive);
    // The client stores header names in lower case, and a missing one reads as an empty string, so
    // this checks presence as well as content.
    EXPECT_FALSE(res.headers["date"].empty());
  }
}

TEST(Http1, OversizedHeadGets431AndTheConnectionCloses) {
  ServerLimits limits;
  // The 8000-byte field sent below is over this limit by itself, whatever the other fields add.
  limits.max_header_bytes = 4096;
  RunningServer server(body_report, std::nullopt, limits);
  Http1Client client(server.port());
  auto res = client.request(http::verb::get, "/", {}, {{"x-big", std::string(8000, 'a')}});
  EXPECT_EQ(res.status, 431);
  EXPECT_TRUE(client.closed_by_server());
}

TEST(Http1, BodiesOverTheReadersLimitAreNotReadAndEndTheConnection) {
  RunningServer server(body_report);
  struct Case {
    std::string name;
    std::string raw;
    unsigned status;
    bool closes;
  };
  // The chunk size is hexadecimal: 7d0 is 2000, twice what the handler reads. No length is
  // declared up front, so the excess can only show while the chunks are being read.
  std::string chunked_big = "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" +
                            std::string(2000, 'b') + "\r\n0\r\n\r\n";
  // "declared too long" sends no body byte at all, so its 413 has to come from the declared length
  // alone; a server that waited for the body would leave the client hanging. "fits" sits exactly
  // on the limit of 1000 and must keep the connection.
  const Case cases[] = {
      {"fits", "POST /f HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a'), 200, false},
      {"declared too long", "POST /l HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n", 413, true},
      {"sent whole though too long",
       "POST /w HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'w'), 413, true},
      {"chunked too long", chunked_big, 413, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Http1Client client(server.port());
    client.send_raw(c.raw);
    auto res = client.read();
    EXPECT_EQ(res.status, c.status);
    // Unread body bytes would otherwise be taken for the next request's head, so a refused body
    // has to end the connection.
    EXPECT_EQ(!res.keep_alive, c.closes);
  }
}

TEST(Http1, ExpectContinueIsAnsweredBeforeTheBody) {
  RunningServer server(body_report);
  Http1Client client(server.port());
  // Only the head is sent. The handler's read of the body is what has to bring out the interim
  // answer, and the client holds back "hello" until it has seen the 100.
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
    // The blank line that ends the head is missing, so the server keeps waiting for more until the
    // 300 ms limit passes.
    slow.send_raw("GET / HTTP/1.1\r\nHost: x\r\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(slow.closed_by_server(3000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  {
    // The limit also covers the wait between requests: this connection has had its answer and then
    // sends nothing more.
    Http1Client idle(server.port());
    EXPECT_EQ(idle.request(http::verb::get, "/").status, 200);
    EXPECT_TRUE(idle.closed_by_server(3000ms));
  }
}

TEST(Http1, ClientThatLeavesCancelsItsRequest) {
  // With a body, the handler reads it first.
  for (std::string raw :
       {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"}) {
    SCOPED_TRACE(raw);
    // Declared before the server, so that both flags are still there when the server is destroyed
    // along with handler frames that may remain.
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto unwound = std::make_shared<std::atomic<bool>>(false);
    Handler slow = [started, unwound](Request& request) -> asio::awaitable<Response> {
      SetOnExit guard{unwound.get()};
      // The body is read before the flag is set, so a client that sees the flag knows the handler
      // has moved on to its timer. For the GET the body is empty and the read has nothing to wait
      // for.
      co_await request.body.read_all(100);
      *started = true;
      // Far longer than the roughly two seconds the test waits below, so the frame can unwind in
      // time only by being cancelled, not by finishing.
      asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
      co_await timer.async_wait(asio::use_awaitable);
      co_return Response::empty(200);
    };
    RunningServer server(slow);
    {
      Http1Client client(server.port());
      client.send_raw(raw);
      for (int i = 0; i < 200 && !*started; ++i)
        std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(*started);
      // A reset, not an orderly close: a client that merely ends its sending side is still owed
      // its answer, as a later test checks, and would not cancel the handler.
      client.abort();
    }
    // Polls up to 400 times at 5 ms, about two seconds. The check has to come before the server
    // leaves scope, because tearing it down would destroy the waiting frame and set the flag as
    // well.
    for (int i = 0; i < 400 && !*unwound; ++i)
      std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(*unwound);
  }
}

TEST(Http1, ARequestSentWhileTheHandlerRunsIsAnsweredAfterIt) {
  auto started = std::make_shared<std::atomic<int>>(0);
  Handler slow = [started](Request& request) -> asio::awaitable<Response> {
    ++*started;
    // Holds the first answer back long enough for the second request to arrive while the handler
    // is still running.
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return Response::text(200, std::string(request.path()));
  };
  RunningServer server(slow);
  Http1Client client(server.port());
  client.send_raw("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 200 && *started == 0; ++i)
    std::this_thread::sleep_for(5ms);
  // Exactly one start shows that the first handler is running and that nothing else has reached
  // the server yet.
  ASSERT_EQ(*started, 1);
  // The next request arrives while the first one is still being answered: it must neither cancel
  // the first nor be lost.
  client.send_raw("GET /second HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = client.read();
  auto second = client.read();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "/first");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "/second");
  // Two starts for two requests: neither was run twice or dropped.
  EXPECT_EQ(*started, 2);
}

// After an answer, a connection waits for the next head without trying the socket first: whatever
// comes later, in whatever pieces, must still wake it, and an end of the input must end it at once.
TEST(Http1, TheNextHeadIsReadHoweverItsBytesArrive) {
  const std::string big_field(20000, 'v'); // more than a read of the connection's buffer takes
  struct Case {
    std::string name;
    std::vector<std::string> pieces; // sent one after the other, a pause between two
    std::vector<std::string> paths;  // the answers expected, in order
  };
  const std::vector<Case> cases = {
      {"whole", {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n"}, {"/a"}},
      {"split in the request line", {"GET /", "a HTTP/1.1\r\nHost: x\r\n\r\n"}, {"/a"}},
      {"split before the blank line", {"GET /a HTTP/1.1\r\nHost: x\r\n", "\r\n"}, {"/a"}},
      {"two heads in one piece",
       {"GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"},
       {"/a", "/b"}},
      {"a head and the start of the next",
       {"GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HT", "TP/1.1\r\nHost: x\r\n\r\n"},
       {"/a", "/b"}},
      {"a long head", {"GET /a HTTP/1.1\r\nHost: x\r\nX-Big: " + big_field + "\r\n\r\n"}, {"/a"}},
      {"a long head in pieces", {"GET /a HTTP/1.1\r\nHost: x\r\nX-Big: " + big_field, "\r\n\r\n"}, {"/a"}},
  };
  ServerLimits limits;
  limits.header_timeout = 20s; // a lost wake-up shows as a missing answer, not as a time-out
  RunningServer server(body_report, std::nullopt, limits);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Http1Client client(server.port());
    // One request answered first: the next head is then the one that waits.
    EXPECT_EQ(client.request(http::verb::get, "/first").body, "0 /first");
    // The pause before each piece gives the server time to use up what it has and go back to
    // waiting, so the piece has to wake it.
    for (const std::string& piece : c.pieces) {
      std::this_thread::sleep_for(30ms);
      client.send_raw(piece);
    }
    // When one piece held two heads, both answers may arrive in a single read; the client keeps
    // the surplus in its buffer and parses it on the next turn.
    for (const std::string& path : c.paths) {
      auto res = client.read_within(3s);
      ASSERT_TRUE(res) << "no answer for " << path;
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, "0 " + path);
    }
    // The client closes its side while the connection waits for a head: it ends now.
    client.socket().shutdown(tcp::socket::shutdown_send);
    const auto closing = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.closed_by_server(5000ms));
    // Well under the 20 s header limit, so the close must come from the end of the input and not
    // from a time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 2s);
  }
}

TEST(Http1, AFailingHandlerAnswers500AndTheServerGoesOn) {
  // The handler throws for one path and answers the other, so a single connection can show both
  // the failure and the recovery.
  Handler failing = [](Request& request) -> asio::awaitable<Response> {
    if (request.path() == "/throw")
      throw std::runtime_error("boom");
    co_return Response::empty(204);
  };
  RunningServer server(failing);
  CapturedLog log({"qx_apiserver::apiserver::server"});
  Http1Client client(server.port());
  EXPECT_EQ(client.request(http::verb::get, "/throw").status, 500);
  // Sent on the same connection as the failed request, so the 500 must not have closed it.
  EXPECT_EQ(client.request(http::verb::get, "/ok").status, 204);
  EXPECT_NE(log.text().find("error Request handler failed: boom"), std::string::npos) << log.text();
}

// Records the paths it answers.
struct SeenPaths {
  // Guards the paths: handlers add to them on the server's threads while the test thread looks
  // them up.
  std::mutex mutex;
  std::vector<std::string> paths;
  bool saw(std::string_view path) {
    std::lock_guard lock(mutex);
    return std::ranges::find(paths, path) != paths.end();
  }
};

TEST(Http1, TransferCodingsOtherThanOneFinalChunkedAre400AndEndTheConnection) {
  auto seen = std::make_shared<SeenPaths>();
  Handler record = [seen](Request& request) -> asio::awaitable<Response> {
    {
      // The lock ends with this block, before the co_await below. A coroutine may resume on
      // another thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(seen->mutex);
      seen->paths.emplace_back(request.path());
    }
    co_return co_await body_report(request);
  };
  RunningServer server(record);
  // A complete request placed right behind a refused one. If the server took the refused body for
  // empty and read on, this would reach the handler and its path would be recorded.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string raw;
    unsigned status;
    std::string body;
  };
  // Chunked is accepted only alone and only in HTTP/1.1. Other codings leave the end of the body
  // unclear or the content still encoded. The last two cases are the accepted ones: the coding's
  // name is matched without regard to case, and "abc" in a chunk of 3 gives "3 /c".
  const Case cases[] = {
      {"gzip alone", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, 400, ""},
      {"chunked not last", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled, 400,
       ""},
      {"a coding before chunked", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       400, ""},
      {"chunked in HTTP/1.0", "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400, ""},
      {"chunked", "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200,
       "3 /c"},
      {"chunked in capitals", "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
       200, "1 /c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Http1Client client(server.port());
    client.send_raw(c.raw);
    auto res = client.read_within(3s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // The 400 answers have an empty body, unlike the handler's own "refused", so they can be told
    // apart from a failed body read.
    EXPECT_EQ(res->body, c.body);
    if (c.status == 400) {
      EXPECT_FALSE(res->keep_alive);
      EXPECT_TRUE(client.closed_by_server());
    }
  }
  // Looked up after the whole table has run. Not even "/a" may appear: the refusal has to come
  // before the handler is called, not from inside it.
  EXPECT_FALSE(seen->saw("/smuggled"));
  EXPECT_FALSE(seen->saw("/a"));
}

TEST(Http1, RequestsWithoutHostOrWithTwoAre400) {
  RunningServer server(body_report);
  struct Case {
    std::string name;
    std::string raw;
    unsigned status;
  };
  // Field names ignore case, so "Host" and "host" count as two even with equal values, and that is
  // refused in HTTP/1.0 too. A missing Host is refused only in HTTP/1.1, since HTTP/1.0 does not
  // require the field.
  const Case cases[] = {
      {"HTTP/1.1 without Host", "GET /h HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /h HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two Host fields in HTTP/1.0", "GET /h HTTP/1.0\r\nHost: a\r\nhost: a\r\n\r\n", 400},
      {"HTTP/1.0 without Host", "GET /h HTTP/1.0\r\n\r\n", 200},
      {"one Host", "GET /h HTTP/1.1\r\nHost: a\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Http1Client client(server.port());
    client.send_raw(c.raw);
    auto res = client.read_within(3s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 400) {
      EXPECT_TRUE(client.closed_by_server());
    }
  }
}

TEST(Http1, AClientThatStopsSendingAfterItsRequestStillGetsTheAnswer) {
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  Handler working = [unwound](Request&) -> asio::awaitable<Response> {
    SetOnExit guard{unwound.get()};
    // Keeps the handler busy well after the client has ended its side, so the server sees the end
    // of the input while the answer is still pending.
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return Response::text(200, "done");
  };
  RunningServer server(working);
  Http1Client client(server.port());
  client.send_raw("GET /work HTTP/1.1\r\nHost: x\r\n\r\n");
  // Closes only the sending direction; the client can still receive. The server must not take this
  // for a client that has left.
  client.socket().shutdown(tcp::socket::shutdown_send);
  auto res = client.read_within(3s);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "done");
  // No further request can arrive on this connection, so the server closes it once the answer is
  // out.
  EXPECT_TRUE(client.closed_by_server());
}

// A body that yields its pieces one read at a time, then ends, or fails when `fails`.
class PiecesStream : public qx::objects::ByteStream {
public:
  PiecesStream(std::vector<std::string> pieces, std::optional<std::uint64_t> length, bool fails)
      : pieces_(std::move(pieces)), length_(length), fails_(fails) {}
  // Hands out one whole piece per call, so a piece must not be empty, since 0 means the end, and
  // must not be longer than the buffer. With "abc" and "def" the calls give 3, 3 and then 0, or
  // the error in place of the 0.
  asio::awaitable<std::expected<std::size_t, qx::objects::StreamError>> read_some(std::span<char> buffer) override {
    if (next_ == pieces_.size()) {
      if (fails_)
        co_return std::unexpected(qx::objects::StreamError{"storage went away"});
      co_return 0;
    }
    const std::string& piece = pieces_[next_++];
    std::copy(piece.begin(), piece.end(), buffer.begin());
    co_return piece.size();
  }
  // Reports the number it was given without comparing it with the pieces, which lets a test
  // announce 10 bytes and deliver 6.
  std::optional<std::uint64_t> announced_length() const override { return length_; }

private:
  std::vector<std::string> pieces_;
  std::optional<std::uint64_t> length_;
  bool fails_;
  std::size_t next_ = 0;
};

Handler streaming(std::optional<std::uint64_t> length, bool fails) {
  return [length, fails](Request&) -> asio::awaitable<Response> {
    Response answer = Response::empty(200);
    // A stream is used up by reading, so each request gets a new one; a shared one would give the
    // second request on a connection an empty body.
    answer.body_stream = std::make_shared<PiecesStream>(std::vector<std::string>{"abc", "def"}, length, fails);
    co_return answer;
  };
}

// Everything the server sent until it closed the connection.
std::string until_closed(Http1Client& client) {
  std::string all;
  char scratch[4096];
  // Reads with no time limit, so it suits only exchanges that the server ends, by request or after
  // a failure. A reset ends the loop just as an orderly close does.
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = client.socket().read_some(asio::buffer(scratch), ec);
    all.append(scratch, n);
    if (ec)
      return all;
  }
}

TEST(Http1, StreamedBodiesGoOutByLengthInChunksOrUntilTheEnd) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> length;
    bool fails;
    const char* request;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    std::string ending; // what the answer ends with, just before the connection closes
  };
  // The length decides the framing: a known one is announced, an unknown one goes out in chunks,
  // and HTTP/1.0, which has no chunks, gets the bytes until the connection closes. The last two
  // cases do not ask for a close: there the server has to close by itself, because a missing last
  // chunk or 6 bytes out of 10 is how the client learns that the body is incomplete.
  const std::vector<Case> cases = {
      {"announced length",
       6,
       false,
       "GET /s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"Content-Length: 6\r\n"},
       {"chunked"},
       "\r\n\r\nabcdef"},
      {"unknown length in chunks",
       std::nullopt,
       false,
       "GET /s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"Transfer-Encoding: chunked\r\n"},
       {"Content-Length"},
       "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n"},
      {"unknown length to HTTP/1.0",
       std::nullopt,
       false,
       "GET /s HTTP/1.0\r\n\r\n",
       {"HTTP/1.0 200"},
       {"Content-Length", "chunked"},
       "\r\n\r\nabcdef"},
      {"head",
       6,
       false,
       "HEAD /s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"Content-Length: 6\r\n"},
       {"abc"},
       "\r\n\r\n"},
      {"failure ends without the last chunk",
       std::nullopt,
       true,
       "GET /s HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Transfer-Encoding: chunked\r\n"},
       {"0\r\n\r\n"},
       "3\r\nabc\r\n3\r\ndef\r\n"},
      {"shorter than announced ends the connection",
       10,
       false,
       "GET /s HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Content-Length: 10\r\n"},
       {},
       "\r\n\r\nabcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningServer server(streaming(c.length, c.fails));
    Http1Client client(server.port());
    client.send_raw(c.request);
    const std::string all = until_closed(client);
    for (const auto& text : c.present)
      EXPECT_NE(all.find(text), std::string::npos) << all;
    for (const auto& text : c.absent)
      EXPECT_EQ(all.find(text), std::string::npos) << all;
    // Compares the very end of the bytes, so anything sent after the body, such as a second answer
    // or a late last chunk, would fail here.
    EXPECT_TRUE(all.ends_with(c.ending)) << all;
  }

  // Complete streamed answers keep the connection.
  for (std::optional<std::uint64_t> length : {std::optional<std::uint64_t>(6), std::optional<std::uint64_t>()}) {
    RunningServer server(streaming(length, false));
    Http1Client client(server.port());
    // The second round succeeds only if the first body was framed exactly, since leftover bytes
    // would spoil the next answer.
    for (int i = 0; i < 2; ++i) {
      auto res = client.request(http::verb::get, "/s");
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, "abcdef");
      EXPECT_TRUE(res.keep_alive);
    }
  }
}

// The status line carries the server's own reason phrase for its status, whether or not it is the one
// the HTTP library knows for it, for answers held whole and answers streamed.
TEST(Http1, StatusLinesCarryTheServersReasonPhrases) {
  RunningServer server([](Request& request) -> asio::awaitable<Response> {
    // The path is the wanted status: "/404" without its slash is 404.
    const auto status = static_cast<std::uint16_t>(std::stoi(std::string(request.path().substr(1))));
    Response answer = Response::text(status, "x");
    // The stream yields the same "x" as the whole body, so both forms share one set of
    // expectations.
    if (request.query() == "streamed")
      answer.body_stream = qx::objects::memory_stream("x");
    co_return answer;
  });
  struct Case {
    std::uint16_t status;
    std::string reason;
  };
  // The phrase for 203 is written without the hyphen of the registered "Non-Authoritative
  // Information", so it shows whose table was used.
  const Case cases[] = {{200, "OK"},           {203, "Non Authoritative Information"}, {404, "Not Found"},
                        {418, "I'm a teapot"}, {422, "Unprocessable Entity"},          {500, "Internal Server Error"}};
  // One connection carries all twelve requests, six statuses in two forms, so error statuses must
  // leave it open as well.
  Http1Client client(server.port());
  for (const auto& c : cases)
    for (const std::string query : {"", "?streamed"}) {
      SCOPED_TRACE(std::to_string(c.status) + query);
      auto res = client.request(http::verb::get, "/" + std::to_string(c.status) + query);
      EXPECT_EQ(res.status, c.status);
      EXPECT_EQ(res.reason, c.reason);
      EXPECT_EQ(res.body, "x");
    }
}

// The bytes of one answer on a fresh connection: its head with the Date value blanked, and its body
// (as long as its Content-Length says, when it has one).
std::string raw_answer(unsigned short port, std::string_view request) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(request));
  std::string got;
  std::array<char, 4096> piece;
  while (true) {
    const auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The search is case-sensitive and matches the server's own spelling; a match past the end
      // of the head belongs to the body and is ignored. The number starts 16 characters on, after
      // "Content-Length: ". A HEAD answer announces a length but carries no body, so it counts as
      // 0.
      const auto at = got.find("Content-Length: ");
      const std::size_t length =
          at == std::string::npos || at > end || request.starts_with("HEAD") ? 0 : std::stoul(got.substr(at + 16));
      // The 4 is the blank line's "\r\n\r\n". With a length of 4, reading stops once 8 bytes from
      // that point on are there; without this the loop would wait on a connection the server keeps
      // open.
      if (got.size() >= end + 4 + length)
        break;
    }
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(piece), ec);
    if (ec)
      break;
    got.append(piece.data(), n);
  }
  // The value begins 8 characters after the match, past "\r\nDate: ", and the search for its end
  // starts at date + 2 to skip the match's own line break. A handler's lower-case "date" is not
  // blanked, so it would show up in the comparison.
  if (const auto date = got.find("\r\nDate: "); date != std::string::npos)
    got.replace(date + 8, got.find("\r\n", date + 2) - date - 8, "D");
  return got;
}

// An answer held whole goes out as the HTTP library writes a message: the fields of one name together
// at the place of the first, values without outer blanks, the handler's own length and date replaced
// by the server's, after the other fields, and the connection's close or keep-alive last.
TEST(Http1, AnswersHeldWholeKeepTheirFieldsInTheLibrarysForm) {
  RunningServer server([](Request& request) -> asio::awaitable<Response> {
    // Status 204 allows no body, so "/none" checks an answer that must carry no Content-Length
    // either.
    Response answer = Response::empty(request.path() == "/none" ? 204 : 200);
    // The two spellings of vary stand apart, with b between them, to show that they are brought
    // together at the first one's place while each keeps its own spelling.
    answer.headers.add("a", "1");
    answer.headers.add("vary", "x");
    answer.headers.add("b", "2");
    answer.headers.add("Vary", "y");
    answer.headers.add("date", "Thu, 01 Jan 1970 00:00:00 GMT");
    answer.headers.add("content-length", "99");
    answer.headers.add("x-pad", " \tpadded\t ");
    if (answer.status == 200)
      answer.body = "body";
    co_return answer;
  });
  const std::string fields = "a: 1\r\nvary: x\r\nVary: y\r\nb: 2\r\nx-pad: padded\r\nDate: D\r\n";
  struct Case {
    std::string request;
    std::string answer;
  };
  // The Connection field is expected only where the outcome differs from the version's default:
  // close in HTTP/1.1, keep-alive in HTTP/1.0. The HEAD answer still announces the 4 bytes that a
  // GET would get.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 4\r\nConnection: close\r\n\r\nbody"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 4\r\n\r\nbody"},
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n" + fields + "Content-Length: 4\r\n\r\nbody"},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + fields + "Content-Length: 4\r\nConnection: keep-alive\r\n\r\nbody"},
      {"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 4\r\n\r\n"},
      {"GET /none HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 204 No Content\r\n" + fields + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // The whole text is compared, so an extra, missing or reordered field fails, not just a wrong
    // value.
    EXPECT_EQ(raw_answer(server.port(), c.request), c.answer);
  }
}

} // namespace http1_test
