#include "connection.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <iterator>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include "async.hpp"
#include "deadlines.hpp"
#include "drained_read.hpp"
#include "http2.hpp"
#include "qx/common/log_span.hpp"
#include "qx/common/logging.hpp"
#include "qx/common/memory.hpp"
#include "qx/http/error_status.hpp"
#include "tls.hpp"

namespace qx::http::detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

spdlog::logger& server_log() {
  static spdlog::logger& logger = common::log_target("qx_apiserver::apiserver::server");
  return logger;
}

constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The connections and requests this thread has taken: while the count stays put, the thread is quiet.
thread_local std::uint64_t served_here = 0;

using TlsStream = asio::ssl::stream<beast::tcp_stream>;

beast::tcp_stream& lowest(beast::tcp_stream& s) { return s; }
beast::tcp_stream& lowest(TlsStream& s) { return s.next_layer(); }

// --- HTTP/1.1 -----------------------------------------------------------------------------------

using Parser = http::request_parser<http::buffer_body>;

Request to_request(const Parser::value_type& head, const PeerAddress& peer) {
  Request r;
  r.method_text = std::string(head.method_string());
  r.method = parse_method(r.method_text);
  r.target = std::string(head.target());
  r.version = head.version() == 10 ? HttpVersion::Http10 : HttpVersion::Http11;
  r.headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
  for (const auto& field : head)
    r.headers.add(std::string(field.name_string()), std::string(field.value()));
  r.peer = peer;
  return r;
}

// The status line's reason. The message keeps a text of its own only where it differs from the one the
// serializer writes for the status anyway: keeping one costs an allocation.
template <class Message> void set_reason(Message& message, std::uint16_t status) {
  const std::string_view phrase = reason_phrase(status);
  const auto known = http::obsolete_reason(static_cast<http::status>(status));
  if (phrase != std::string_view(known.data(), known.size()))
    message.reason(phrase);
}

http::response<http::string_body> to_message(Response response, unsigned version, bool head, bool keep_alive) {
  http::response<http::string_body> message;
  message.version(version);
  message.result(response.status);
  set_reason(message, response.status);
  for (auto& [name, value] : response.headers)
    if (!beast::iequals(name, "content-length"))
      message.insert(name, value);
  message.set(http::field::date, http_date());
  bool bodiless = response.status == 204 || response.status == 304 || response.status < 200;
  if (!bodiless)
    message.content_length(response.body.size());
  if (!head && !bodiless)
    message.body() = std::move(response.body);
  message.keep_alive(keep_alive);
  return message;
}

// The head of an answer held whole, byte for byte as the message built by to_message serializes:
// the status line, the answer's fields in their order (less a length or date of their own, values
// trimmed of outer blanks), the date, the length, and the connection's close or keep-alive. Written
// straight into the connection's text, without a field list of its own. False, the text unused,
// when the answer carries a Connection field, which the message would merge instead.
bool plain_head(std::string& out, const Response& response, unsigned version, bool keep_alive) {
  for (const auto& field : response.headers)
    if (beast::iequals(field.first, "connection"))
      return false;
  const std::uint16_t status = response.status;
  std::string_view reason = reason_phrase(status);
  if (reason.empty()) {
    const auto known = http::obsolete_reason(static_cast<http::status>(status));
    reason = std::string_view(known.data(), known.size());
  }
  const std::string& date = http_date();
  std::size_t size = 64 + reason.size() + date.size();
  for (const auto& [name, value] : response.headers)
    size += name.size() + value.size() + 4;
  out.clear();
  out.reserve(size);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += static_cast<char>('0' + status / 100 % 10);
  out += static_cast<char>('0' + status / 10 % 10);
  out += static_cast<char>('0' + status % 10);
  out += ' ';
  out += reason;
  out += "\r\n";
  const auto field = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  };
  const auto trimmed_field = [&field](const Headers::Field& f) {
    std::string_view value = f.second;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    field(f.first, value);
  };
  // A field whose name came before goes right after the last one of that name, as the message's
  // field list places it: the fields of each name stay together, in the order of their first.
  const auto first = response.headers.begin();
  const auto last = response.headers.end();
  for (auto it = first; it != last; ++it) {
    if (beast::iequals(it->first, "content-length") || beast::iequals(it->first, "date"))
      continue;
    if (std::any_of(first, it, [&](const Headers::Field& f) { return beast::iequals(f.first, it->first); }))
      continue; // written with the first of its name
    trimmed_field(*it);
    for (auto same = std::next(it); same != last; ++same)
      if (beast::iequals(same->first, it->first))
        trimmed_field(*same);
  }
  field("Date", date);
  const bool bodiless = status == 204 || status == 304 || status < 200;
  if (!bodiless) {
    char digits[24];
    const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), response.body.size());
    (void)ec;
    field("Content-Length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  if (version == 10 && keep_alive)
    field("Connection", "keep-alive");
  else if (version != 10 && !keep_alive)
    field("Connection", "close");
  out += "\r\n";
  return true;
}

