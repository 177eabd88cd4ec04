// HTTP/2 (prior knowledge and ALPN) and TLS serving.

#include <malloc.h>

#include <atomic>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "h2_client.hpp"
#include "qx/http/layers.hpp"
#include "qx/http/router.hpp"
#include "qx/http/routes.hpp"

namespace http2_tls_test {

using namespace qx::http;
using namespace qx::http::test;

// Reads bodies of up to 100000 bytes.
asio::awaitable<Response> echo(Request& request) {
  auto read = co_await request.body.read_all(100000);
  if (!read)
    co_return Response::text(read.error().too_long ? 413 : 400, "refused");
  std::string body = std::string(version_name(request.version)) + " " + std::string(method_name(request.method)) + " " +
                     request.target + " " + std::string(request.headers.get("host").value_or("-")) + " " +
                     std::to_string(read->size());
  co_return Response::text(200, body);
}

TEST(Http2, PriorKnowledgeServesConcurrentStreams) {
  RunningServer server(echo);
  H2Client client(server.port());
  auto a = client.submit("GET", "/a?x=1");
  auto b = client.submit("POST", "/b", std::string(70000, 'z'), {{"content-type", "text/plain"}});
  auto c = client.submit("HEAD", "/c");
  auto ra = client.wait(a);
  auto rb = client.wait(b);
  auto rc = client.wait(c);
  EXPECT_EQ(ra.status, 200);
  EXPECT_EQ(ra.body, "HTTP/2.0 GET /a?x=1 localhost 0");
  EXPECT_EQ(rb.body, "HTTP/2.0 POST /b localhost 70000");
  EXPECT_EQ(rc.status, 200);
  EXPECT_EQ(rc.body, "");
  EXPECT_EQ(rc.headers["content-length"], std::to_string(std::string("HTTP/2.0 HEAD /c localhost 0").size()));
}

TEST(Http2, LargeHeadsGet431AndBodiesOverTheReadersLimitAreRefused) {
  ServerLimits limits;
  limits.max_header_bytes = 2048;
  RunningServer server(echo, std::nullopt, limits);
  {
    // A head over the limit is not decoded further: its connection ends after the answer.
    H2Client bombed(server.port());
    auto big_head =
        bombed.submit("GET", "/", {}, {{"x-big", std::string(1800, 'h')}, {"x-big2", std::string(600, 'h')}});
    EXPECT_EQ(bombed.wait(big_head).status, 431);
  }
  H2Client client(server.port());
  auto big_body = client.submit("POST", "/", std::string(500000, 'b'));
  EXPECT_EQ(client.wait(big_body).status, 413);
  auto fine = client.submit("GET", "/ok");
  EXPECT_EQ(client.wait(fine).status, 200);
}

TEST(Http2, ResetStreamCancelsItsHandler) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  Handler slow = [started, unwound](Request& request) -> asio::awaitable<Response> {
    if (request.path() == "/quick")
      co_return Response::empty(204);
    struct Guard {
      std::atomic<bool>* flag;
      ~Guard() { *flag = true; }
    } guard{unwound.get()};
    *started = true;
    asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
    co_await timer.async_wait(asio::use_awaitable);
    co_return Response::empty(200);
  };
  RunningServer server(slow);
  H2Client client(server.port());
  auto id = client.submit("GET", "/slow");
  auto quick = client.submit("GET", "/quick");
  EXPECT_EQ(client.wait(quick).status, 204);
  for (int i = 0; i < 200 && !*started; ++i)
    std::this_thread::sleep_for(5ms);
  client.reset(id);
  for (int i = 0; i < 400 && !*unwound; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(*unwound);
  // The connection still serves.
  auto again = client.submit("GET", "/quick");
  EXPECT_EQ(client.wait(again).status, 204);
}

TEST(Http2, StreamsResetWhileTheirHandlersRunWaitForThemBeforeOthersStart) {
  // A handler that goes on after its stream is reset, as work handed to a pool does, until released.
  auto started = std::make_shared<std::atomic<int>>(0);
  auto released = std::make_shared<std::atomic<bool>>(false);
  Handler lingering = [started, released](Request& request) -> asio::awaitable<Response> {
    if (request.path() == "/quick")
      co_return Response::empty(204);
    ++*started;
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 2000 && !*released; ++i) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return Response::empty(200);
  };
  ServerLimits limits;
  limits.max_concurrent_streams = 4;
  RunningServer server(lingering, std::nullopt, limits);
  H2Client client(server.port());
  for (int i = 0; i < 12; ++i)
    client.reset(client.submit("POST", "/work", {}, {}, false));
  auto quick = client.submit("GET", "/quick");
  client.round_trip();
  EXPECT_EQ(*started, 4);
  client.set_read_wait(200ms);
  EXPECT_EQ(client.wait(quick).status, 0) << "answered while four handlers still ran";
  client.set_read_wait(5s);
  *released = true;
  EXPECT_EQ(client.wait(quick).status, 204);
  // The streams reset while they waited never ran.
  EXPECT_EQ(*started, 4);
}

