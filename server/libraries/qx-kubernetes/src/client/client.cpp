/*
 * Sends each Kubernetes API call as one HTTP/1.1 request over a fresh connection, plain or TLS.
 * KubeClient::create checks the configuration and builds the TLS context once. After that, request
 * and stream build a message and hand it to open, which resolves, connects, shakes hands, writes
 * and reads just the response header. What comes back is the status and a ChannelStream that pulls
 * the body on demand. request drains that body and parses it as JSON, while stream passes it to
 * the caller unless the status is 400 or above. Failures travel as ClientFailure values whose kind
 * tells time-outs, connection, TLS, API and decoding apart.
 */
#include "qx/kubernetes/client.hpp"
#include "qx/objects/base64.hpp"

#include <fstream>
#include <iterator>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

namespace qx::kubernetes {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

// With as_tuple the error code comes back as the first element of the result and is not thrown, so
// the awaits below unpack it and test it.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// Size of the buffer inside a ChannelStream, and so the most that one call of next() can return.
constexpr std::size_t chunk_size = 65536;
// The largest JSON answer read whole.
constexpr std::size_t answer_limit = 256 * 1024 * 1024;

// The status stays 0 and the reason empty. Only api_failure fills them, so even a Decode failure
// after a 200 answer carries status 0.
ClientFailure failure(ClientFailure::Kind kind, std::string text) {
  return ClientFailure{kind, 0, {}, std::move(text)};
}

// The failure of an operation on the connection: a time-out, a broken connection, or TLS.
ClientFailure io_failure(std::string_view stage, const boost::system::error_code& ec) {
  // The stream reports this when a deadline set with expires_after passes. It is tested first
  // because the last return would otherwise file it under Connect.
  if (ec == beast::error::timeout)
    return failure(ClientFailure::Kind::Pipeline, fmt::format("{}: operation timed out", stage));
  // A peer that closed the connection mid-handshake broke it; certificates and protocol are TLS's own.
  if (ec == ssl::error::stream_truncated)
    return failure(ClientFailure::Kind::Connect, fmt::format("{}: {}", stage, ec.message()));
  // OpenSSL's own errors and those of asio's TLS stream live in two categories. The
  // truncated-stream code belongs to the second, so its test has to stay above this one.
  if (ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category())
    return failure(ClientFailure::Kind::Tls, fmt::format("{}: {}", stage, ec.message()));
  // Everything else ends up here, including refused or reset connections and malformed HTTP; the
  // stage in the text tells them apart.
  return failure(ClientFailure::Kind::Connect, fmt::format("{}: {}", stage, ec.message()));
}

// The failure an error status stands for; the Status object's message and reason when the body holds one.
ClientFailure api_failure(unsigned status, std::string_view body) {
  std::string message;
  std::string reason;
  boost::system::error_code ec;
  // The overload with an error code is used because the body may be no JSON at all, such as a
  // proxy's HTML page; that case falls through to the raw text.
  json::value parsed = json::parse(body, ec);
  if (!ec && parsed.is_object()) {
    const json::object& o = parsed.get_object();
    if (auto* m = o.if_contains("message"); m && m->is_string())
      message = std::string(m->get_string());
    if (auto* r = o.if_contains("reason"); r && r->is_string())
      reason = std::string(r->get_string());
  }
  // Without a usable message the first 200 bytes of the body stand in for it; an empty body leaves
  // it empty.
  if (message.empty())
    message = std::string(body.substr(0, 200));
  // A 404 with message "no such pod" and reason "NotFound" starts "ApiError: no such pod: NotFound
  // (ErrorResponse". If the body gave no reason, the standard phrase "Not Found" takes that place
  // in the text, while the reason field stays empty. The {:?} format quotes and escapes the
  // strings.
  ClientFailure f{ClientFailure::Kind::Api, status, reason,
                  fmt::format("ApiError: {}: {} (ErrorResponse {{ status: \"Failure\", message: {:?}, reason: {:?}, "
                              "code: {} }})",
                              message,
                              reason.empty() ? std::string(http::obsolete_reason(http::status(status))) : reason,
                              message, reason, status)};
  return f;
}

// Gives nullopt when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The connection of one request: plain TCP, or TLS over it.
class Channel {
public:
  virtual ~Channel() = default;
  // Reaches the TCP layer, where connecting and the deadlines live. A deadline set there also
  // bounds the TLS operations that run on top of it.
  virtual beast::tcp_stream& tcp() = 0;
  virtual asio::awaitable<boost::system::error_code> write(http::request<http::string_body>& request) = 0;
  // Reading the header can pull in the first bytes of the body, which stay in the buffer. The same
  // buffer and parser must therefore be passed to read_some afterwards.
  virtual asio::awaitable<boost::system::error_code> read_header(beast::flat_buffer& buffer,
                                                                 http::response_parser<http::buffer_body>& parser) = 0;
  virtual asio::awaitable<boost::system::error_code> read_some(beast::flat_buffer& buffer,
                                                               http::response_parser<http::buffer_body>& parser) = 0;
};

// One implementation serves both kinds of connection, since Beast's functions work on either
// stream type and get_lowest_layer returns a plain TCP stream itself.
template <class Stream> class ChannelOf final : public Channel {
public:
  template <class... Args> explicit ChannelOf(Args&&... args) : stream_(std::forward<Args>(args)...) {}
  // Gives the concrete stream, which open needs for the TLS steps that Channel does not offer.
  Stream& stream() { return stream_; }
  beast::tcp_stream& tcp() override { return beast::get_lowest_layer(stream_); }
  asio::awaitable<boost::system::error_code> write(http::request<http::string_body>& request) override {
    // The write refers to the request without copying it, so the caller has to keep it alive until
    // this completes; open holds it in its own coroutine frame.
    auto [ec, n] = co_await http::async_write(stream_, request, tuple_awaitable);
    (void)n;
    co_return ec;
  }
  asio::awaitable<boost::system::error_code> read_header(beast::flat_buffer& buffer,
                                                         http::response_parser<http::buffer_body>& parser) override {
    auto [ec, n] = co_await http::async_read_header(stream_, buffer, parser, tuple_awaitable);
    (void)n;
    co_return ec;
  }
  asio::awaitable<boost::system::error_code> read_some(beast::flat_buffer& buffer,
                                                       http::response_parser<http::buffer_body>& parser) override {
    auto [ec, n] = co_await http::async_read_some(stream_, buffer, parser, tuple_awaitable);
    (void)n;
    co_return ec;
  }

private:
  Stream stream_;
};

using PlainChannel = ChannelOf<beast::tcp_stream>;
using TlsChannel = ChannelOf<beast::ssl_stream<beast::tcp_stream>>;

// Owns the connection, the bytes already read past the header and the parser, so the body can be
// read long after open has returned. Destroying it closes the connection.
class ChannelStream final : public ResponseStream {
public:
  ChannelStream(std::unique_ptr<Channel> channel, beast::flat_buffer buffer,
                std::unique_ptr<http::response_parser<http::buffer_body>> parser, std::chrono::milliseconds idle,
                bool endless)
      : channel_(std::move(channel)), buffer_(std::move(buffer)), parser_(std::move(parser)), idle_(idle),
        endless_(endless) {}