// The time-out of a head's read or an answer's write on the keep-alive path, kept in the thread's
// deadline queue, so a request sets and cancels no timer of its own. When it passes, the socket's
// operations are cancelled and the connection ends as after any failed read or write. Off the
// connection threads (no queue) the stream's own timer serves.
class SocketDeadline {
public:
  explicit SocketDeadline(beast::tcp_stream& stream) : stream_(stream), queue_(detail::DeadlineQueue::current()) {
    entry_.socket = &stream.socket();
  }
  ~SocketDeadline() { stop(); }
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  void start(std::chrono::milliseconds timeout) {
    stop();
    if (queue_ == nullptr) {
      stream_.expires_after(timeout);
      return;
    }
    // A time-out that the stream's timer still holds from a streamed answer or a body must not fire.
    stream_.expires_never();
    entry_.deadline = detail::DeadlineQueue::Clock::now() + timeout;
    entry_.expired = false;
    queue_->push(entry_);
    queued_ = true;
  }
  void stop() {
    if (queued_)
      queue_->remove(entry_);
    queued_ = false;
    if (queue_ == nullptr)
      stream_.expires_never();
  }
  // Whether the time-out cancels every operation on the socket, the stream's own ones or not.
  bool covers_any_read() const { return queue_ != nullptr; }

private:
  beast::tcp_stream& stream_;
  detail::DeadlineQueue* queue_;
  detail::DeadlineQueue::Entry entry_;
  bool queued_ = false;
};

// The client sent its last byte and closed its side in order (a half-close): it may still read.
bool end_of_input(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::ssl::error::stream_truncated;
}

// The client closed or reset its connection before the body was complete.
bool client_left(const boost::system::error_code& ec) {
  return end_of_input(ec) || ec == http::error::partial_message || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

// A head whose body length or target cannot be trusted: a transfer coding other than one final
// "chunked" (RFC 9112 6.1; none at all in HTTP/1.0) leaves the end of the body unknown, so the
// bytes after the head could be read as a further request; a Host field missing from an HTTP/1.1
// request, or given twice, leaves the target unknown (RFC 9112 3.2).
bool untrusted_head(const Parser::value_type& head) {
  std::size_t hosts = 0;
  bool coded = false;
  std::vector<std::string_view> codings;
  for (const auto& field : head) {
    if (field.name() == http::field::host) {
      ++hosts;
    } else if (field.name() == http::field::transfer_encoding) {
      coded = true;
      for (auto coding : http::token_list(field.value()))
        codings.push_back(coding);
    }
  }
  if (hosts > 1 || (hosts == 0 && head.version() >= 11))
    return true;
  return coded && (head.version() < 11 || codings.size() != 1 || !beast::iequals(codings.front(), "chunked"));
}

// Writes a fixed answer that ends the connection (431, 400).
template <class Stream>
asio::awaitable<void> write_final(Stream& stream, const ServerLimits& limits, std::uint16_t status) {
  auto message = to_message(Response::empty(status), 11, false, false);
  lowest(stream).expires_after(limits.write_timeout);
  co_await http::async_write(stream, message, tuple_awaitable);
}

// The body of a file answer on a plain connection, after its head: the kernel copies the file into
// the socket (sendfile, on the stream's own threads), as much as the socket takes at a time, and
// the connection waits for room in between under the write time-out. False when the body could
// not go out whole.
asio::awaitable<bool> send_file_body(beast::tcp_stream& stream, objects::ByteStream& body, std::uint64_t length,
                                     SocketDeadline& deadline, const ServerLimits& limits) {
  // Large pieces: each costs the body a hop to a thread of its own.
  constexpr std::uint64_t piece = 64 * 1024 * 1024;
  tcp::socket& socket = stream.socket();
  // The waits below keep their own time-out; the head's must not fire in the middle of the body.
  stream.expires_never();
  for (std::uint64_t sent = 0; sent < length;) {
    const std::size_t most = static_cast<std::size_t>(std::min(piece, length - sent));
    auto n = co_await body.send_to(socket.native_handle(), most);
    if (!n)
      co_return false;
    sent += *n;
    if (*n == most)
      continue;
    // The socket was full.
    deadline.start(limits.write_timeout);
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, tuple_awaitable);
    deadline.stop();
    if (ec)
      co_return false;
  }
  co_return true;
}

