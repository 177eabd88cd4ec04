#pragma once
// HTTP servers: at creation every address is bound and the protocol (TLS or plain) is chosen once;
// serving runs one listener per bound socket until the shutdown signal. Each connection speaks
// HTTP/1.1, or HTTP/2 when the client opens with the HTTP/2 preface (plain) or agrees on "h2"
// through ALPN (TLS).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qx/error.hpp"
#include "qx/http/http.hpp"
#include "qx/objects/types/addresses.hpp"

namespace qx::http {

using objects::AddressList;
using objects::SocketAddress;

// Waits until the process-wide shutdown is signalled. Called once per task that needs to know;
// the wait must complete early when cancelled.
using ShutdownWait = std::function<boost::asio::awaitable<void>()>;

// Limits that protect the server from large, slow or idle clients. Request bodies are read only as
// handlers ask for them, so what a connection holds of a body is bounded by what its handlers read
// (and, for HTTP/2, by the flow-control windows below); each request's own time-out covers its body.
struct ServerLimits {
  // The request line and header fields together; larger heads get 431.
  std::size_t max_header_bytes = 32 * 1024;
  // From waiting for a request (also on an idle keep-alive connection) to its complete head.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
  // The longest pause within a body while a handler waits for it.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds tls_handshake_timeout{std::chrono::seconds(10)};
  // After an answer that left part of its request's body unread, the connection closes; until then
  // what the client still sends is read and dropped for this long at most, so that the client can
  // read the answer instead of having its connection reset.
  std::chrono::milliseconds unread_body_linger{std::chrono::seconds(2)};
  // An HTTP/2 connection without open streams for this long is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // How long open connections may finish their requests after shutdown.
  std::chrono::milliseconds shutdown_grace{std::chrono::seconds(10)};
  std::uint32_t max_concurrent_streams = 100;
  // HTTP/2 flow control: the body bytes a stream may send before its handler reads them, and the
  // bytes a connection may have in flight.
  std::uint32_t stream_window_bytes = 256 * 1024;
  std::uint32_t connection_window_bytes = 1024 * 1024;
  // The HTTP/2 streams of a connection whose bodies are read at one time; the others wait their
  // turn. A JSON body is gathered whole (up to 2 MiB), so this bounds what one connection's handlers
  // hold of bodies.
  std::size_t body_reads_per_connection = 8;
  // HTTP/2 stream resets from the client: this many at once, refilled by this many a second; a
  // client that resets faster (each reset a request begun and dropped) has its connection ended with
  // GOAWAY ENHANCE_YOUR_CALM.
  std::uint32_t stream_reset_burst = 1000;
  std::uint32_t stream_resets_per_second = 33;
};

// An I/O failure: the system's code and message.
struct IoError {
  int code = 0;
  std::string category;
  std::string message;
};

class HttpServerError {
public:
  // The numbers are the codes. 2 (StdTcpListener) is never raised: a TLS listener serves from its
  // acceptor as it is, with no conversion into a blocking listener that could fail.
  enum class Kind : std::uint8_t { Server = 0, Bind = 1, JoinHandle = 3, Tls = 4 };

  static HttpServerError server(std::string listener, IoError error);
  static HttpServerError bind(std::string address, IoError error);
  static HttpServerError join_handle(std::string text);
  // A configured certificate or key that cannot be used.
  static HttpServerError tls(std::string folder, std::string text);

  static constexpr std::string_view type_name = "HttpServerError";
  Kind kind() const { return kind_; }
  std::uint16_t code() const { return static_cast<std::uint16_t>(kind_); }
  ApiError api_error() const { return ApiError::InternalError; }
  std::string message() const;
  // The variant and each field on a line of its own.
  std::string debug() const;

private:
  Kind kind_ = Kind::Server;
  std::string subject; // listener name, address or folder
  IoError io;
  std::string text;
};

class HttpServer {
public:
  struct State;

  explicit HttpServer(std::unique_ptr<State> state);
  HttpServer(HttpServer&&) noexcept;
  HttpServer& operator=(HttpServer&&) noexcept;
  ~HttpServer();

  // The local address of each listener, in order; a configured port 0 shows the chosen port.
  Result<std::vector<SocketAddress>> local_addresses() const;

  // Serves every listener until the shutdown signal, then lets open connections finish within the
  // grace period. Gives the last listener failure, if any. A server is served once.
  boost::asio::awaitable<std::expected<void, HttpServerError>> serve(ShutdownWait shutdown) &&;

private:
  std::unique_ptr<State> state_;
};

// Binds the addresses in order and chooses the protocol: TLS with the folder's "cert.pem" and
// "key.pem", plain HTTP without a folder or when the folder does not exist. Material that is
// present but cannot be used fails creation, as does any address that cannot be bound.
boost::asio::awaitable<std::expected<HttpServer, HttpServerError>>
http_server_new(AddressList addresses, std::optional<std::filesystem::path> ssl_folder, Handler router,
                ServerLimits limits = {});

} // namespace qx::http