TEST(Http2, BodyReadersWaitingForTheirFirstBytesHoldLittle) {
  Handler reader = [](Request& request) -> asio::awaitable<Response> {
    if (request.path() == "/quick")
      co_return Response::empty(204);
    auto read = co_await request.body.read_all(2 * 1024 * 1024);
    co_return Response::empty(read ? 200 : 400);
  };
  RunningServer server(reader);
  const auto in_use = [] {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  constexpr int streams = 64;
  for (const auto& length : {std::optional<std::string>(), std::optional<std::string>("2000000")}) {
    H2Client client(server.port());
    EXPECT_EQ(client.wait(client.submit("GET", "/quick")).status, 204);
    std::vector<std::pair<std::string, std::string>> headers;
    if (length)
      headers.emplace_back("content-length", *length);
    const std::size_t before = in_use();
    for (int i = 0; i < streams; ++i)
      client.submit("POST", "/read", {}, headers, false);
    // Answered once the readers before it wait for their bytes: a connection's handlers take turns on one thread.
    EXPECT_EQ(client.wait(client.submit("GET", "/quick")).status, 204);
    const std::size_t held = in_use() - std::min(in_use(), before);
    EXPECT_LT(held, streams * 32 * 1024) << "announced length: " << length.value_or("none");
  }
}

// Answers /refuse at once without its body, /size with the length of the body; /hold waits for the
// release before it reads.
// /begun reads one byte, counts itself and waits for the release before it reads the rest.
struct BodyRoutes {
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> begun = std::make_shared<std::atomic<int>>(0);

  Handler handler() const {
    return [released = released, begun = begun](Request& request) -> asio::awaitable<Response> {
      if (request.path() == "/refuse")
        co_return Response::empty(401);
      std::size_t size = 0;
      if (request.path() == "/begun") {
        char first;
        auto n = co_await request.body.stream()->read_some(std::span(&first, 1));
        if (!n)
          co_return Response::text(400, n.error().message);
        size += *n;
        ++*begun;
      }
      if (request.path() == "/hold" || request.path() == "/begun") {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 500 && !*released; ++i) {
          timer.expires_after(10ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
      }
      // Streams the body through, counting it.
      std::array<char, 64 * 1024> piece;
      while (true) {
        auto n = co_await request.body.stream()->read_some(piece);
        if (!n)
          co_return Response::text(400, n.error().message);
        if (*n == 0)
          break;
        size += *n;
      }
      co_return Response::text(200, std::to_string(size));
    };
  }
};

TEST(Http2, AStreamIsAnsweredBeforeItsBodyWhenTheHandlerNeedsNone) {
  BodyRoutes routes;
  RunningServer server(routes.handler());
  H2Client client(server.port());
  auto refused = client.submit("POST", "/refuse", std::string(1000, 'a'), {}, false);
  auto answer = client.wait(refused);
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.error_code, NGHTTP2_NO_ERROR);
  // Bodies sent in vain do not keep the connection's window shut.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(client.wait(client.submit("POST", "/refuse", std::string(300000, 'r'))).status, 401);
  auto sized = client.submit("POST", "/size", std::string(3000000, 's'));
  EXPECT_EQ(client.wait(sized).body, "3000000");
}

TEST(Http2, AConnectionsBodiesAreReadAFewAtATime) {
  BodyRoutes routes;
  ServerLimits limits;
  limits.body_reads_per_connection = 2;
  RunningServer server(routes.handler(), std::nullopt, limits);
  H2Client client(server.port());
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 4; ++i)
    ids.push_back(client.submit("POST", "/begun", std::string(100000, 'b')));
  client.pump_for(300ms);
  EXPECT_EQ(*routes.begun, 2);
  // Bodies waiting their turn hold back no other stream: large bodies read meanwhile go through.
  auto large = client.submit("POST", "/refuse", std::string(3000000, 'l'));
  EXPECT_EQ(client.wait(large).status, 401);
  *routes.released = true;
  for (auto id : ids)
    EXPECT_EQ(client.wait(id).body, "100000");
  EXPECT_EQ(*routes.begun, 4);
}

TEST(Http2, ManyLargeBodiesOnOneConnectionAreAllRead) {
  BodyRoutes routes;
  *routes.released = true;
  RunningServer server(routes.handler());
  H2Client client(server.port());
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 40; ++i)
    ids.push_back(client.submit("POST", "/hold", std::string(2 * 1024 * 1024, 'm')));
  for (auto id : ids)
    EXPECT_EQ(client.wait(id).body, std::to_string(2 * 1024 * 1024));
}