// An answer whose body is read as it is sent, never held whole. A body of announced length goes
// out as it is, under Content-Length; one of unknown length goes in chunks to an HTTP/1.1 client
// and, to an HTTP/1.0 client, ends with the connection. A HEAD request gets the head alone. A body
// that fails, or ends short of its length, ends the connection without its end, so the client
// sees an incomplete transfer. A file's body on a plain connection goes from the page cache
// straight into the socket. False when the connection cannot go on.
template <class Stream>
asio::awaitable<bool> write_streamed(Stream& stream, const ServerLimits& limits, Response answer, unsigned version,
                                     bool head_request, bool keep_alive, SocketDeadline& deadline) {
  objects::ByteStream& body = *answer.body_stream;
  const std::optional<std::uint64_t> length = body.announced_length();
  const bool chunked = !length && version == 11;
  keep_alive = keep_alive && (length || chunked);
  http::response<http::empty_body> head;
  head.version(version);
  head.result(answer.status);
  set_reason(head, answer.status);
  for (auto& [name, value] : answer.headers)
    if (!beast::iequals(name, "content-length") && !beast::iequals(name, "transfer-encoding"))
      head.insert(name, value);
  head.set(http::field::date, http_date());
  if (length)
    head.content_length(*length);
  else if (chunked)
    head.chunked(true);
  head.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> serializer(head);
  lowest(stream).expires_after(limits.write_timeout);
  if (auto [ec, n] = co_await http::async_write_header(stream, serializer, tuple_awaitable); ec)
    co_return false;
  if (head_request)
    co_return keep_alive;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    if (length && body.sends_to_sockets())
      co_return co_await send_file_body(stream, body, *length, deadline, limits) && keep_alive;
  }
  // Large pieces: each read may cost the body a hop to another thread.
  std::vector<char> buffer(512 * 1024);
  std::uint64_t sent = 0;
  while (!length || sent < *length) {
    auto n = co_await body.read_some(buffer);
    if (!n)
      co_return false;
    if (*n == 0) {
      if (!chunked)
        co_return false; // short of its length, or the end of an HTTP/1.0 body
      lowest(stream).expires_after(limits.write_timeout);
      auto [ec, w] = co_await asio::async_write(stream, http::make_chunk_last(), tuple_awaitable);
      co_return !ec && keep_alive;
    }
    std::size_t take = *n;
    if (length)
      take = static_cast<std::size_t>(std::min<std::uint64_t>(take, *length - sent));
    lowest(stream).expires_after(limits.write_timeout);
    auto piece = asio::buffer(buffer.data(), take);
    auto [ec, w] = chunked ? co_await asio::async_write(stream, http::make_chunk(piece), tuple_awaitable)
                           : co_await asio::async_write(stream, piece, tuple_awaitable);
    if (ec)
      co_return false;
    sent += take;
  }
  co_return keep_alive;
}

// Before a connection that was answered closes with part of a body unread: the client may still be
// sending it, and closing with unread bytes would reset the connection, possibly before the client
// read the answer. What comes is read and dropped for a short while.
template <class Stream> asio::awaitable<void> drain_before_close(Stream& stream, const ServerLimits& limits) {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    // The end of our side tells the client at once that nothing more will be read.
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  std::array<char, 16 * 1024> scratch;
  lowest(stream).expires_after(limits.unread_body_linger);
  while (true) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), tuple_awaitable);
    if (ec)
      break;
  }
}