  // Yields the next piece of the body, nullopt at its end, or a failure. It loops because a read
  // may consume only chunk framing and bring no body bytes; an empty string is never returned as a
  // piece.
  asio::awaitable<std::expected<std::optional<std::string>, ClientFailure>> next() override {
    using Out = std::expected<std::optional<std::string>, ClientFailure>;
    while (!parser_->is_done()) {
      // The parser moves data forward and lowers size as it fills the buffer, so both are reset
      // before each read.
      auto& body = parser_->get().body();
      body.data = chunk_.data();
      body.size = chunk_.size();
      // The deadline is renewed for each read, so idle_ limits the silence between reads and not
      // the length of the whole body. An endless stream may stay quiet for any time.
      if (endless_)
        channel_->tcp().expires_never();
      else
        channel_->tcp().expires_after(idle_);
      boost::system::error_code ec = co_await channel_->read_some(buffer_, *parser_);
      // This code only says that chunk_ is full while more body follows, which is normal for a
      // large answer.
      if (ec == http::error::need_buffer)
        ec = {};
      // What is left in size is the unused room: with 65000 of 65536 bytes left, 536 arrived.
      const std::size_t got = chunk_.size() - parser_->get().body().size;
      if (ec && ec != http::error::end_of_stream)
        co_return Out(std::unexpect, io_failure("error reading a response body", ec));
      if (got > 0)
        co_return Out(std::in_place, std::string(chunk_.data(), got));
      // The peer closed the connection with nothing more to read, which ends the body just as a
      // finished parser does.
      if (ec == http::error::end_of_stream)
        break;
    }
    co_return Out(std::in_place, std::nullopt);
  }

private:
  std::unique_ptr<Channel> channel_;
  beast::flat_buffer buffer_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
  std::array<char, chunk_size> chunk_{};
  std::chrono::milliseconds idle_;
  bool endless_;
};

// The state between header and body: the status is known, so the caller can decide what to do with
// a body that is still unread.
struct Opened {
  unsigned status;
  std::unique_ptr<ChannelStream> body;
};

} // namespace