TEST(Http2, AClientThatStopsSendingStillGetsItsAnswers) {
  Handler working = [](Request& request) -> asio::awaitable<Response> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return Response::text(200, std::string(request.path()));
  };
  RunningServer server(working);
  H2Client client(server.port());
  auto first = client.submit("GET", "/first");
  auto second = client.submit("GET", "/second");
  client.finish_sending();
  EXPECT_EQ(client.wait(first).body, "/first");
  EXPECT_EQ(client.wait(second).body, "/second");
}

TEST(Http2, AStreamBodyThatNeverCompletesGets408) {
  Router version;
  version.route(Method::Post, "/size", BodyRoutes{}.handler());
  auto web = [](Request&) -> asio::awaitable<Response> { co_return Response::empty(404); };
  RunningServer server(with_router_layers(api_path_space(std::move(version), web).into_handler().value(), 1s));
  H2Client client(server.port());
  auto start = std::chrono::steady_clock::now();
  auto open = client.submit("POST", "/api/v1/size", "abc", {}, false);
  auto res = client.wait(open);
  EXPECT_EQ(res.status, 408);
  EXPECT_EQ(res.body, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  auto sized = client.submit("POST", "/api/v1/size", "abcd");
  EXPECT_EQ(client.wait(sized).body, "4");
}

TEST(Http2, BodiesNoHandlerReadsYetTakeNoMoreThanTheirStreamWindows) {
  BodyRoutes routes;
  RunningServer server(routes.handler());
  H2Client client(server.port());
  constexpr std::size_t size = 8 * 1024 * 1024;
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 4; ++i)
    ids.push_back(client.submit("POST", "/hold", std::string(size, 'h')));
  client.pump_for(500ms);
  std::size_t sent = 0;
  for (auto id : ids)
    sent += client.uploaded(id);
  EXPECT_LE(sent, ids.size() * ServerLimits{}.stream_window_bytes);
  *routes.released = true;
  for (auto id : ids)
    EXPECT_EQ(client.wait(id).body, std::to_string(size));
}

TEST(Http2, IdleConnectionsGetGoaway) {
  ServerLimits limits;
  limits.idle_timeout = 300ms;
  RunningServer server(echo, std::nullopt, limits);
  H2Client client(server.port());
  EXPECT_EQ(client.wait(client.submit("GET", "/")).status, 200);
  while (client.pump()) {
  }
  EXPECT_TRUE(client.goaway_received());
}

// Found by fuzzing: a client held its connection for good, also after closing its side, with a stream
// whose HEADERS frame announced CONTINUATION frames that never came, or by keeping its flow-control
// windows shut while an answer waited.
TEST(Http2, ClientsThatStallAStreamDoNotHoldTheConnection) {
  ServerLimits limits;
  limits.header_timeout = 300ms;
  limits.write_timeout = 300ms;
  RunningServer server(echo, std::nullopt, limits);
  const auto frame = [](std::uint8_t type, std::uint8_t flags, std::uint8_t stream, std::string_view payload) {
    std::string out{
        '\0', '\0', static_cast<char>(payload.size()), static_cast<char>(type), static_cast<char>(flags), '\0',
        '\0', '\0', static_cast<char>(stream)};
    return out.append(payload);
  };
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string get_root = "\x82\x86\x84\x41\x01x"; // GET / over http, authority "x"
  const std::string no_window = std::string("\0\x04\0\0\0\0", 6);
  const std::map<std::string, std::string> stalls{
      {"head without its end", preface + frame(4, 0, 0, "") + frame(1, 0, 1, get_root)},
      {"windows shut", preface + frame(4, 0, 0, no_window) + frame(1, 0x5, 1, get_root)},
  };
  for (const auto& [name, bytes] : stalls)
    for (const bool half_closed : {false, true}) {
      Http1Client client(server.port());
      client.send_raw(bytes);
      if (half_closed)
        client.socket().shutdown(tcp::socket::shutdown_send);
      EXPECT_TRUE(client.closed_by_server(10s)) << name << ", half-closed: " << half_closed;
    }
  H2Client client(server.port());
  EXPECT_EQ(client.wait(client.submit("GET", "/")).status, 200);
}

struct TlsCase {
  std::string name;
  std::function<void(const TlsFolder&)> write;
  std::optional<std::string> error; // part of the failure text; none when TLS is served
};