// The body of the request being served, read through the connection's parser only when the handler
// asks: each read waits for at most the bytes asked for. Reads run on the connection's thread.
template <class Stream> class Http1Body final : public objects::ByteStream {
public:
  Http1Body(Stream& stream, beast::flat_buffer& buffer, Parser& parser, const ServerLimits& limits,
            asio::any_io_executor executor)
      : stream_(&stream), buffer_(&buffer), parser_(&parser), limits_(limits), executor_(std::move(executor)),
        length_(parser.content_length() ? std::optional<std::uint64_t>(*parser.content_length()) : std::nullopt),
        send_continue_(beast::iequals(parser.get()[http::field::expect], "100-continue") &&
                       parser.get().version() >= 11) {}

  asio::awaitable<std::expected<std::size_t, objects::StreamError>> read_some(std::span<char> out) override {
    // Kept in a variable: g++ 12 mishandles temporaries that live across a suspension.
    const asio::any_io_executor current = co_await asio::this_coro::executor;
    // Work inside a request's log span runs on the same event loop.
    if (current == executor_ || common::same_event_loop(current, executor_))
      co_return co_await read_here(out);
    co_return co_await asio::co_spawn(executor_, read_here(out), use_awaitable);
  }
  std::optional<std::uint64_t> announced_length() const override { return length_; }

  bool complete() const { return complete_; }
  // Called once the last byte of the body has been read.
  void on_complete(std::function<void()> hook) { on_complete_ = std::move(hook); }

  // The request is over: later reads fail instead of touching the connection.
  void detach() {
    stream_ = nullptr;
    on_complete_ = nullptr;
  }

private:
  asio::awaitable<std::expected<std::size_t, objects::StreamError>> read_here(std::span<char> out) {
    if (complete_)
      co_return 0;
    if (broken_ || stream_ == nullptr)
      co_return std::unexpected(objects::StreamError{"the request body can no longer be read"});
    // Until this read succeeds: one that fails or is cancelled leaves the connection within the body.
    broken_ = true;
    if (send_continue_) {
      // The client waits for this before it sends the body it announced.
      send_continue_ = false;
      http::response<http::empty_body> go_on{http::status::continue_, 11};
      lowest(*stream_).expires_after(limits_.write_timeout);
      auto [ec, n] = co_await http::async_write(*stream_, go_on, tuple_awaitable);
      lowest(*stream_).expires_never();
      if (ec)
        co_return std::unexpected(objects::StreamError{ec.message()});
    }
    std::size_t got = 0;
    while (got == 0 && !parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = out.data();
      body.size = out.size();
      lowest(*stream_).expires_after(limits_.body_timeout);
      auto [ec, n] = co_await http::async_read_some(*stream_, *buffer_, *parser_, tuple_awaitable);
      lowest(*stream_).expires_never();
      if (ec == http::error::need_buffer)
        ec = {};
      if (ec)
        co_return std::unexpected(objects::StreamError{ec.message(), client_left(ec)});
      got = out.size() - parser_->get().body().size;
    }
    broken_ = false;
    if (parser_->is_done()) {
      complete_ = true;
      if (on_complete_)
        on_complete_();
    }
    co_return got;
  }

  Stream* stream_;
  beast::flat_buffer* buffer_;
  Parser* parser_;
  const ServerLimits& limits_;
  asio::any_io_executor executor_;
  std::optional<std::uint64_t> length_;
  bool send_continue_;
  bool complete_ = false;
  bool broken_ = false;
  std::function<void()> on_complete_;
};

// Parses the head that the buffer holds, as the parser's read does, without a trip through the event
// loop: a read that needs no input still posts its completion, which costs the loop a look at its
// sockets. False when the head goes on past the buffer (the read then takes it from there).
bool parse_buffered_head(Parser& parser, beast::flat_buffer& buffer, boost::system::error_code& ec) {
  while (buffer.size() > 0 && !parser.is_header_done()) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) {
      ec = {};
      return false;
    }
    if (ec)
      return true;
    if (used == 0)
      return false;
  }
  return parser.is_header_done();
}

// Watches the connection while a handler runs, without reading from it: a wait for the socket to
// have something, and a look at what came (see async_wait_input). A reset (the client left) cancels the handler; bytes
// of a next request (pipelining) stay where they are, and the end of the client's input (a half-close) is noted, the
// answer still going out. One per connection; a wake-up that comes after its request ended finds a newer generation and
// does nothing.
struct ClientWatch {
  std::uint64_t generation = 0;
  asio::cancellation_signal handler;
  asio::cancellation_signal wait;
  bool input_ended = false;
  bool left = false;

  void arm(tcp::socket& socket, const std::shared_ptr<ClientWatch>& self) {
    async_wait_input(
        socket, asio::bind_cancellation_slot(
                    wait.slot(), [self, watched = generation](const boost::system::error_code& ec, std::size_t input) {
                      if (self->generation != watched || ec == asio::error::operation_aborted)
                        return;
                      self->woken(ec, input);
                    }));
  }

