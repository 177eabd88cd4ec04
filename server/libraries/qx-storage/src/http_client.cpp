/*
 * Sends HTTP/1.1 requests to one origin and streams the answers, blocking the calling thread. A
 * request takes a kept connection or opens a new one, is written out, and has the answer's header
 * read; the body is then pulled piece by piece through a reader. Once the body is whole the reader
 * returns the connection to the client's idle list, which a mutex guards because callers share it.
 * Failures carry a flag that says whether another try may help, but apart from replacing a stale
 * kept connection, nothing here tries again: callers do so, with the pause computed here.
 */
#include "http_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <random>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

namespace qx::storage::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// An answer body read whole (an error or a small document) is cut here.
constexpr std::size_t small_body_limit = 1 << 20;
// Bytes written per step, each step with its own time-out.
constexpr std::size_t write_slice = 1 << 20;
// A kept connection idle this long may already be closed by the other side: it is not reused.
constexpr auto idle_limit = std::chrono::seconds(4);
// A connection given back when this many are already kept is closed instead.
constexpr std::size_t idle_connections = 8;
// Bytes read from a connection at once.
constexpr std::size_t read_ahead = 256 * 1024;

// Only parses the text and never asks a resolver, so a host name gives false at once.
bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Whether the same request may succeed later: true for 503 and 429, false for 404.
bool transient_status(unsigned status) { return status >= 500 || status == 429; }

} // namespace

std::string HttpOrigin::authority() const {
  // Only an IPv6 address has a colon in it. Without brackets its end could not be told from the
  // port: ::1 with port 9000 becomes [::1]:9000.
  std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // The scheme's own port is left out, so https on 443 gives the bare name, while http on 443
  // gives name:443.
  if (port == (tls ? 443 : 80))
    return name;
  return fmt::format("{}:{}", name, port);
}

std::expected<std::pair<HttpOrigin, std::string>, std::string> parse_endpoint(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url)
    return std::unexpected(fmt::format("invalid endpoint URL: {}", url.error().message()));
  HttpOrigin origin;
  if (url->scheme() == "https")
    origin.tls = true;
  else if (url->scheme() == "http")
    origin.tls = false;
  else
    return std::unexpected(std::string("the endpoint URL must start with http:// or https://"));
  if (url->has_userinfo() || url->has_query() || url->has_fragment() || url->host().empty())
    return std::unexpected(std::string("the endpoint URL holds only a scheme, a host, a port and a path"));
  // An IPv6 host is stored without its brackets, the form that the resolver and the certificate
  // check take; authority() puts them back.
  origin.host = url->host_type() == boost::urls::host_type::ipv6 ? std::string(url->encoded_host_address())
                                                                 : std::string(url->host());
  origin.port = origin.tls ? 443 : 80;
  if (url->has_port()) {
    // port_number() also gives 0 for a number that does not fit a port, so 70000 is refused here
    // too.
    if (url->port_number() == 0)
      return std::unexpected(std::string("invalid endpoint port"));
    origin.port = url->port_number();
  }
  // The path stays percent-encoded, ready to be used in a request target.
  std::string path(url->encoded_path());
  while (!path.empty() && path.back() == '/')
    path.pop_back();
  return std::pair{std::move(origin), std::move(path)};
}

// Starts with a space so that it can be appended to a message: 3 tries give " (after 3 tries)", a
// single try gives nothing.
std::string HttpFailure::tries_note() const { return tries > 1 ? fmt::format(" (after {} tries)", tries) : ""; }

// Compares exactly, which works because send() stores the names in lower case. The first of
// several equal names wins. The pointer leads into this response and is valid only while its
// headers stay unchanged; it is null when there is no such header.
const std::string* HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name)
      return &value;
  return nullptr;
}

// Set up once by create() and used for each new connection of the client. A client for plain http
// has none, and send() tells the two apart by that.
struct HttpClient::Tls {
  ssl::context context{ssl::context::tls_client};
};