// Keeps the characters that need no escaping in a URL and writes every other byte as % and two hex
// digits: "app=web" becomes "app%3Dweb" and a space "%20". Bytes are taken as unsigned so that
// those above 127 format as two digits, as in "%C3%A9" for an accented e.
std::string query_escape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// --- the client ------------------------------------------------------------------------------------

KubeClient::KubeClient(ClusterConfig config) : config_(std::move(config)) {}
KubeClient::~KubeClient() = default;

std::expected<std::shared_ptr<KubeClient>, std::string> KubeClient::create(ClusterConfig config) {
  if (config.host.empty())
    return std::unexpected(std::string("the cluster has no server address"));
  if (config.scheme != "https" && config.scheme != "http")
    return std::unexpected(fmt::format("unsupported server scheme '{}'", config.scheme));
  std::shared_ptr<KubeClient> client(new KubeClient(std::move(config)));
  if (client->config_.scheme == "https") {
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    // With these versions switched off, TLS 1.2 is the lowest that can be agreed on.
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    tls->set_verify_mode(ssl::verify_peer, ec);
    const ClusterConfig& c = client->config_;
    // A configured authority takes the place of the system's trust store and is not added to it.
    if (c.ca_pem) {
      tls->add_certificate_authority(asio::buffer(*c.ca_pem), ec);
      if (ec)
        return std::unexpected(fmt::format("invalid certificate authority: {}", ec.message()));
    } else {
      tls->set_default_verify_paths(ec);
      if (ec)
        return std::unexpected(fmt::format("cannot load the system's trust store: {}", ec.message()));
    }
    if (c.client_certificate_pem || c.client_key_pem) {
      if (!c.client_certificate_pem || !c.client_key_pem)
        return std::unexpected(std::string("a client certificate needs both the certificate and its key"));
      // The certificate goes in before the key because OpenSSL compares a new key with the
      // certificate already loaded; a pair that does not match then fails here as an invalid
      // client key.
      tls->use_certificate_chain(asio::buffer(*c.client_certificate_pem), ec);
      if (ec)
        return std::unexpected(fmt::format("invalid client certificate: {}", ec.message()));
      tls->use_private_key(asio::buffer(*c.client_key_pem), ssl::context::pem, ec);
      if (ec)
        return std::unexpected(fmt::format("invalid client key: {}", ec.message()));
    }
    // Set for https only. For http the pointer stays null, which open takes as the order to use a
    // plain connection.
    client->tls_ = std::move(tls);
  }
  return client;
}