  void woken(const boost::system::error_code& ec, std::size_t input) {
    if (!ec && input > 0)
      return; // a next request
    if (!ec) {
      input_ended = true;
      return;
    }
    left = true;
    handler.emit(asio::cancellation_type::terminal);
  }
};

// Where a request's handling runs: on the connection's event loop, in a scope of its own through
// which the layers enter the request's span and cancel it (the client left, the time-out passed).
asio::any_io_executor request_executor(const asio::any_io_executor& connection, asio::cancellation_signal& cancel) {
  const auto* loop = connection.target<asio::io_context::executor_type>();
  if (loop == nullptr)
    return connection;
  auto scope = std::make_shared<common::TaskScope>();
  scope->cancel = &cancel;
  return common::ScopedExecutor<asio::io_context::executor_type>(*loop, std::move(scope));
}

// The handler's answer, or nothing when the client went away first (the handler was then
// cancelled and has unwound). `input_ended` tells that the client closed its side meanwhile.
template <class Stream>
asio::awaitable<std::optional<Response>>
answer_unless_client_leaves(Stream& stream, const ServeShared& shared, Request& request, Http1Body<Stream>* body,
                            const std::shared_ptr<ClientWatch>& watch, bool& input_ended) {
  auto executor = co_await asio::this_coro::executor;
  // The connection is watched beside the handler once no body is left to read (until then the
  // body's reads see a client that leaves); the answer does not wait for the watch to wind down.
  // A handler that answers without waiting (a ping, say) is not watched at all: arming the watch
  // costs a system call, and winding it down a trip through the event loop.
  ++watch->generation;
  watch->input_ended = false;
  watch->left = false;
  tcp::socket& socket = lowest(stream).socket();
  if (body != nullptr && !body->complete())
    body->on_complete([watch, &socket, watched = watch->generation] {
      if (watch->generation == watched)
        watch->arm(socket, watch);
    });
  bool answered = false;
  std::exception_ptr failure;
  std::optional<Response> response;
  try {
    // The handler starts at once, within this initiation; it is watched only when it is still
    // running once its start returns.
    response.emplace(co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Response)>(
        [&](auto handler) {
          asio::co_spawn(request_executor(executor, watch->handler), call_handler(shared, request, &answered),
                         asio::bind_cancellation_slot(watch->handler.slot(), std::move(handler)));
          if (!answered && (body == nullptr || body->complete()))
            watch->arm(socket, watch);
        },
        use_awaitable));
  } catch (...) {
    failure = std::current_exception();
  }
  ++watch->generation;
  watch->wait.emit(asio::cancellation_type::all);
  input_ended = input_ended || watch->input_ended;
  if (watch->left)
    co_return std::nullopt; // the handler was cancelled
  if (failure)
    std::rethrow_exception(failure);
  co_return response;
}

// Writes an answer held whole. On a plain connection a small answer usually fits the socket's send
// buffer: it goes out at once, with no trip through the event loop, and only what does not fit
// waits for the socket asynchronously (under the write time-out).
template <class Stream, class Message>
asio::awaitable<boost::system::error_code> write_answer(Stream& stream, Message& message, SocketDeadline& deadline,
                                                        const ServerLimits& limits) {
  http::serializer<false, typename Message::body_type, typename Message::fields_type> serializer(message);
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    tcp::socket& socket = stream.socket();
    boost::system::error_code ec;
    bool blocked = false;
    while (!serializer.is_done() && !blocked) {
      std::size_t written = 0;
      serializer.next(ec, [&](boost::system::error_code& next_ec, const auto& buffers) {
        written = socket.write_some(buffers, next_ec);
        if (next_ec == asio::error::would_block || next_ec == asio::error::try_again) {
          blocked = true;
          next_ec = {};
        }
      });
      if (ec)
        co_return ec;
      serializer.consume(written);
    }
    if (serializer.is_done())
      co_return ec;
  }
  deadline.start(limits.write_timeout);
  auto [ec, n] = co_await http::async_write(stream, serializer, tuple_awaitable);
  deadline.stop();
  co_return ec;
}