// One connection with an io_context of its own, run by the calling thread for each step.
class HttpConnection {
public:
  // Keeps references to the origin and the settings, so the client that owns them must outlive the
  // connection. The tls argument decides which of the two streams exists, and exactly one does
  // from here on. Nothing is connected yet.
  HttpConnection(const HttpOrigin& origin, const HttpSettings& settings, ssl::context* tls)
      : origin_(origin), settings_(settings) {
    if (tls != nullptr)
      secure_.emplace(ioc_, *tls);
    else
      plain_.emplace(ioc_);
    // The parser reads as much as the buffer has room for: without room, it reads 512 bytes at a time.
    buffer_.reserve(read_ahead);
  }

  // Empty on success, else the failure.
  std::optional<HttpFailure> connect() {
    error_code ec;
    tcp::resolver resolver(ioc_);
    // Bounded by the system resolver's own time-out.
    auto endpoints = resolver.resolve(origin_.host, std::to_string(origin_.port), ec);
    if (ec)
      return HttpFailure{fmt::format("cannot resolve {}: {}", origin_.host, ec.message()), true, {}};
    // The handler that run() supplies takes an error and a byte count, so the lambda drops the
    // endpoint and passes 0.
    ec = run(settings_.connect_timeout, [&](auto handler) {
      lowest().async_connect(endpoints, [handler](error_code e, const tcp::endpoint&) mutable { handler(e, 0); });
    });
    if (ec)
      return HttpFailure{fmt::format("cannot connect to {}: {}", where(), message(ec)), true, {}};
    // Small writes go out at once instead of waiting for earlier ones to be acknowledged. Failing
    // to set this costs only speed, so ec is not looked at.
    lowest().socket().set_option(tcp::no_delay(true), ec);
    if (!secure_)
      return std::nullopt;

    SSL* handle = secure_->native_handle();
    // Tells the server which host is wanted, so that it can pick the matching certificate. The TLS
    // extension allows only names, not addresses.
    if (!is_ip_literal(origin_.host))
      ::SSL_set_tlsext_host_name(handle, origin_.host.c_str());
    secure_->set_verify_mode(ssl::verify_peer);
    // The certificate must also be issued for this host, not just be signed by a known authority.
    // This has to be set before the handshake, which does the check.
    secure_->set_verify_callback(ssl::host_name_verification(origin_.host));
    // The handshake gets the full connect time-out again, so connecting with TLS may take up to
    // twice that, plus the name lookup.
    ec = run(settings_.connect_timeout, [&](auto handler) {
      secure_->async_handshake(ssl::stream_base::client, [handler](error_code e) mutable { handler(e, 0); });
    });
    if (ec) {
      // A certificate or protocol failure stays one on the next try.
      bool transient = ec == beast::error::timeout || ec.category() != asio::error::get_ssl_category();
      return HttpFailure{fmt::format("TLS handshake with {} failed: {}", where(), message(ec)), transient, {}};
    }
    return std::nullopt;
  }

  error_code write(std::string_view head, std::span<const std::byte> body) {
    if (auto ec = write_all(asio::buffer(head.data(), head.size())); ec)
      return ec;
    // The time-out applies to each slice, not to the whole body, so a slow but steady upload goes
    // on. A body of 2.5 MiB goes out as 1, 1 and 0.5 MiB.
    for (std::size_t at = 0; at < body.size(); at += write_slice) {
      std::size_t n = std::min(write_slice, body.size() - at);
      if (auto ec = write_all(asio::buffer(body.data() + at, n)); ec)
        return ec;
    }
    return {};
  }

  error_code read_head() {
    // A parser handles one message only, so each answer gets a new one. The buffer stays, as it
    // may receive body bytes along with the header.
    parser_.emplace();
    // Beast limits a body by default, which would make the read of a large object fail.
    parser_->body_limit(boost::none);
    parser_->header_limit(64 * 1024);
    return run(settings_.io_timeout, [&](auto handler) {
      with_stream([&](auto& stream) { http::async_read_header(stream, buffer_, *parser_, handler); });
    });
  }

