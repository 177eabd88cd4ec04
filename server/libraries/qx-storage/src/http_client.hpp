#pragma once
// A blocking HTTP/1.1 client for the cloud stores: plain or TLS (peer and host name verified against
// the system's trust store, or SSL_CERT_FILE / SSL_CERT_DIR), keep-alive connections reused across
// calls, and a time-out on every network step (resolve, connect, handshake, each write and each
// read), so that no call hangs on a silent peer. Calls block their thread: the storage runs on the
// blocking pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "signing.hpp"

namespace qx::storage::detail {

struct HttpSettings {
  std::chrono::milliseconds connect_timeout{10'000};
  // Of each write or read; a transfer may take longer as long as it moves.
  std::chrono::milliseconds io_timeout{60'000};
  // Tries of one call, the first included.
  int attempts = 4;
  std::chrono::milliseconds first_backoff{200};
  std::chrono::milliseconds max_backoff{4'000};
};

// Where the requests go: scheme, host and port of an endpoint.
struct HttpOrigin {
  bool tls = true;
  std::string host;
  std::uint16_t port = 443;
  // The Host header's value: the host, with the port unless it is the scheme's default.
  std::string authority() const;
};

// An endpoint URL ("https://host[:port][/path]") split into its origin and its path (no trailing
// "/"); the reason when it is not one.
std::expected<std::pair<HttpOrigin, std::string>, std::string> parse_endpoint(std::string_view url);

struct HttpRequest {
  std::string method;
  // The encoded path and query.
  std::string target;
  // Besides Host and Content-Length, which the client adds.
  std::vector<Header> headers;
  std::span<const std::byte> body;
};

struct HttpResponse {
  unsigned status = 0;
  std::string reason;
  // Names in lower case.
  std::vector<Header> headers;
  // The whole body for `exchange`; for `open`, only that of an answer other than 2xx.
  std::string body;

  const std::string* header(std::string_view lower_name) const;
};

// Why a call failed, and whether trying it again may help (a connection failure, a time-out, a
// 5xx or 429 answer).
struct HttpFailure {
  std::string text;
  bool transient = false;
  // The answer when there was one.
  std::optional<HttpResponse> response;
  // The tries made when they ran out, else 0.
  int tries = 0;

  // " (after N tries)" when the tries ran out, else empty.
  std::string tries_note() const;
};

template <class T> using HttpResult = std::expected<T, HttpFailure>;

class HttpConnection;

// An answer whose body is read piece by piece. Dropping it before the end closes its connection.
class HttpBodyReader {
public:
  // Made by the client once the head of an answer is read.
  HttpBodyReader(std::shared_ptr<const class HttpClient> client, std::unique_ptr<HttpConnection> connection,
                 HttpResponse head, std::optional<std::uint64_t> length);
  HttpBodyReader(const HttpBodyReader&) = delete;
  HttpBodyReader& operator=(const HttpBodyReader&) = delete;
  ~HttpBodyReader();

  const HttpResponse& head() const { return head_; }
  // The Content-Length of the answer, when it gave one.
  std::optional<std::uint64_t> content_length() const { return length_; }
  // Up to buffer.size() bytes; 0 at the end.
  HttpResult<std::size_t> read(std::span<std::byte> buffer);

private:
  std::shared_ptr<const HttpClient> client_;
  std::unique_ptr<HttpConnection> connection_;
  HttpResponse head_;
  std::optional<std::uint64_t> length_;
  bool done_ = false;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
  // The TLS context is made only for an https origin; its failure is the reason.
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(HttpOrigin origin, HttpSettings settings);
  // Use `create`, which sets up TLS.
  HttpClient(HttpOrigin origin, HttpSettings settings);
  ~HttpClient();

  const HttpOrigin& origin() const { return origin_; }
  const HttpSettings& settings() const { return settings_; }

  // One try: sends the request and reads the whole answer (whose body must stay small). An answer
  // other than 2xx is a failure that carries it.
  HttpResult<HttpResponse> exchange(const HttpRequest& request) const;
  // One try: sends the request and reads the head of the answer; a 2xx answer's body is left to read.
  HttpResult<std::unique_ptr<HttpBodyReader>> open(const HttpRequest& request) const;

  // The pause before try number `tries_done` + 1.
  std::chrono::milliseconds backoff(int tries_done) const;

private:
  friend class HttpBodyReader;
  HttpResult<std::unique_ptr<HttpConnection>> send(const HttpRequest& request, HttpResponse& head,
                                                   std::optional<std::uint64_t>& length) const;
  std::unique_ptr<HttpConnection> take_idle() const;
  void give_back(std::unique_ptr<HttpConnection> connection) const;

  HttpOrigin origin_;
  HttpSettings settings_;
  struct Tls;
  std::unique_ptr<Tls> tls_;
  mutable std::mutex idle_mutex_;
  mutable std::vector<std::unique_ptr<HttpConnection>> idle_;
};

void sleep_for_backoff(std::chrono::milliseconds pause);

// Calls `attempt` until it succeeds, fails for good, or the tries run out, pausing between tries.
// `attempt` returns HttpResult<T>.
template <class F> auto with_retries(const HttpClient& client, F&& attempt) -> decltype(attempt()) {
  for (int done = 1;; ++done) {
    auto result = attempt();
    if (result || !result.error().transient || done >= client.settings().attempts) {
      if (!result && result.error().transient && done > 1)
        result.error().tries = done;
      return result;
    }
    sleep_for_backoff(client.backoff(done));
  }
}

} // namespace qx::storage::detail
