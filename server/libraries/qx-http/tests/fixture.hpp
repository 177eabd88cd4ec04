#pragma once
// A real server on a loopback port, run by background threads, with blocking clients for the tests.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "qx/common/log_span.hpp"
#include "qx/common/logging.hpp"
#include "qx/http/router.hpp"
#include "qx/http/routes.hpp"
#include "qx/http/server.hpp"
#include "qx/http/servers.hpp"

namespace qx::http::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The route and its parameters; the router's refusal of parameters it cannot read, as a reader of them
// answers it.
inline asio::awaitable<Response> echo_params(Request& request) {
  if (request.params.refusal())
    co_return Response::text(400, *request.params.refusal());
  std::string body(request.route);
  for (const auto& [name, value] : request.params)
    body += "|" + name + "=" + value;
  co_return Response::text(200, body);
}

// A web user interface that serves its page for every path.
inline asio::awaitable<Response> web_ui_page(Request& request) {
  if (request.method != Method::Get && request.method != Method::Head)
    co_return Response::text(405, "Method not allowed");
  co_return Response::text(200, "index.html");
}

// A version group of routes with parameters, a catch-all among them, and the liveness probe.
inline Router sample_version_group() {
  Router version;
  version.route(Method::Get, "/ping", ping_handler);
  version.route(Method::Get, "/projects/{project}/collections", echo_params);
  version.route(Method::Post, "/projects/{project}/collections", echo_params);
  version.route(Method::Get, "/projects/{project}/collections/{collection}", echo_params);
  version.route(Method::Get, "/resources/{*path}", echo_params);
  return version;
}

// The routes of a version group under "/api/v1", as an application lays its API out, with a bare 404
// for the other paths under "/api"; every other path goes to `other`.
inline Router api_path_space(Router version_group, Handler other) {
  Router v1;
  v1.nest("/v1", std::move(version_group)).fallback([](Request&) -> asio::awaitable<Response> {
    co_return Response::empty(404);
  });
  Router api;
  api.nest("/api", std::move(v1));
  Router rest;
  rest.fallback(std::move(other));
  api.merge(std::move(rest));
  return api;
}

// The shutdown signal of a test: the runner's channel, signalled from the test thread.
class Shutdown {
public:
  void fire() { channel_.sender.send(); }
  ShutdownWait waiter() { return shutdown_wait(channel_.receiver); }

private:
  common::ShutdownChannel channel_ = common::ShutdownChannel::create();
};

// The spans entered when an event was written, followed by ": ", or nothing.
class SpanFlag : public spdlog::custom_flag_formatter {
public:
  void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
    if (const common::LogSpan* span = common::current_log_span()) {
      dest.append(span->path().data(), span->path().data() + span->path().size());
      dest.append(std::string_view(": "));
    }
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<SpanFlag>(); }
};

// Captures the events of some log targets while it lives.
class CapturedLog {
public:
  explicit CapturedLog(std::vector<std::string> targets)
      : targets_(std::move(targets)), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    // "<target> <level> <spans>: <message>", the spans as the log shows them.
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<SpanFlag>('*').set_pattern("%n %l %*%v");
    sink_->set_formatter(std::move(formatter));
    for (const auto& target : targets_) {
      spdlog::logger& logger = common::log_target(target);
      logger.sinks().push_back(sink_);
      logger.set_level(spdlog::level::trace);
    }
  }
  ~CapturedLog() {
    for (const auto& target : targets_) {
      spdlog::logger& logger = common::log_target(target);
      std::erase(logger.sinks(), sink_);
      logger.set_level(spdlog::level::off);
    }
  }
  std::string text() const {
    sink_->flush();
    return out_.str();
  }

private:
  std::vector<std::string> targets_;
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Whether the server on the port completes a TLS handshake; a plain one answers the client's first
// bytes as a broken HTTP request instead.
inline bool speaks_tls(std::uint16_t port) {
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> stream(io, ctx);
  boost::system::error_code ec;
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (!ec)
    stream.handshake(asio::ssl::stream_base::client, ec);
  return !ec;
}

// A server running on loopback until the fixture ends.
class RunningServer {
public:
  RunningServer(Handler handler, std::optional<std::filesystem::path> ssl_folder = std::nullopt,
                ServerLimits limits = {}, std::size_t addresses = 1) {
    std::vector<SocketAddress> list(addresses, SocketAddress(asio::ip::make_address("127.0.0.1"), 0));
    auto address_list = AddressList::try_from(list).value();
    auto create = [&]() -> asio::awaitable<std::optional<std::expected<HttpServer, HttpServerError>>> {
      co_return co_await http_server_new(address_list, ssl_folder, handler, limits);
    };
    auto created = asio::co_spawn(asio::make_strand(io_), create(), asio::use_future);
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
    auto server = *created.get();
    if (!server) {
      error_ = server.error().message();
      return;
    }
    ports_.clear();
    auto locals = server->local_addresses();
    for (const auto& a : *locals)
      ports_.push_back(a.port());
    served_ = asio::co_spawn(asio::make_strand(io_), std::move(*server).serve(shutdown_.waiter()), asio::use_future);
    tls_ = speaks_tls(ports_.at(0));
  }
  ~RunningServer() {
    stop();
    io_.stop();
    for (auto& t : threads_)
      t.join();
  }
  // Fires the shutdown signal and waits for serve to end.
  std::expected<void, HttpServerError> stop() {
    if (!served_.valid())
      return {};
    shutdown_.fire();
    return served_.get();
  }
  bool ok() const { return !error_; }
  const std::optional<std::string>& error() const { return error_; }
  std::uint16_t port(std::size_t i = 0) const { return ports_.at(i); }
  bool tls() const { return tls_; }
  asio::io_context& io() { return io_; }

private:
  asio::io_context io_;
  // The work guard keeps the threads alive before serve starts.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  Shutdown shutdown_;
  std::vector<std::thread> threads_;
  std::future<std::expected<void, HttpServerError>> served_;
  std::vector<std::uint16_t> ports_;
  std::optional<std::string> error_;
  bool tls_ = false;
};

