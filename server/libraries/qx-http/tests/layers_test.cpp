// The router-wide layers and the success answers, on a real server.

#include <atomic>
#include <future>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include "fixture.hpp"
#include "qx/http/error_status.hpp"
#include "qx/http/layers.hpp"
#include "qx/http/responses.hpp"
#include "qx/http/router.hpp"
#include "qx/http/routes.hpp"
#include "qx/objects/byte_stream.hpp"

namespace layers_test {

using namespace qx::http;
using namespace qx::http::test;

// The handlers write these fields on the server's threads while a test polls them on its own, so
// each field is atomic. Test and handler share one instance through a shared_ptr, which keeps it
// alive for a handler that ends late.
struct Flags {
  std::atomic<bool> unwound{false};
  std::atomic<int> started{0};
  std::atomic<int> unwound_count{0};
};

// Builds the handler that most tests here serve: a few small routes under /api/v1, a web handler
// for the paths outside the API, and the router-wide layers around both. The timeout is the one
// thing the tests vary: 1s where a 408 is wanted, 60s where it must not interfere.
Handler layered(std::shared_ptr<Flags> flags, std::chrono::seconds timeout) {
  Router version;
  version.route(Method::Get, "/ping", ping_handler);
  version.route(Method::Get, "/slow", [flags](Request&) -> asio::awaitable<Response> {
    // The destructor runs however the coroutine ends, also when its frame is destroyed while it is
    // suspended on the timer. That makes a cancelled handler visible to the test, which could not
    // tell it from one still waiting otherwise.
    struct Guard {
      Flags* flags;
      ~Guard() {
        flags->unwound = true;
        ++flags->unwound_count;
      }
    } guard{flags.get()};
    // Counted only after the guard exists, so a request seen as started is certain to be counted
    // as unwound once its coroutine ends.
    ++flags->started;
    // 30s is far longer than any test waits for the guard, so an unwinding seen in time comes from
    // cancellation and not from the timer running out.
    asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
    co_await timer.async_wait(asio::use_awaitable);
    co_return Response::empty(200);
  });
  version.route(Method::Get, "/throw", [](Request&) -> asio::awaitable<Response> {
    // The co_return below is never reached, but it makes the lambda a coroutine. The exception
    // therefore comes out where the answer is awaited, not from the call that creates the
    // awaitable.
    throw std::runtime_error("handler broke");
    co_return Response::empty(200);
  });
  version.route(Method::Get, "/fail", [](Request&) -> asio::awaitable<Response> {
    // The text "secret detail" is a marker: TraceRecordsRequestsAndFailures checks that it does
    // not reach the client in the body of the 500 answer.
    co_return error_response(qx::QxError::from_located_error(
        qx::InlineError::at(qx::ApiError::InternalError, "secret detail", {"test::secret_detail", "test"})));
  });
  version.route(Method::Post, "/created", [](Request&) -> asio::awaitable<Response> {
    co_return json_success(Responder::Create, R"({"version":"1","data":null})");
  });
  version.route(Method::Delete, "/gone", [](Request&) -> asio::awaitable<Response> {
    co_return json_success(Responder::Delete, R"({"version":"1","data":null})");
  });
  version.route(Method::Put, "/refused", [](Request&) -> asio::awaitable<Response> {
    co_return error_response(
        qx::QxError::from_located_error(qx::InlineError::at(qx::ApiError::Forbidden, "no", {"test::refused", "test"})));
  });
  version.route(Method::Post, "/echo", [](Request& request) -> asio::awaitable<Response> {
    // Reads at most 100000 bytes and answers with their count, so a test can check that a body
    // arrived whole without comparing it. A read that fails gives 400, which keeps it apart from
    // the 408 of the time-out layer.
    auto body = co_await request.body.read_all(100000);
    co_return body ? Response::text(200, std::to_string(body->size())) : Response::empty(400);
  });
  auto web = [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "index.html"); };
  // The layers go around the finished path space, not around single routes, so they also cover the
  // web handler and the 404 and 405 answers.
  return with_router_layers(api_path_space(std::move(version), web).into_handler().value(), timeout);
}