  // Up to buffer.size() bytes of the body; 0 once it is whole.
  std::expected<std::size_t, error_code> read_body(std::span<std::byte> buffer) {
    // Once a failure has been kept, each later read reports it again and leaves the stream alone.
    if (pending_)
      return std::unexpected(pending_);
    if (parser_->is_done() || buffer.empty())
      return 0;
    auto& body = parser_->get().body();
    // The parser moves data forward and lowers size as it fills the buffer. With 64 KiB offered
    // and 24 KiB left over in size, 40 KiB were filled.
    body.data = buffer.data();
    body.size = buffer.size();
    error_code ec = run(settings_.io_timeout, [&](auto handler) {
      with_stream([&](auto& stream) { http::async_read(stream, buffer_, *parser_, handler); });
    });
    const std::size_t filled = buffer.size() - body.size;
    // A full buffer is no failure. Bytes that came before a failure are handed on first, and the
    // failure is kept for the next read: the stream is not read again past its end.
    if (ec && ec != http::error::need_buffer) {
      if (filled == 0)
        return std::unexpected(ec);
      pending_ = ec;
    }
    return filled;
  }

  // Valid only after read_head(), which creates the parser.
  const http::response_parser<http::buffer_body>& parser() const { return *parser_; }
  bool done() const { return parser_ && parser_->is_done(); }
  // Whether the answer came whole and the connection can carry another request.
  bool reusable() const { return done() && parser_->keep_alive() && buffer_.size() == 0; }
  // Has a meaning only after mark_idle() has set the time.
  bool fresh() const { return Clock::now() - idle_since_ < idle_limit; }
  void mark_idle() { idle_since_ = Clock::now(); }

  std::string where() const { return origin_.authority(); }
  // Names the time-out of the last operation run, so it should be called before another one
  // starts.
  std::string message(error_code ec) const {
    if (ec == beast::error::timeout)
      return fmt::format("no progress within {} ms", timeout_used_.count());
    if (ec == http::error::end_of_stream || ec == asio::error::eof)
      return "the connection was closed";
    return ec.message();
  }

private:
  // The time-outs belong to the TCP stream, which lies beneath the TLS one.
  beast::tcp_stream& lowest() { return secure_ ? beast::get_lowest_layer(*secure_) : *plain_; }

  // The two streams have different types, so the callers pass a generic lambda that is compiled
  // for both.
  template <class F> void with_stream(F&& f) {
    if (secure_)
      f(*secure_);
    else
      f(*plain_);
  }

  error_code write_all(asio::const_buffer buffer) {
    return run(settings_.io_timeout,
               [&](auto handler) { with_stream([&](auto& stream) { asio::async_write(stream, buffer, handler); }); });
  }

  // Starts one operation, then runs the io_context until it completes or its time-out closes the
  // connection.
  template <class Initiate> error_code run(std::chrono::milliseconds timeout, Initiate&& initiate) {
    timeout_used_ = timeout;
    lowest().expires_after(timeout);
    error_code result = asio::error::would_block;
    // The handler writes to a local variable, which is valid because run() below returns only
    // after the handler was called.
    initiate([&result](error_code ec, std::size_t) { result = ec; });
    // An io_context that ran out of work stays stopped, and without the restart the next run()
    // would return at once.
    ioc_.restart();
    ioc_.run();
    // Removes the deadline, so that it does not carry over to a connection waiting in the idle
    // list.
    lowest().expires_never();
    return result;
  }

  const HttpOrigin& origin_;
  const HttpSettings& settings_;
  // Declared before the streams that use it, so that it is destroyed after them.
  asio::io_context ioc_{1};
  std::optional<beast::tcp_stream> plain_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure_;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  error_code pending_;
  Clock::time_point idle_since_;
  std::chrono::milliseconds timeout_used_{0};
};

// ---- HttpBodyReader ----

HttpBodyReader::HttpBodyReader(std::shared_ptr<const HttpClient> client, std::unique_ptr<HttpConnection> connection,
                               HttpResponse head, std::optional<std::uint64_t> length)
    : client_(std::move(client)), connection_(std::move(connection)), head_(std::move(head)), length_(length) {
  // An answer with no body, such as one with Content-Length: 0, is already whole after its header,
  // so its connection goes back before any read.
  done_ = connection_->done();
  if (done_)
    client_->give_back(std::move(connection_));
}