// Writes a head and a body held whole on a plain connection: at once when the socket takes them,
// which a small answer's usually does, else the rest waits for room (under the write time-out).
asio::awaitable<boost::system::error_code> write_whole(beast::tcp_stream& stream, std::string_view head,
                                                       std::string_view body, SocketDeadline& deadline,
                                                       const ServerLimits& limits) {
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head.size()),
                                            asio::buffer(body.data(), body.size())};
  boost::system::error_code ec;
  std::size_t written = stream.socket().write_some(buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    written = 0;
  }
  if (ec || written == head.size() + body.size())
    co_return ec;
  if (written < head.size()) {
    buffers[0] = asio::buffer(head.data() + written, head.size() - written);
  } else {
    buffers[0] = asio::const_buffer();
    buffers[1] = asio::buffer(body.data() + (written - head.size()), body.size() - (written - head.size()));
  }
  deadline.start(limits.write_timeout);
  auto [write_ec, n] = co_await asio::async_write(stream, buffers, tuple_awaitable);
  deadline.stop();
  co_return write_ec;
}

template <class Stream>
asio::awaitable<void> serve_http1(Stream& stream, beast::flat_buffer& buffer, const ServeShared& shared,
                                  ConnectionControl& control, const PeerAddress& peer) {
  const ServerLimits& limits = shared.limits;
  auto executor = co_await asio::this_coro::executor;
  bool input_ended = false;
  const auto watch = std::make_shared<ClientWatch>();
  SocketDeadline deadline(lowest(stream));
  // The heads of the connection's answers are written into one text, its room kept between them.
  std::string head_text;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    // Answers are first written without waiting (see write_answer).
    boost::system::error_code ignored;
    stream.socket().non_blocking(true, ignored);
  }
  // A connection that started after the stop was asked still gets the answer to the request its
  // client has sent; the stop ends it after that.
  for (bool first = true; (first || !control.stopping) && !input_ended; first = false) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    // Handlers limit the bodies they read.
    parser.body_limit(boost::none);

    control.idle = true;
    deadline.start(limits.header_timeout);
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      // The head's first bytes, read once the socket has them (see drained_read.hpp); what follows
      // them, if anything, is read by the parser as usual.
      if (buffer.size() == 0 && deadline.covers_any_read()) {
        auto [read_ec, got] = co_await async_read_drained(
            stream.socket(), buffer.prepare(beast::read_size(buffer, 65536)), tuple_awaitable);
        if (read_ec || got == 0) {
          deadline.stop();
          co_return; // the client left, closed its side, or let the time-out pass
        }
        buffer.commit(got);
      }
    }
    boost::system::error_code ec;
    if (!parse_buffered_head(parser, buffer, ec)) {
      auto [read_ec, n] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
      (void)n;
      ec = read_ec;
    }
    deadline.stop();
    control.idle = false;
    if (ec == http::error::header_limit) {
      co_await write_final(stream, limits, 431);
      co_return;
    }
    if (end_of_input(ec) || ec == asio::error::operation_aborted || ec == beast::error::timeout ||
        ec == asio::error::connection_reset)
      co_return;
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_target).category())
        co_await write_final(stream, limits, 400);
      co_return;
    }
    if (untrusted_head(parser.get())) {
      co_await write_final(stream, limits, 400);
      co_await drain_before_close(stream, limits);
      co_return;
    }

    const bool keep_alive = parser.get().keep_alive();
    const unsigned version = parser.get().version();
    const bool head_request = parser.get().method() == http::verb::head;
    Request request = to_request(parser.get(), peer);
    std::shared_ptr<Http1Body<Stream>> body;
    if (!parser.is_done()) {
      body = std::make_shared<Http1Body<Stream>>(stream, buffer, parser, limits, executor);
      request.body = RequestBody(body);
    }

    auto answer = co_await answer_unless_client_leaves(stream, shared, request, body.get(), watch, input_ended);
    const bool body_unread = body && !body->complete();
    if (body)
      body->detach();
    if (!answer)
      co_return; // the client went away; its request was cancelled
    // A request that timed out may have left its body half read; it ends the connection either way.
    const bool again = keep_alive && !control.stopping && !input_ended && !body_unread && answer->status != 408;
    const bool bodiless = answer->status == 204 || answer->status == 304 || answer->status < 200;
    if (answer->body_stream && !bodiless) {
      if (!co_await write_streamed(stream, limits, std::move(*answer), version, head_request, again, deadline))
        co_return;
    } else {
      bool written = false;
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        if (plain_head(head_text, *answer, version, again)) {
          const Response whole = std::move(*answer);
          const bool with_body = !head_request && !bodiless;
          if (co_await write_whole(stream, head_text, with_body ? std::string_view(whole.body) : std::string_view(),
                                   deadline, limits))
            co_return;
          written = true;
        }
      }
      if (!written) {
        auto message = to_message(std::move(*answer), version, head_request, again);
        if (co_await write_answer(stream, message, deadline, limits))
          co_return;
      }
    }
    if (body_unread)
      co_await drain_before_close(stream, limits);
    if (!again)
      co_return;
  }
}