TEST(Tls, MaterialIsLoadedOrStartFails) {
  const TlsCase cases[] = {
      {"certificate and PKCS#8 key", [](const TlsFolder& f) { f.write_default(); }, std::nullopt},
      {"certificate section in the key file is skipped",
       [](const TlsFolder& f) {
         f.write("cert.pem", f.cert_pem());
         f.write("key.pem", f.cert_pem() + f.pkcs8_pem());
       },
       std::nullopt},
      {"SEC1 key",
       [](const TlsFolder& f) {
         f.write("cert.pem", f.cert_pem());
         f.write("key.pem", f.sec1_pem());
       },
       std::nullopt},
      {"no key file", [](const TlsFolder& f) { f.write("cert.pem", f.cert_pem()); }, "failed to open file `"},
      {"two keys",
       [](const TlsFolder& f) {
         f.write("cert.pem", f.cert_pem());
         f.write("key.pem", f.pkcs8_pem() + f.sec1_pem());
       },
       "The private key file containsed multiple keys (it must only contain one)"},
      {"encrypted key only",
       [](const TlsFolder& f) {
         f.write("cert.pem", f.cert_pem());
         f.write("key.pem", f.encrypted_pkcs8_pem());
       },
       "The private key file contained no keys"},
      {"malformed certificate",
       [](const TlsFolder& f) {
         f.write("cert.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
         f.write("key.pem", f.pkcs8_pem());
       },
       "failed to parse certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsFolder folder;
    c.write(folder);
    RunningServer server(echo, folder.path());
    if (c.error) {
      ASSERT_FALSE(server.ok());
      EXPECT_NE(server.error()->find(*c.error), std::string::npos) << *server.error();
    } else {
      ASSERT_TRUE(server.ok()) << *server.error();
      EXPECT_TRUE(server.tls());
      auto [res, alpn] = https1(server.port(), "/t");
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(alpn, "http/1.1");
    }
  }
}

TEST(Tls, AlpnChoosesHttp2OrHttp1) {
  TlsFolder folder;
  folder.write_default();
  RunningServer server(echo, folder.path());
  ASSERT_TRUE(server.tls());
  std::string alpn;
  H2Client h2(server.port(), alpn);
  EXPECT_EQ(alpn, "h2");
  auto res = h2.wait(h2.submit("GET", "/over-h2"));
  EXPECT_EQ(res.body, "HTTP/2.0 GET /over-h2 localhost 0");
  auto [plain, chosen] = https1(server.port(), "/no-alpn", {});
  EXPECT_EQ(chosen, "");
  EXPECT_EQ(plain.body, "HTTP/1.1 GET /no-alpn localhost 0");
}

TEST(Tls, OneConnectionServesRequestsInTurnAndPipelined) {
  TlsFolder folder;
  folder.write_default();
  RunningServer server(echo, folder.path());
  ASSERT_TRUE(server.tls());
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> stream(io, ctx);
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  stream.handshake(asio::ssl::stream_base::client);
  beast::flat_buffer buffer;
  auto read_body = [&] {
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res.body();
  };
  for (int i = 0; i < 20; ++i) {
    http::request<http::string_body> req{http::verb::get, "/turn/" + std::to_string(i), 11};
    req.set(http::field::host, "localhost");
    http::write(stream, req);
    EXPECT_EQ(read_body(), "HTTP/1.1 GET /turn/" + std::to_string(i) + " localhost 0");
  }
  // Two requests in one write: the second arrives while the first is handled.
  const std::string both =
      "GET /first HTTP/1.1\r\nHost: localhost\r\n\r\nGET /second HTTP/1.1\r\nHost: localhost\r\n\r\n";
  asio::write(stream, asio::buffer(both));
  EXPECT_EQ(read_body(), "HTTP/1.1 GET /first localhost 0");
  EXPECT_EQ(read_body(), "HTTP/1.1 GET /second localhost 0");
}

TEST(Tls, FolderAbsentOrMissingMeansPlainHttpWithAWarning) {
  CapturedLog log({"qx_apiserver::apiserver::server"});
  int none_port = 0;
  {
    RunningServer none(echo);
    EXPECT_FALSE(none.tls());
    none_port = none.port();
    RunningServer empty(echo, std::filesystem::path());
    EXPECT_FALSE(empty.tls());
    EXPECT_EQ(http1(empty.port(), http::verb::get, "/").status, 200);
    RunningServer missing(echo, std::filesystem::path("/nonexistent/ssl"));
    EXPECT_FALSE(missing.tls());
  }
  std::string text = log.text();
  for (std::string expected : std::initializer_list<std::string>{
           "warning A ssl folder was not provided. Protocol tls will not be available. address=127.0.0.1:" +
               std::to_string(none_port) + "\n",
           "debug A ssl folder was provided: ''\n",
           "warning The ssl folder does no exist: ''. Protocol tls will not be available.\n",
           "warning The ssl folder does no exist: '/nonexistent/ssl'. Protocol tls will not be available.\n",
       })
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;
  // Only the server given no folder says it was given none.
  const std::string not_provided = "A ssl folder was not provided.";
  EXPECT_EQ(text.find(not_provided), text.rfind(not_provided)) << text;
}

} // namespace http2_tls_test