TEST(Layers, PreflightIsAnsweredWithoutRoutingAndWithoutAnOrigin) {
  RunningServer server(layered(std::make_shared<Flags>(), 60s));
  // An existing route, an unknown API path and a path outside the API must all get the same
  // answer. A preflight that reached the router would differ between them.
  for (std::string target : {"/api/v1/ping", "/api/v1/nothing", "/somewhere"}) {
    SCOPED_TRACE(target);
    auto res = http1(server.port(), http::verb::options, target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(res.headers["access-control-allow-methods"], "GET,POST,PUT,DELETE");
    EXPECT_EQ(res.headers["access-control-allow-headers"], "authorization,accept,content-type");
    EXPECT_EQ(res.headers["vary"], "origin, access-control-request-method, access-control-request-headers");
    EXPECT_EQ(res.headers.count("access-control-allow-origin"), 0u);
  }
  // An ordinary request that names an origin still gets the vary header, but no permission for
  // that origin.
  auto plain = http1(server.port(), http::verb::get, "/api/v1/ping", {}, {{"origin", "https://example.com"}});
  EXPECT_EQ(plain.headers["vary"], "origin, access-control-request-method, access-control-request-headers");
  EXPECT_EQ(plain.headers.count("access-control-allow-origin"), 0u);
}

TEST(Layers, SlowRequestsGet408AndTheirWorkIsCancelled) {
  auto flags = std::make_shared<Flags>();
  RunningServer server(layered(flags, 1s));
  auto start = std::chrono::steady_clock::now();
  auto res = http1(server.port(), http::verb::get, "/api/v1/slow");
  EXPECT_EQ(res.status, 408);
  EXPECT_EQ(res.body, "");
  // The bound lies between the 1s timeout and the handler's 30s timer, so it fails if the answer
  // waited for the handler to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The 408 can reach the client before the handler's frame is destroyed, so the flag is polled,
  // for about 200 × 5ms = 1s, instead of being read once.
  for (int i = 0; i < 200 && !flags->unwound; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(flags->unwound);
  EXPECT_EQ(http1(server.port(), http::verb::get, "/api/v1/ping").status, 200);
}

TEST(Layers, AHugeTimeoutSaturatesInsteadOfExpiringAtOnce) {
  // Ten billion seconds are 10^19 nanoseconds, more than the roughly 9.2 × 10^18 that a signed
  // 64-bit count holds. Plain arithmetic on a nanosecond clock would wrap to a deadline in the
  // past and the ping would get 408; the second value is the extreme of the type.
  for (std::chrono::seconds timeout : {std::chrono::seconds(10'000'000'000), std::chrono::seconds::max()}) {
    RunningServer server(layered(std::make_shared<Flags>(), timeout));
    EXPECT_EQ(http1(server.port(), http::verb::get, "/api/v1/ping").status, 200) << timeout.count();
  }
}

TEST(Layers, ABodyThatNeverCompletesGets408AndTheConnectionCloses) {
  RunningServer server(layered(std::make_shared<Flags>(), 1s));
  // Both bodies stop short: the first announces 100 bytes and sends 10, the second opens a chunk
  // of 5 bytes and sends 2. The echo handler is thus left waiting inside read_all until the
  // deadline.
  const std::string cases[] = {
      "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789",
      "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
  };
  for (const auto& raw : cases) {
    SCOPED_TRACE(raw);
    Http1Client client(server.port());
    client.send_raw(raw);
    auto start = std::chrono::steady_clock::now();
    auto res = client.read_within(5s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 408);
    EXPECT_EQ(res->body, "");
    // The connection cannot be used again: the server could not tell late bytes of the unfinished
    // body from the start of a new request.
    EXPECT_FALSE(res->keep_alive);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(client.closed_by_server());
  }
  // A body that comes in time is read whole.
  Http1Client client(server.port());
  // 70000 bytes stay under the echo route's limit of 100000, so the answer is the size and not a
  // 400.
  EXPECT_EQ(client.request(http::verb::post, "/api/v1/echo", std::string(70000, 'b')).body, "70000");
}

TEST(Layers, RoutesThatReadNoBodyAnswerWithoutWaitingForIt) {
  RunningServer server(layered(std::make_shared<Flags>(), 60s));
  struct Case {
    std::string raw;
    unsigned status;
  };
  // Each request holds back most of its body, and each takes another way through the router: a
  // matched route that ignores the body, a path without a route, and a path known only for GET
  // that is asked for with POST.
  const Case cases[] = {
      {"GET /api/v1/ping HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc", 200},
      {"POST /api/v1/nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc", 404},
      {"POST /api/v1/ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    Http1Client client(server.port());
    client.send_raw(c.raw);
    // Two seconds are far below the 60s timeout, so an answer within them cannot be the time-out
    // layer's.
    auto res = client.read_within(2s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // The rest of the body is not waited for: the connection ends after the answer.
    EXPECT_FALSE(res->keep_alive);
    EXPECT_TRUE(client.closed_by_server(5s));
  }
}

TEST(Layers, ManySlowRequestsTimeOutTogetherWhileQuickOnesAreAnswered) {
  auto flags = std::make_shared<Flags>();
  RunningServer server(layered(flags, 1s));
  constexpr int slow = 24;
  std::vector<std::future<int>> answers;
  // std::launch::async gives every request its own thread, so the slow ones overlap instead of
  // running one after another in get(). The lambdas use the server by reference; the futures are
  // declared after it and wait for their threads when destroyed, so the server outlives them.
  for (int i = 0; i < slow; ++i)
    answers.push_back(std::async(std::launch::async, [&] {
      return static_cast<int>(http1(server.port(), http::verb::get, "/api/v1/slow").status);
    }));
  // These pings are sent while slow requests may still be pending; waiting handlers must not hold
  // up the threads that answer quick ones.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(http1(server.port(), http::verb::get, "/api/v1/ping").status, 200);
  for (auto& answer : answers)
    EXPECT_EQ(answer.get(), 408);
  // The count is polled here, not the bool, because the bool is already set by the first of the 24
  // handlers to unwind.
  for (int i = 0; i < 200 && flags->unwound_count < slow; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(flags->unwound_count, slow);
  // A request begun after the others timed out has its own full time.
  EXPECT_EQ(http1(server.port(), http::verb::get, "/api/v1/ping").status, 200);
}

TEST(Layers, ServersWithLongerTimeOutsDoNotDelayShorterOnes) {
  // The servers of a process share their event-loop threads and so the threads' deadline queues.
  auto patient_flags = std::make_shared<Flags>();
  RunningServer patient(layered(patient_flags, 60s));
  auto flags = std::make_shared<Flags>();
  RunningServer hasty(layered(flags, 1s));
  // The clients are kept until the end of the test because a closed connection cancels its
  // handler, which would raise the unwound_count that must stay 0.
  std::vector<std::unique_ptr<Http1Client>> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(std::make_unique<Http1Client>(patient.port()));
    waiting.back()->send_raw("GET /api/v1/slow HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Waits until all eight patient requests are inside their handlers, so that their 60s deadlines
  // are queued before the 1s one. If a deadline queue were served in order of arrival, the hasty
  // request would then be stuck behind them.
  for (int i = 0; i < 200 && patient_flags->started < 8; ++i)
    std::this_thread::sleep_for(5ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(http1(hasty.port(), http::verb::get, "/api/v1/slow").status, 408);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The short deadline must end its own request only; none of the eight patient ones may be
  // cancelled along with it.
  EXPECT_EQ(patient_flags->unwound_count, 0);
}

TEST(Layers, AClientThatLeavesCancelsItsWorkLongBeforeTheTimeOut) {
  auto flags = std::make_shared<Flags>();
  RunningServer server(layered(flags, 60s));
  {
    Http1Client client(server.port());
    client.send_raw("GET /api/v1/slow HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int i = 0; i < 200 && flags->started == 0; ++i)
      std::this_thread::sleep_for(5ms);
    // Without this check the abort could come before the handler runs, and the test would then
    // prove nothing about cancelling work in progress.
    ASSERT_EQ(flags->started, 1);
    client.abort();
  }
  // Polls for about 400 × 5ms = 2s, well short of both the 30s timer and the 60s timeout, so only
  // the client's leaving can explain the unwinding.
  for (int i = 0; i < 400 && !flags->unwound; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(flags->unwound);
}

// Quotes and backslashes of a header value are escaped in the request's span.
TEST(Layers, TraceEscapesQuotesAndBackslashesOfHeaderValues) {
  RunningServer server(layered(std::make_shared<Flags>(), 60s));
  CapturedLog log({"qx_apiserver::layers::tracing"});
  EXPECT_EQ(http1(server.port(), http::verb::get, "/api/v1/ping", {}, {{"user-agent", R"(q"b\s" \\)"}}).status, 200);
  const std::string text = log.text();
  EXPECT_NE(text.find(R"(host="localhost" user_agent="q\"b\\s\" \\\\"}: started processing request)"),
            std::string::npos)
      << text;
}

TEST(Layers, TraceRecordsRequestsAndFailures) {
  RunningServer server(layered(std::make_shared<Flags>(), 60s));
  CapturedLog log({"qx_apiserver::layers::tracing", "qy_apiserver::status::qx_error_status"});
  Http1Client client(server.port());
  // HTTP/1.0 allows a request without a Host header, and this one has no User-Agent either, so the
  // span must show "unknown" for both fields.
  client.send_raw("GET /api/v1/ping HTTP/1.0\r\n\r\n");
  EXPECT_EQ(client.read().status, 200);
  auto failed = http1(server.port(), http::verb::get, "/api/v1/fail", {}, {{"user-agent", "tester/1"}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body.find("secret detail"), std::string::npos);
  std::string text = log.text();
  // The pattern also fixes the form of the id: a 7 opening the third group and 8, 9, a or b
  // opening the fourth mark a UUID of version 7.
  std::regex started(
      R"(qx_apiserver::layers::tracing debug request\{id=[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12} method=GET uri=/api/v1/ping version=HTTP/1.0 host="unknown" user_agent="unknown"\}: started processing request)");
  EXPECT_TRUE(std::regex_search(text, started)) << text;
  EXPECT_TRUE(
      std::regex_search(text, std::regex(R"(/api/v1/ping .*finished processing request latency=\d+ us status=200)")))
      << text;
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(R"(host="localhost" user_agent="tester/1"\}: finished processing request latency=\d+ us status=500)")))
      << text;
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(
          R"(error request\{.*uri=/api/v1/fail.*\}: response failed classification=Status code: 500 Internal Server Error latency=\d+ us)")))
      << text;
  // Events written while the request is handled, past the time-out layer, carry its span.
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(R"(qy_apiserver::status::qx_error_status error request\{id=[-0-9a-f]+ method=GET uri=/api/v1/fail )"
                 R"(version=HTTP/1.1 host="localhost" user_agent="tester/1"\}: QxError \{)")))
      << text;
  // A handler that fails without an answer is a failure too.
  EXPECT_EQ(http1(server.port(), http::verb::get, "/api/v1/throw").status, 500);
  // The log is read again because `text` was taken before this request. The classification is the
  // exception's own message here, whereas the /fail route, which did produce an answer, is
  // classified by its status.
  EXPECT_TRUE(std::regex_search(
      log.text(),
      std::regex(
          R"(error request\{.*uri=/api/v1/throw.*\}: response failed classification=handler broke latency=\d+ us)")))
      << log.text();
}

TEST(Layers, SuccessAnswersCarryTheirKindsStatus) {
  RunningServer server(layered(std::make_shared<Flags>(), 60s));
  Http1Client client(server.port());
  auto created = client.request(http::verb::post, "/api/v1/created");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.headers["content-type"], "application/json");
  EXPECT_EQ(created.body, R"({"version":"1","data":null})");
  auto gone = client.request(http::verb::delete_, "/api/v1/gone");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, R"({"version":"1","data":null})");
  auto refused = client.request(http::verb::put, "/api/v1/refused", "x");
  EXPECT_EQ(refused.status, 403);
  // Only the end of the body is compared, so the check covers the error name and description and
  // leaves the fields before them open.
  EXPECT_TRUE(refused.body.ends_with(R"("error":"forbidden","error_description":"no"})")) << refused.body;
}

} // namespace layers_test

namespace layers_test {

using namespace qx::http;
using namespace qx::http::test;

// Wraps one handler in the compression layer alone, without a router, so the path is read by hand.
// Paths other than the named ones get 100 bytes of JSON-typed text, which is long enough to be
// compressed.
Handler compressing() {
  return compression_layer()([](Request& request) -> asio::awaitable<Response> {
    std::string path(request.path());
    // 31 bytes is one less than the smallest size that is compressed, which tests the limit from
    // below.
    if (path == "/short")
      co_return Response::json(200, std::string(31, ' '));
    Response r = Response::json(200, std::string(100, 'x'));
    // PNG data is already compressed and must be left as it is. SVG shares the image/ prefix but
    // is text, so the layer may not decide by the prefix alone.
    if (path == "/png")
      r.headers.set("content-type", "image/png");
    if (path == "/svg")
      r.headers.set("content-type", "image/svg+xml");
    co_return r;
  });
}

// A request whose answer may be coded as the case's `accept` allows, and the coding it is expected in.
struct CodingCase {
  std::string target;
  std::string accept;   // empty: no accept-encoding
  std::string encoding; // empty: sent as is
};

// The case's answer, checked to be a success sent in the coding the case expects.
ClientResponse coded_answer(Http1Client& client, const CodingCase& c) {
  std::vector<std::pair<std::string, std::string>> headers;
  // An empty `accept` sends no header at all, which is a different case from a header that names
  // only identity.
  if (!c.accept.empty())
    headers.emplace_back("accept-encoding", c.accept);
  ClientResponse res = client.request(http::verb::get, c.target, {}, headers);
  EXPECT_EQ(res.status, 200);
  if (c.encoding.empty())
    EXPECT_EQ(res.headers.count("content-encoding"), 0u);
  else
    EXPECT_EQ(res.headers["content-encoding"], c.encoding);
  return res;
}

// Decodes in a single call into a fixed buffer, so the plain text may be at most 1000 bytes; a
// longer one would be cut there. Input that is not gzip yields a short or empty string, which then
// fails the caller's comparison.
std::string gunzip(const std::string& in) {
  std::string out(1000, '\0');
  z_stream z{};
  // 15 selects the largest window, and adding 16 makes zlib expect a gzip header and trailer
  // instead of its own format.
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(Compression, AnswersOf32BytesOrMoreAreCompressedAsAccepted) {
  RunningServer server(compressing());
  // With equal weights zstd wins although it is listed last, while explicit weights put gzip at
  // 1.0 before br at 0.5. A weight of 0 refuses a coding, so "gzip;q=0" leaves nothing to use and
  // the answer goes out plain.
  const CodingCase cases[] = {
      {"/long", "gzip", "gzip"},
      {"/short", "gzip", ""},
      {"/long", "", ""},
      {"/long", "identity", ""},
      {"/long", "gzip, deflate, br, zstd", "zstd"},
      {"/long", "gzip;q=1.0, br;q=0.5", "gzip"},
      {"/long", "deflate", "deflate"},
      {"/long", "br", "br"},
      {"/long", "gzip;q=0", ""},
      {"/png", "gzip", ""},
      {"/svg", "gzip", "gzip"},
  };
  Http1Client client(server.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.accept);
    auto res = coded_answer(client, c);
    if (c.encoding.empty())
      continue;
    EXPECT_EQ(res.headers["vary"], "accept-encoding");
    // The length must be that of the coded body. If the handler's 100 were left in place, the
    // client would wait for bytes that never come.
    EXPECT_EQ(res.headers["content-length"], std::to_string(res.body.size()));
    if (c.encoding == "gzip") {
      EXPECT_EQ(gunzip(res.body), std::string(100, 'x'));
    }
    if (c.encoding == "zstd") {
      std::string out(1000, '\0');
      out.resize(ZSTD_decompress(out.data(), out.size(), res.body.data(), res.body.size()));
      EXPECT_EQ(out, std::string(100, 'x'));
    }
  }
}

// A body of unknown length, given in pieces.
class PiecesStream final : public qx::objects::ByteStream {
public:
  explicit PiecesStream(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  asio::awaitable<std::expected<std::size_t, qx::objects::StreamError>> read_some(std::span<char> buffer) override {
    // A count of 0 is the end of the stream, so the pieces given must not be empty: an empty one
    // would end the body early.
    if (next_ == pieces_.size())
      co_return 0;
    const std::string& piece = pieces_[next_++];
    // Hands over one whole piece per call and never splits it, so the caller's buffer must hold
    // the longest piece, which is 60 bytes in the test below.
    std::copy_n(piece.data(), piece.size(), buffer.data());
    co_return piece.size();
  }

private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

// Streamed answers are compressed as they go unless their announced size is below 32 bytes; an
// answer that says it may not be compressed never is.
TEST(Compression, StreamsAreCompressedAsTheyGoAndAnswersThatMayNotBeAreSentAsTheyAre) {
  RunningServer server(compression_layer()([](Request& request) -> asio::awaitable<Response> {
    std::string path(request.path());
    Response r = Response::json(200, std::string(100, 'x'));
    // The two pieces, 60 and 40 bytes, add up to the same 100 characters as the plain body, so one
    // expected text serves both. The stream has to be coded across the piece boundary.
    if (path == "/stream")
      r.body_stream =
          std::make_shared<PiecesStream>(std::vector<std::string>{std::string(60, 'x'), std::string(40, 'x')});
    if (path == "/short-stream")
      r.body_stream = qx::objects::memory_stream(std::string(31, 'x'));
    if (path == "/token")
      r.may_compress = false;
    co_return r;
  }));
  const CodingCase cases[] = {
      {"/stream", "gzip", "gzip"},       {"/stream", "zstd", "zstd"}, {"/stream", "br", "br"},
      {"/stream", "deflate", "deflate"}, {"/stream", "", ""},         {"/short-stream", "gzip", ""},
      {"/token", "gzip, br, zstd", ""},
  };
  Http1Client client(server.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.accept);
    auto res = coded_answer(client, c);
    const std::string expected(c.target == "/short-stream" ? 31 : 100, 'x');
    if (c.encoding.empty()) {
      EXPECT_EQ(res.body, expected);
      continue;
    }
    // The coded size is not known when the headers are sent, so no length may be announced.
    EXPECT_EQ(res.headers.count("content-length"), 0u);
    std::string out;
    if (c.encoding == "gzip") {
      out = gunzip(res.body);
    } else if (c.encoding == "deflate") {
      out.assign(1000, '\0');
      // `size` goes in as the room available and comes back as the plain length. uncompress
      // expects the zlib wrapper, so this also fixes the format that is sent under the name
      // "deflate".
      uLongf size = out.size();
      EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(res.body.data()),
                           res.body.size()),
                Z_OK);
      out.resize(size);
    } else if (c.encoding == "zstd") {
      out.assign(1000, '\0');
      out.resize(ZSTD_decompress(out.data(), out.size(), res.body.data(), res.body.size()));
    } else {
      // No Brotli decoder at hand here: the coded body is at least not the plain one.
      EXPECT_FALSE(res.body.empty());
      EXPECT_NE(res.body, expected);
      continue;
    }
    EXPECT_EQ(out, expected);
  }
}

// A handler that waits before it reads its request: the request it was given, which stays with the
// connection while every layer awaits, is still whole, whatever the other connections do meanwhile.
TEST(Layers, ARequestIsWholeAfterItsHandlerWaitsBehindEveryLayer) {
  Router version;
  version.route(Method::Get, "/items/{item}", [](Request& request) -> asio::awaitable<Response> {
    // The pause suspends the handler, so the server's threads can serve other connections before
    // it goes on. Request data that was not kept for this connection could be overwritten in that
    // time.
    asio::steady_timer timer(co_await asio::this_coro::executor, 2ms);
    co_await timer.async_wait(asio::use_awaitable);
    // Everything is read from the request only after the wait: target, route, path parameter and
    // header. The 200 dots lift the answer well above 32 bytes, so it is compressed whenever gzip
    // is accepted.
    co_return Response::text(200, std::string(request.target) + " " + std::string(request.route) + " " +
                                      std::string(request.params.get("item").value_or("?")) + " " +
                                      std::string(request.headers.get("x-probe").value_or("?")) +
                                      std::string(200, '.'));
  });
  auto web = [](Request&) -> asio::awaitable<Response> { co_return Response::empty(404); };
  RunningServer server(with_public_router_layers(api_path_space(std::move(version), web).into_handler().value(), 60s));
  constexpr int clients = 8;
  constexpr int requests = 25;
  std::vector<std::future<std::vector<std::string>>> answers;
  for (int c = 0; c < clients; ++c)
    answers.push_back(std::async(std::launch::async, [&server, c] {
      Http1Client client(server.port());
      // Mismatches are collected and returned instead of checked on the client's thread, so a
      // failure shows the wrong answers themselves in the final comparison.
      std::vector<std::string> faults;
      for (int i = 0; i < requests; ++i) {
        const std::string item = "item-" + std::to_string(c) + "-" + std::to_string(i) + "-with-a-long-name";
        // The number is unique because i stays below 1000: client 3 sends 3007 in its request 7. A
        // value that leaked from another connection is therefore recognisable.
        const std::string probe = "probe " + std::to_string(c * 1000 + i) + " of a client that waits";
        // Every other request accepts a coding, so both ways through the compression layer are taken.
        std::vector<std::pair<std::string, std::string>> headers{{"x-probe", probe}};
        if (i % 2 == 0)
          headers.emplace_back("accept-encoding", "gzip");
        auto res = client.request(http::verb::get, "/api/v1/items/" + item + "?n=" + std::to_string(i), {}, headers);
        const std::string body = i % 2 == 0 ? gunzip(res.body) : res.body;
        // For client 3 and i = 7 this begins "/api/v1/items/item-3-7-with-a-long-name?n=7
        // /api/v1/items/{item} item-3-7-with-a-long-name probe 3007". The route is expected with
        // its /api/v1 prefix, although it was registered without it.
        const std::string expected = "/api/v1/items/" + item + "?n=" + std::to_string(i) + " /api/v1/items/{item} " +
                                     item + " " + probe + std::string(200, '.');
        if (res.status != 200 || body != expected)
          faults.push_back(std::to_string(res.status) + " " + body);
      }
      return faults;
    }));
  for (auto& answer : answers)
    EXPECT_EQ(answer.get(), std::vector<std::string>{});
}

} // namespace layers_test