namespace {

// Picks one credential: the token file, then the fixed token, then user name and password.
// make_request calls this for each request, so a token file replaced on disk takes effect with the
// next one. A file that cannot be opened falls through to the next choice.
std::optional<std::string> authorization_of(const ClusterConfig& c) {
  if (c.token_file) {
    if (auto token = read_file(*c.token_file)) {
      // Token files often end in a newline, which must not get into a header value: "abc\n" gives
      // "Bearer abc".
      while (!token->empty() && (token->back() == '\n' || token->back() == '\r' || token->back() == ' '))
        token->pop_back();
      return "Bearer " + *token;
    }
  }
  if (c.token)
    return "Bearer " + *c.token;
  if (c.username && c.password)
    return "Basic " + objects::base64_encode(*c.username + ":" + *c.password);
  return std::nullopt;
}

// Connects, sends the request and reads the answer's header.
asio::awaitable<std::expected<Opened, ClientFailure>> open(const ClusterConfig& config, ssl::context* tls,
                                                           std::chrono::milliseconds timeout,
                                                           http::request<http::string_body> request, bool endless) {
  using Out = std::expected<Opened, ClientFailure>;
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(config.host, config.port, tuple_awaitable);
  if (rec)
    co_return Out(std::unexpect, failure(ClientFailure::Kind::Connect,
                                         fmt::format("error trying to connect: dns error: {}", rec.message())));

  std::unique_ptr<Channel> channel;
  if (tls != nullptr) {
    auto made = std::make_unique<TlsChannel>(executor, *tls);
    // The override changes only the name that is announced and checked; the connection still goes
    // to config.host.
    const std::string server_name = config.tls_server_name.value_or(config.host);
    // Server name indication is defined for DNS names only, so it is left out for a literal
    // address.
    if (!is_ip_address(server_name))
      SSL_set_tlsext_host_name(made->stream().native_handle(), server_name.c_str());
    // Ties the certificate to this server. Verifying the chain alone would accept any certificate
    // of a trusted authority. It must be set before the handshake.
    made->stream().set_verify_callback(ssl::host_name_verification(server_name));
    channel = std::move(made);
  } else {
    channel = std::make_unique<PlainChannel>(executor);
  }
  // One deadline covers connecting, the handshake, writing the request and reading the header. It
  // is not renewed between them, so a slow handshake leaves less time for the answer.
  // ChannelStream sets its own for the body.
  channel->tcp().expires_after(timeout);
  auto [cec, endpoint] = co_await channel->tcp().async_connect(endpoints, tuple_awaitable);
  (void)endpoint;
  if (cec)
    co_return Out(std::unexpect, io_failure("error trying to connect", cec));
  if (tls != nullptr) {
    // The cast holds because the same test of tls chose TlsChannel above.
    auto& stream = static_cast<TlsChannel&>(*channel).stream();
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, tuple_awaitable);
    if (hec)
      co_return Out(std::unexpect, io_failure("error trying to connect: TLS handshake failed", hec));
  }
  // Derives Content-Length from the body, so it has to run after the caller has filled the body
  // in.
  request.prepare_payload();
  if (auto wec = co_await channel->write(request))
    co_return Out(std::unexpect, io_failure("error sending the request", wec));
  beast::flat_buffer buffer;
  auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
  // Beast stops a response at 8 MiB by default. A stream that is not endless is held to this limit
  // too; an endless one has none, since its total keeps growing.
  parser->body_limit(answer_limit);
  if (endless)
    parser->body_limit(boost::none);
  if (auto hec = co_await channel->read_header(buffer, *parser))
    co_return Out(std::unexpect, io_failure("error reading the answer", hec));
  const unsigned status = parser->get().result_int();
  co_return Opened{status, std::make_unique<ChannelStream>(std::move(channel), std::move(buffer), std::move(parser),
                                                           timeout, endless)};
}