// Defined here, where HttpConnection is a complete type. A reader destroyed before the end closes
// its connection, since the unread rest of the body would stand before the next answer.
HttpBodyReader::~HttpBodyReader() = default;

HttpResult<std::size_t> HttpBodyReader::read(std::span<std::byte> buffer) {
  if (done_)
    return 0;
  // The connection is gone although the body was not whole: an earlier read failed. Reading on
  // cannot help, so this failure is not marked as transient.
  if (!connection_)
    return std::unexpected(HttpFailure{"the answer can no longer be read", false, {}});
  auto n = connection_->read_body(buffer);
  if (!n) {
    std::string text =
        fmt::format("reading the answer from {} failed: {}", connection_->where(), connection_->message(n.error()));
    // Dropped only after the text is built, which still asks the connection for its name and
    // message.
    connection_.reset();
    return std::unexpected(HttpFailure{std::move(text), true, {}});
  }
  // The connection goes back together with the last bytes, not at the later read that returns 0.
  if (connection_->done()) {
    done_ = true;
    client_->give_back(std::move(connection_));
  }
  return *n;
}

// ---- HttpClient ----

HttpClient::HttpClient(HttpOrigin origin, HttpSettings settings) : origin_(std::move(origin)), settings_(settings) {}
HttpClient::~HttpClient() = default;

// The client is made as a shared_ptr because open() hands shared ownership of it to each reader.
// Only an https origin loads the system's trusted certificates, and failing to do so means no
// client.
std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpOrigin origin, HttpSettings settings) {
  auto client = std::make_shared<HttpClient>(std::move(origin), settings);
  if (client->origin_.tls) {
    client->tls_ = std::make_unique<Tls>();
    error_code ec;
    client->tls_->context.set_default_verify_paths(ec);
    if (ec)
      return std::unexpected(fmt::format("cannot load the trusted certificates: {}", ec.message()));
    client->tls_->context.set_verify_mode(ssl::verify_peer);
  }
  return client;
}

// Takes the connection returned last, the one most likely to be still open. Those idle for too
// long are closed on the way. Null means that the caller has to connect.
std::unique_ptr<HttpConnection> HttpClient::take_idle() const {
  std::lock_guard lock(idle_mutex_);
  while (!idle_.empty()) {
    std::unique_ptr<HttpConnection> connection = std::move(idle_.back());
    idle_.pop_back();
    if (connection->fresh())
      return connection;
  }
  return nullptr;
}

void HttpClient::give_back(std::unique_ptr<HttpConnection> connection) const {
  // Returning without storing it destroys the connection, which closes it.
  if (!connection->reusable())
    return;
  connection->mark_idle();
  std::lock_guard lock(idle_mutex_);
  if (idle_.size() < idle_connections)
    idle_.push_back(std::move(connection));
}