// --- HTTP/2 -------------------------------------------------------------------------------------

template <class Stream> asio::awaitable<void> h2_reader(Stream& stream, H2Session& session, std::string initial) {
  if (!initial.empty() && !session.receive(initial))
    co_return;
  session.wake();
  std::array<char, 16 * 1024> buf;
  while (!session.reading_stopped()) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), tuple_awaitable);
    if (ec && end_of_input(ec))
      break;
    if (ec || !session.receive(std::span<const char>(buf.data(), n)))
      co_return;
    session.wake();
  }
  // A half-close, or a head the session stopped reading: the streams already received are still
  // answered; the writer ends the connection after them.
  session.end_input();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer never(executor, std::chrono::steady_clock::time_point::max());
  co_await never.async_wait(tuple_awaitable);
}

template <class Stream>
asio::awaitable<void> h2_writer(Stream& stream, H2Session& session, const ServerLimits& limits) {
  auto last_activity = std::chrono::steady_clock::now();
  while (true) {
    std::string out = session.take_output();
    if (!out.empty()) {
      lowest(stream).expires_after(limits.write_timeout);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), tuple_awaitable);
      if (ec)
        co_return;
      lowest(stream).expires_never();
      last_activity = std::chrono::steady_clock::now();
      continue;
    }
    if (session.finished())
      co_return;
    bool woken = co_await session.wait_for_output(
        std::min(limits.idle_timeout, std::min(limits.header_timeout, limits.write_timeout)));
    if (session.client_stalls(limits)) {
      session.end_now();
      continue;
    }
    if (woken) {
      last_activity = std::chrono::steady_clock::now();
    } else if (session.open_streams() == 0 && std::chrono::steady_clock::now() - last_activity >= limits.idle_timeout) {
      session.goaway();
    }
  }
}

template <class Stream>
asio::awaitable<void> serve_http2(Stream& stream, std::string initial, std::shared_ptr<const ServeShared> shared,
                                  ConnectionControl& control, const PeerAddress& peer) {
  auto executor = co_await asio::this_coro::executor;
  auto session = std::make_shared<H2Session>(shared, peer, executor);
  if (!session->start())
    co_return;
  control.goaway = [weak = std::weak_ptr<H2Session>(session)] {
    if (auto s = weak.lock())
      s->goaway();
  };
  if (control.stopping)
    session->goaway();
  lowest(stream).expires_never();
  auto [order, e1, e2] = co_await asio::experimental::make_parallel_group(
                             asio::co_spawn(executor, h2_reader(stream, *session, std::move(initial)), asio::deferred),
                             asio::co_spawn(executor, h2_writer(stream, *session, shared->limits), asio::deferred))
                             .async_wait(asio::experimental::wait_for_one(), use_awaitable);
  (void)order;
  (void)e1;
  (void)e2;
  control.goaway = nullptr;
  session->cancel_all();
}

// --- Connections --------------------------------------------------------------------------------

// Reads until the bytes either are the HTTP/2 preface or differ from it.
asio::awaitable<bool> sniff_h2_preface(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       const ServerLimits& limits) {
  stream.expires_after(limits.header_timeout);
  while (buffer.size() < h2_preface.size()) {
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), tuple_awaitable);
    if (ec)
      co_return false;
    buffer.commit(n);
    std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (!h2_preface.starts_with(got.substr(0, std::min(got.size(), h2_preface.size()))))
      co_return false;
  }
  co_return true;
}

std::string buffered(const beast::flat_buffer& buffer) {
  return std::string(static_cast<const char*>(buffer.data().data()), buffer.size());
}

