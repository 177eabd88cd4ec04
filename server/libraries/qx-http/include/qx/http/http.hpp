#pragma once
// The request and response values that handlers and layers exchange, independent of the wire
// protocol (HTTP/1.1 or HTTP/2) that carried them.

#include <any>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/objects/byte_stream.hpp"

namespace qx::http {

enum class Method : std::uint8_t { Get, Head, Post, Put, Delete, Options, Patch, Connect, Trace, Other };

std::string_view method_name(Method method);
// An upper-case method token; unknown tokens give Other.
Method parse_method(std::string_view token);

enum class HttpVersion : std::uint8_t { Http10, Http11, Http2 };
// "HTTP/1.0", "HTTP/1.1", "HTTP/2.0".
std::string_view version_name(HttpVersion version);

// Header fields in arrival order; names compare without regard to case.
class Headers {
public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Replaces every value of the field by this one.
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value);
  void erase(std::string_view name);
  void reserve(std::size_t fields) { fields_.reserve(fields); }

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

private:
  std::vector<Field> fields_;
};

// Values that layers hand to the handlers behind them, one per type. Never copied, which makes a
// request move-only: a handler that took one by value would copy it at every layer.
class Extensions {
public:
  Extensions() = default;
  Extensions(Extensions&&) = default;
  Extensions& operator=(Extensions&&) = default;
  Extensions(const Extensions&) = delete;
  Extensions& operator=(const Extensions&) = delete;

  // A request carries a few: a look through them costs less than hashing a type's name.
  template <class T> void insert(T value) {
    for (std::any& item : items_)
      if (T* held = std::any_cast<T>(&item)) {
        *held = std::move(value);
        return;
      }
    items_.emplace_back(std::move(value));
  }
  template <class T> const T* get() const {
    for (const std::any& item : items_)
      if (const T* held = std::any_cast<T>(&item))
        return held;
    return nullptr;
  }

private:
  std::vector<std::any> items_;
};

// The path parameters of the matched route, percent-decoded, in template order. A segment that does
// not decode (a malformed escape, or bytes that are no UTF-8) leaves the router's refusal text
// instead: whoever reads the parameters answers it, after the layers that come first (a token check)
// have had their say.
class PathParams {
public:
  std::optional<std::string_view> get(std::string_view name) const;
  void push(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }

  void refuse(std::string text) { refusal_ = std::move(text); }
  // Why the parameters cannot be read ("Invalid URL: ..."); none when they can.
  const std::optional<std::string>& refusal() const { return refusal_; }

private:
  std::vector<std::pair<std::string, std::string>> items_;
  std::optional<std::string> refusal_;
};

// Why a whole body could not be had: it is longer than the reader's limit, or the stream broke off.
struct BodyReadError {
  bool too_long = false;
  std::string message; // the stream's failure; empty when too long
  // The client gave the body up before its end (see objects::StreamError).
  bool abandoned = false;
};

// The body of a request as the connection delivers it: nothing is read until a handler asks, so a
// request refused on its head never waits for its body, and a body read by nobody is never held.
// One reader reads it, once.
class RequestBody {
public:
  RequestBody() = default; // no body
  explicit RequestBody(std::shared_ptr<objects::ByteStream> stream) : stream_(std::move(stream)) {}
  static RequestBody of(std::string bytes) { return RequestBody(objects::memory_stream(std::move(bytes))); }

  // The stream to hand on unread; an empty one when the request has no body.
  std::shared_ptr<objects::ByteStream> stream() const;
  // The length the client announced; 0 for a request without a body.
  std::optional<std::uint64_t> announced_length() const;
  // The whole body, when it is at most `limit` bytes long. A longer body is refused as soon as its
  // announced length or the bytes read so far exceed the limit; the rest stays unread.
  boost::asio::awaitable<std::expected<std::string, BodyReadError>> read_all(std::size_t limit) const;

private:
  std::shared_ptr<objects::ByteStream> stream_;
};

// The client side of the connection that carried a request.
struct PeerAddress {
  std::string ip;
  std::uint16_t port = 0;
};

struct Request {
  Method method = Method::Get;
  std::string method_text; // as sent, for Other
  std::string target;      // path and query, as sent
  HttpVersion version = HttpVersion::Http11;
  Headers headers;
  RequestBody body;
  PeerAddress peer;
  // Filled by the router: the route's template and operation id (a text that lives as long as the
  // route table).
  std::string_view route;
  std::string_view operation;
  PathParams params;
  Extensions extensions;

  // The target without its query.
  std::string_view path() const;
  // The query after "?", without it; empty when there is none.
  std::string_view query() const;
};

struct Response {
  std::uint16_t status = 200;
  Headers headers;
  std::string body;
  // When set, the body instead of `body`: sent as it is read, never held whole. Its announced length
  // is the Content-Length; without one, HTTP/1.1 sends it in chunks and HTTP/1.0 ends the connection.
  std::shared_ptr<objects::ByteStream> body_stream = {};
  // False for an answer that carries a secret: compressed beside text a client chose, its length would
  // tell the secret bit by bit.
  bool may_compress = true;

  static Response empty(std::uint16_t status) { return Response{.status = status, .headers = {}, .body = {}}; }
  static Response text(std::uint16_t status, std::string body);
  static Response json(std::uint16_t status, std::string body);
};

// A handler answers one request; it runs as a coroutine and may be cancelled at any suspension.
// The request is its caller's and lives until the answer is had; the handler reads it and may take
// from it (its body, say). Passed on by reference, it stays in one place however many layers it
// goes through, and a coroutine's frame holds no copy of it.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// A layer wraps a handler into another one.
using Layer = std::function<Handler(Handler)>;

} // namespace qx::http