http::request<http::string_body> make_request(const ClusterConfig& c, http::verb verb, const std::string& target) {
  http::request<http::string_body> request{verb, c.base_path + target, 11};
  // The configured port is written even when it is the scheme's default, as in "example:443".
  request.set(http::field::host, c.port.empty() ? c.host : c.host + ":" + c.port);
  request.set(http::field::user_agent, "qx-server");
  request.set(http::field::accept, "application/json");
  // Each request has its own connection, so the server is told to close it after the answer.
  request.keep_alive(false);
  if (auto auth = authorization_of(c))
    request.set(http::field::authorization, *auth);
  return request;
}

// Joins the pieces until next() reports the end. A failure midway drops what was gathered, so
// callers get a whole body or an error.
asio::awaitable<std::expected<std::string, ClientFailure>> read_all(ResponseStream& body) {
  std::string all;
  while (true) {
    auto chunk = co_await body.next();
    if (!chunk)
      co_return std::unexpected(std::move(chunk).error());
    if (!*chunk)
      co_return all;
    all += **chunk;
  }
}

} // namespace

asio::awaitable<std::expected<json::value, ClientFailure>> KubeClient::request(Method method, std::string target,
                                                                               std::optional<json::value> body) const {
  using Out = std::expected<json::value, ClientFailure>;
  // Every method other than the three named here is sent as DELETE.
  const http::verb verb = method == Method::Get    ? http::verb::get
                          : method == Method::Post ? http::verb::post
                          : method == Method::Put  ? http::verb::put
                                                   : http::verb::delete_;
  http::request<http::string_body> request = make_request(config_, verb, target);
  if (body) {
    request.set(http::field::content_type, "application/json");
    request.body() = json::serialize(*body);
  }
  // open borrows config_ and tls_ by reference and pointer, so the client has to stay alive while
  // this is awaited.
  auto opened = co_await open(config_, tls_.get(), timeout_, std::move(request), false);
  if (!opened)
    co_return Out(std::unexpect, std::move(opened).error());
  // The body is read before the status is judged, because the error message of a failed call is in
  // it.
  auto text = co_await read_all(*opened->body);
  if (!text)
    co_return Out(std::unexpect, std::move(text).error());
  if (opened->status >= 400)
    co_return Out(std::unexpect, api_failure(opened->status, *text));
  // An empty body is a valid answer here and becomes JSON null; the parser would reject it as
  // incomplete.
  if (text->empty())
    co_return json::value(nullptr);
  boost::system::error_code ec;
  json::value parsed = json::parse(*text, ec);
  if (ec)
    co_return Out(std::unexpect,
                  failure(ClientFailure::Kind::Decode, fmt::format("Error deserializing response: {}", ec.message())));
  co_return parsed;
}

asio::awaitable<std::expected<std::unique_ptr<ResponseStream>, ClientFailure>> KubeClient::stream(std::string target,
                                                                                                  bool endless) const {
  using Out = std::expected<std::unique_ptr<ResponseStream>, ClientFailure>;
  http::request<http::string_body> request = make_request(config_, http::verb::get, target);
  // Replaces the JSON type set by make_request, as a streamed body may be plain text such as a
  // log.
  request.set(http::field::accept, "*/*");
  auto opened = co_await open(config_, tls_.get(), timeout_, std::move(request), endless);
  if (!opened)
    co_return Out(std::unexpect, std::move(opened).error());
  if (opened->status >= 400) {
    auto text = co_await read_all(*opened->body);
    // If the error body cannot be read either, the status is still reported, with an empty
    // message.
    co_return Out(std::unexpect, api_failure(opened->status, text.value_or(std::string())));
  }
  co_return Out(std::in_place, std::move(opened->body));
}

} // namespace qx::kubernetes