asio::awaitable<void> serve_plain(beast::tcp_stream& stream, std::shared_ptr<const ServeShared> shared,
                                  ConnectionControl& control, const PeerAddress& peer) {
  beast::flat_buffer buffer;
  bool h2 = co_await sniff_h2_preface(stream, buffer, shared->limits);
  if (h2) {
    co_await serve_http2(stream, buffered(buffer), shared, control, peer);
    co_return;
  }
  if (buffer.size() == 0)
    co_return;
  co_await serve_http1(stream, buffer, *shared, control, peer);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve_tls(beast::tcp_stream& tcp_stream, std::shared_ptr<const ServeShared> shared,
                                ConnectionControl& control, const PeerAddress& peer) {
  TlsStream stream(std::move(tcp_stream), *shared->tls);
  control.close_now = [&stream] {
    boost::system::error_code ignored;
    stream.next_layer().socket().close(ignored);
  };
  stream.next_layer().expires_after(shared->limits.tls_handshake_timeout);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
  if (ec)
    co_return;
  if (alpn_selected(stream.native_handle()) == "h2") {
    co_await serve_http2(stream, {}, shared, control, peer);
  } else {
    beast::flat_buffer buffer;
    co_await serve_http1(stream, buffer, *shared, control, peer);
  }
  if (stream.next_layer().socket().is_open()) {
    stream.next_layer().expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(tuple_awaitable);
  }
}

} // namespace

ConnectionThreads& ConnectionThreads::get() {
  static ConnectionThreads threads(std::max(1u, std::thread::hardware_concurrency()));
  return threads;
}

ConnectionThreads::ConnectionThreads(unsigned count) {
  common::tune_allocator();
  for (unsigned i = 0; i < count; ++i) {
    // One thread runs each context: the scheduler skips the hand-offs between waiting threads.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    work_.push_back(asio::make_work_guard(*contexts_.back()));
    // Bodies of megabytes, the buffers of thousands of connections: each thread's heap is its own.
    asio::co_spawn(*contexts_.back(), common::release_after_bursts([] { return served_here; }), asio::detached);
  }
  for (auto& context : contexts_)
    threads_.emplace_back([io = context.get()] {
      // The request time-outs of this thread's connections.
      detail::DeadlineQueue deadlines(io->get_executor());
      detail::DeadlineQueue::Installed installed(deadlines);
      while (true) {
        try {
          io->run();
          return;
        } catch (...) {
          // Connection tasks keep their failures; nothing else may end the thread.
        }
      }
    });
}

ConnectionThreads::~ConnectionThreads() {
  work_.clear();
  for (auto& context : contexts_)
    context->stop();
  for (auto& thread : threads_) {
    // A process that ends from one of these threads cannot wait for that thread.
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else
      thread.join();
  }
}

asio::io_context::executor_type ConnectionThreads::next() {
  return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->get_executor();
}

std::uint64_t ConnectionRegistry::add(asio::any_io_executor executor, std::shared_ptr<ConnectionControl> control) {
  std::lock_guard lock(mutex_);
  if (stopping_)
    control->stopping = true;
  std::uint64_t id = next_++;
  entries_.emplace(id, Entry{std::move(executor), std::move(control)});
  return id;
}

void ConnectionRegistry::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void ConnectionRegistry::stop_all() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (auto& [id, entry] : entries_)
    asio::post(entry.executor, [control = entry.control] { control->stop(); });
}

void ConnectionRegistry::close_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, entry] : entries_)
    asio::post(entry.executor, [control = entry.control] {
      if (control->close_now)
        control->close_now();
    });
}

asio::awaitable<Response> call_handler(const ServeShared& shared, Request& request, bool* answered) {
  ++served_here;
  std::string failure;
  try {
    Response response = co_await shared.handler(request);
    if (answered != nullptr)
      *answered = true;
    co_return response;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() == asio::cancellation_type::none)
    server_log().error("Request handler failed: {}", failure);
  if (answered != nullptr)
    *answered = true;
  co_return Response::empty(500);
}

const std::string& http_date() {
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = text;
    cached_second = now;
  }
  return cached;
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const ServeShared> shared,
                                       std::shared_ptr<ConnectionRegistry> registry) {
  ++served_here;
  auto control = std::make_shared<ConnectionControl>();
  std::uint64_t id = registry->add(co_await asio::this_coro::executor, control);
  PeerAddress peer;
  boost::system::error_code ec;
  if (auto remote = socket.remote_endpoint(ec); !ec)
    peer = PeerAddress{remote.address().to_string(), remote.port()};
  socket.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream stream(std::move(socket));
  control->close_now = [&stream] {
    boost::system::error_code ignored;
    stream.socket().close(ignored);
  };
  try {
    if (shared->tls)
      co_await serve_tls(stream, shared, *control, peer);
    else
      co_await serve_plain(stream, shared, *control, peer);
  } catch (const std::exception& e) {
    server_log().debug("Connection from {}:{} ended: {}", peer.ip, peer.port, e.what());
  }
  control->close_now = nullptr;
  control->goaway = nullptr;
  registry->remove(id);
}

} // namespace qx::http::detail