struct ClientResponse {
  unsigned status = 0;
  std::string reason;                         // of the status line
  std::map<std::string, std::string> headers; // lower-case names
  std::string body;
  bool keep_alive = false;
};

inline ClientResponse to_client(http::response<http::string_body>& res) {
  ClientResponse out;
  out.status = res.result_int();
  out.reason = std::string(res.reason());
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (char& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  out.body = res.body();
  out.keep_alive = res.keep_alive();
  return out;
}

// A blocking HTTP/1.1 client on one connection.
class Http1Client {
public:
  explicit Http1Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  ClientResponse request(http::verb method, std::string target, std::string body = {},
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "localhost");
    for (auto& [n, v] : headers)
      req.set(n, v);
    if (!body.empty() || method == http::verb::post) {
      req.body() = std::move(body);
      req.prepare_payload();
    }
    http::write(socket_, req);
    return read(method == http::verb::head);
  }
  ClientResponse read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(head);
    http::read(socket_, buffer_, parser);
    auto res = parser.release();
    return to_client(res);
  }
  // The next answer, or nothing when none came within the wait (or the connection ended first).
  std::optional<ClientResponse> read_within(std::chrono::milliseconds wait, bool head = false) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(head);
    while (!parser.is_done()) {
      if (buffer_.size() > 0) {
        boost::system::error_code ec;
        std::size_t used = parser.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec && ec != http::error::need_more)
          return std::nullopt;
        if (parser.is_done() || (used > 0 && buffer_.size() > 0))
          continue;
      }
      if (!readable_before(deadline))
        return std::nullopt;
      boost::system::error_code ec;
      std::size_t n = socket_.read_some(buffer_.prepare(64 * 1024), ec);
      if (ec)
        return std::nullopt;
      buffer_.commit(n);
    }
    auto res = parser.release();
    return to_client(res);
  }
  void send_raw(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // True when the server closed the connection (within the wait); bytes before the end are skipped.
  bool closed_by_server(std::chrono::milliseconds wait = 3000ms) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char scratch[4096];
    while (readable_before(deadline)) {
      boost::system::error_code ec;
      socket_.read_some(asio::buffer(scratch), ec);
      if (ec)
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
    return false;
  }
  tcp::socket& socket() { return socket_; }
  // Leaves the way a client that gives up does: the connection is reset, not closed in order (a
  // client that only closes its sending side may still read the answer).
  void abort() {
    socket_.set_option(asio::socket_base::linger(true, 0));
    socket_.close();
  }

private:
  bool readable_before(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(left.count())) > 0;
  }

  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

inline ClientResponse http1(std::uint16_t port, http::verb method, std::string target, std::string body = {},
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  Http1Client client(port);
  return client.request(method, std::move(target), std::move(body), std::move(headers));
}

// Self-signed test material written into a fresh folder.
class TlsFolder {
public:
  TlsFolder() {
    std::string templ = (std::filesystem::temp_directory_path() / "qx-tls-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
    key_ = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key_);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key_, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    cert_pem_ = drain(bio);
    X509_free(cert);
  }
  ~TlsFolder() {
    EVP_PKEY_free(key_);
    std::filesystem::remove_all(path_);
  }
  std::string cert_pem() const { return cert_pem_; }
  std::string pkcs8_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr);
    return drain(bio);
  }
  std::string sec1_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key_, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
    OSSL_ENCODER_to_bio(ctx, bio);
    OSSL_ENCODER_CTX_free(ctx);
    return drain(bio);
  }
  std::string encrypted_pkcs8_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    char pass[] = "secret";
    PEM_write_bio_PKCS8PrivateKey(bio, key_, EVP_aes_128_cbc(), pass, 6, nullptr, nullptr);
    return drain(bio);
  }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
  }
  // The usual pair: the certificate and its PKCS#8 key.
  void write_default() const {
    write("cert.pem", cert_pem());
    write("key.pem", pkcs8_pem());
  }
  const std::filesystem::path& path() const { return path_; }

private:
  static std::string drain(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  }
  std::filesystem::path path_;
  EVP_PKEY* key_ = nullptr;
  std::string cert_pem_;
};

// A blocking HTTP/1.1 client over TLS, offering the given ALPN protocols.
inline std::pair<ClientResponse, std::string> https1(std::uint16_t port, std::string target,
                                                     std::vector<std::string> alpn = {"http/1.1"}) {
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  std::string wire;
  for (auto& p : alpn) {
    wire += static_cast<char>(p.size());
    wire += p;
  }
  if (!wire.empty())
    SSL_CTX_set_alpn_protos(ctx.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  asio::ssl::stream<tcp::socket> stream(io, ctx);
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.handshake(asio::ssl::stream_base::client);
  const unsigned char* sel = nullptr;
  unsigned int sel_len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &sel, &sel_len);
  std::string selected(reinterpret_cast<const char*>(sel), sel_len);
  http::request<http::string_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "localhost");
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return {to_client(res), selected};
}

} // namespace qx::http::test