// Returns the connection with the header read and the body still to come, and fills in head and
// length.
HttpResult<std::unique_ptr<HttpConnection>> HttpClient::send(const HttpRequest& request, HttpResponse& head,
                                                             std::optional<std::uint64_t>& length) const {
  std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", request.method, request.target, origin_.authority());
  for (const auto& [name, value] : request.headers)
    text += fmt::format("{}: {}\r\n", name, value);
  // A PUT or POST without a body still states a length of 0, so that the server does not have to
  // guess; a GET without one says nothing.
  if (!request.body.empty() || request.method == "PUT" || request.method == "POST")
    text += fmt::format("Content-Length: {}\r\n", request.body.size());
  text += "\r\n";

  // Only a pass on a kept connection can lead to another one; a pass on a new connection returns
  // either way.
  while (true) {
    std::unique_ptr<HttpConnection> connection = take_idle();
    const bool reused = connection != nullptr;
    if (!reused) {
      connection = std::make_unique<HttpConnection>(origin_, settings_, tls_ ? &tls_->context : nullptr);
      if (auto failed = connection->connect())
        return std::unexpected(std::move(*failed));
    }
    error_code ec = connection->write(text, request.body);
    if (!ec)
      ec = connection->read_head();
    if (ec) {
      // A kept connection that the other side closed meanwhile: the request goes out again at once
      // on a new one.
      if (reused && (ec == http::error::end_of_stream || ec == asio::error::eof ||
                     ec == asio::error::connection_reset || ec == asio::error::broken_pipe))
        continue;
      return std::unexpected(HttpFailure{
          fmt::format("exchange with {} failed: {}", connection->where(), connection->message(ec)), true, {}});
    }
    const auto& answer = connection->parser().get();
    head.status = answer.result_int();
    head.reason = std::string(answer.reason());
    head.headers.clear();
    for (const auto& field : answer) {
      std::string name(field.name_string());
      // Header names ignore case, and header() relies on lower case. The unsigned char matters
      // because tolower is undefined for negative values.
      std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      head.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    // Stays empty when the answer does not state its length, as with a chunked body.
    length.reset();
    if (auto content_length = connection->parser().content_length())
      length = *content_length;
    return connection;
  }
}

namespace {
// Reads what is left of the body, up to the limit.
std::expected<std::string, HttpFailure> read_small_body(HttpBodyReader& reader) {
  std::string out;
  std::array<std::byte, 16 * 1024> chunk;
  while (out.size() < small_body_limit) {
    auto n = reader.read(chunk);
    if (!n)
      return std::unexpected(std::move(n).error());
    if (*n == 0)
      break;
    out.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  return out;
}
} // namespace

HttpResult<std::unique_ptr<HttpBodyReader>> HttpClient::open(const HttpRequest& request) const {
  HttpResponse head;
  std::optional<std::uint64_t> length;
  auto connection = send(request, head, length);
  if (!connection)
    return std::unexpected(std::move(connection).error());
  // Copied first, because head is moved away in the next statement.
  const unsigned status = head.status;
  auto reader = std::make_unique<HttpBodyReader>(shared_from_this(), std::move(*connection), std::move(head), length);
  if (status >= 200 && status < 300)
    return reader;
  // The store's explanation is in the body of the error. If it cannot be read, the status is still
  // reported, with an empty body.
  auto body = read_small_body(*reader);
  HttpResponse answer = reader->head();
  if (body)
    answer.body = std::move(*body);
  // Any status outside 200 to 299 ends up here, redirects included. Braces evaluate from left to
  // right, so the text is built before answer is moved.
  return std::unexpected(
      HttpFailure{fmt::format("{} {}", answer.status, answer.reason), transient_status(status), std::move(answer)});
}

// For answers small enough to hold in memory. A failure while the body is read fails the whole
// exchange, though the status was good.
HttpResult<HttpResponse> HttpClient::exchange(const HttpRequest& request) const {
  auto reader = open(request);
  if (!reader)
    return std::unexpected(std::move(reader).error());
  auto body = read_small_body(**reader);
  if (!body)
    return std::unexpected(std::move(body).error());
  HttpResponse answer = (*reader)->head();
  answer.body = std::move(*body);
  return answer;
}

std::chrono::milliseconds HttpClient::backoff(int tries_done) const {
  // One generator per thread, so that no lock is needed.
  thread_local std::minstd_rand random{std::random_device{}()};
  // Doubles with each try. With a first pause of 100 ms, 3 tries done give 100 * 4 = 400 ms, of
  // which 200 to 400 ms are waited. The cap of 16 keeps the shift in range; tries_done must be at
  // least 1.
  auto pause = settings_.first_backoff * (1LL << std::min(tries_done - 1, 16));
  pause = std::min<std::chrono::milliseconds>(pause, settings_.max_backoff);
  // Between half and all of it, so that many callers that failed together do not retry together.
  std::uniform_int_distribution<long long> spread(pause.count() / 2, pause.count());
  return std::chrono::milliseconds(spread(random));
}

void sleep_for_backoff(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

} // namespace qx::storage::detail
