/*
 * Serves one accepted connection from its first byte to its close and runs the threads that
 * connections live on. serve_connection registers a control block, then goes through the TLS
 * handshake or a look at the first plain bytes to either an HTTP/1.1 loop or an HTTP/2 reader and
 * writer pair. Requests reach the application through call_handler, which turns exceptions into a
 * 500. The control block is shared with the registry, which posts stop and close requests to the
 * connection's own executor, so its fields need no lock. Its callbacks refer to objects of the
 * running connection and are replaced or cleared as these come and go.
 */
#include "connection.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>

#include <boost/asio/as_tuple.hpp>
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

#include "async.hpp"
#include "deadlines.hpp"
#include "http2.hpp"
#include "qx/apiserver/error_status.hpp"
#include "qx/common/logging.hpp"
#include "tls.hpp"

namespace qx::apiserver::detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
// Hands a failed operation back as an error_code in the result tuple. Operations awaited with
// plain use_awaitable throw instead, and such exceptions end up in serve_connection.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

spdlog::logger& server_log() {
  static spdlog::logger& logger = common::log_target("qx_apiserver::apiserver::server");
  return logger;
}

// These 24 bytes open an HTTP/2 connection. No HTTP/1.1 request starts this way, so a plain
// connection can be sorted by comparing them.
constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

using TlsStream = asio::ssl::stream<beast::tcp_stream>;

// Deadlines and the socket belong to the TCP layer; an ssl::stream has no timer of its own. These
// overloads let the templates below set time-outs without knowing whether TLS is in use.
beast::tcp_stream& lowest(beast::tcp_stream& s) { return s; }
beast::tcp_stream& lowest(TlsStream& s) { return s.next_layer(); }

// --- HTTP/1.1 -----------------------------------------------------------------------------------

Request to_request(http::request<http::string_body>&& message, const PeerAddress& peer) {
  Request r;
  r.method_text = std::string(message.method_string());
  r.method = parse_method(r.method_text);
  r.target = std::string(message.target());
  r.version = message.version() == 10 ? HttpVersion::Http10 : HttpVersion::Http11;
  for (const auto& field : message)
    r.headers.add(std::string(field.name_string()), std::string(field.value()));
  r.body = std::move(message.body());
  r.peer = peer;
  return r;
}

// Builds the wire form of an answer. Content-Length is computed here and a handler's own value is
// dropped, so the two cannot disagree. A HEAD answer still states the length: for a body of 1200
// bytes it sends Content-Length 1200 and no body. 1xx, 204 and 304 carry neither length nor body.
// The size must be read before the body is moved out.
http::response<http::string_body> to_message(Response response, unsigned version, bool head, bool keep_alive) {
  http::response<http::string_body> message;
  message.version(version);
  message.result(response.status);
  message.reason(reason_phrase(response.status));
  // insert keeps repeated names as separate fields, which headers such as Set-Cookie need; set
  // would keep just the last one.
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

// Writes a fixed answer that ends the connection (431, 400, 413).
template <class Stream>
asio::awaitable<void> write_final(Stream& stream, const ServerLimits& limits, std::uint16_t status) {
  auto message = to_message(Response::empty(status), 11, false, false);
  lowest(stream).expires_after(limits.write_timeout);
  co_await http::async_write(stream, message, tuple_awaitable);
}

// Ends the handler's race with the client: the handler finishing stops the watch on the connection;
// the connection failing or closing cancels the handler. Bytes of a next request (pipelining) do
// not end the race: they are kept for later and the handler goes on.
struct ClientWatch {
  // This overload receives the handler's completion and the next one the read's; the value
  // returned says whether the other operation is cancelled.
  asio::cancellation_type_t operator()(const std::exception_ptr&, const Response&) const {
    return asio::cancellation_type::all;
  }
  asio::cancellation_type_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

// The handler's answer, or nothing when the client went away first (the handler was then
// cancelled and has unwound). Watching is a single read on the connection beside the handler.
template <class Stream>
asio::awaitable<std::optional<Response>> answer_unless_client_leaves(Stream& stream, beast::flat_buffer& buffer,
                                                                     const ServeShared& shared, Request request) {
  auto executor = co_await asio::this_coro::executor;
  // The group resumes only once both operations have completed, the loser after its cancellation,
  // so the buffer and `shared` are no longer in use by them when this function returns.
  auto [order, error, response, read_error, n] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, call_handler(shared, std::move(request)), asio::deferred),
          stream.async_read_some(buffer.prepare(4096), asio::deferred))
          .async_wait(ClientWatch{}, use_awaitable);
  if (!read_error)
    buffer.commit(n);
  // order[0] is the index of the operation that completed first, 1 being the read. A read error
  // alone proves nothing: when the handler wins, the read is cancelled and reports an error too,
  // but then order[0] is 0 and the answer is sent.
  if (order[0] == 1 && read_error)
    co_return std::nullopt;
  if (error)
    std::rethrow_exception(error);
  co_return std::optional<Response>(std::move(response));
}

// Reads and drops a declared body; false when the client failed or was too slow.
template <class Stream>
asio::awaitable<bool> discard_body(Stream& stream, beast::flat_buffer& buffer, std::uint64_t length,
                                   const ServerLimits& limits) {
  // Part of the body may have arrived with the head. With a length of 20000 and 3000 bytes
  // buffered, 17000 remain, taken in reads of at most 16384 bytes.
  std::uint64_t buffered = std::min<std::uint64_t>(buffer.size(), length);
  buffer.consume(static_cast<std::size_t>(buffered));
  std::uint64_t remaining = length - buffered;
  std::array<char, 16 * 1024> scratch;
  // Set once before the loop, so the time-out bounds the whole body and not each read; a client
  // that trickles bytes cannot extend it.
  lowest(stream).expires_after(limits.body_timeout);
  while (remaining > 0) {
    // Capping the read at what remains keeps it from taking bytes beyond the body and `remaining`
    // from wrapping below zero.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, scratch.size()));
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch.data(), want), tuple_awaitable);
    if (ec)
      co_return false;
    remaining -= n;
  }
  co_return true;
}

// Answers requests one after the other until the client leaves, an answer ends the connection or a
// stop is requested. The buffer belongs to the caller and outlives each round, because it may
// already hold the start of the next request; the parser is new for every message.
template <class Stream>
asio::awaitable<void> serve_http1(Stream& stream, beast::flat_buffer& buffer, const ServeShared& shared,
                                  ConnectionControl& control, const PeerAddress& peer) {
  const ServerLimits& limits = shared.limits;
  while (!control.stopping) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    // The declared length is judged after the head; a chunked body is limited while it is read.
    parser.body_limit(boost::none);

    // idle is set only while a request head is awaited, which includes the pause between two
    // requests. header_timeout therefore also limits how long a kept-alive connection may stay
    // quiet.
    control.idle = true;
    lowest(stream).expires_after(limits.header_timeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
    control.idle = false;
    (void)n;
    if (ec == http::error::header_limit) {
      co_await write_final(stream, limits, 431);
      co_return;
    }
    // These are the ordinary ways for a connection to end: closed by the client, timed out or
    // cancelled. Nobody is waiting for an answer, so none is written.
    if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == beast::error::timeout ||
        ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated)
      co_return;
    if (ec) {
      // bad_target serves only to get hold of Beast's HTTP error category. Errors of that category
      // mean a malformed message and are answered 400; others come from the transport, where a
      // write would be pointless.
      if (ec.category() == http::make_error_code(http::error::bad_target).category())
        co_await write_final(stream, limits, 400);
      co_return;
    }

    bool too_large = false;
    auto& head = parser.get();
    // A declared length over the limit is known before any body is read. With a limit of 1 MiB, a
    // body of 3 MiB is read and dropped first, while one of 5 MiB is left on the connection. In
    // both cases the request still goes to the handler, which gives the answer.
    if (auto length = parser.content_length(); length && *length > limits.max_body_bytes) {
      too_large = true;
      // A client that writes its whole body before reading gets the answer when the body is not
      // much larger than the limit; the rest is discarded unread.
      if (*length <= limits.max_body_bytes * 4 && !(co_await discard_body(stream, buffer, *length, limits)))
        co_return;
    } else if (!parser.is_done()) {
      // The client may hold its body back until this interim answer arrives, so it has to go out
      // before the body is read.
      if (head[http::field::expect] == "100-continue") {
        http::response<http::empty_body> go_on{http::status::continue_, head.version()};
        lowest(stream).expires_after(limits.write_timeout);
        auto [wec, wn] = co_await http::async_write(stream, go_on, tuple_awaitable);
        if (wec)
          co_return;
      }
      parser.body_limit(limits.max_body_bytes);
      lowest(stream).expires_after(limits.body_timeout);
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
      // Reached by a body without a declared length, such as a chunked one, that grows past the
      // limit while it is read.
      if (bec == http::error::body_limit) {
        too_large = true;
      } else if (bec) {
        if (bec.category() == http::make_error_code(http::error::bad_target).category())
          co_await write_final(stream, limits, 400);
        co_return;
      }
    }

    // After an oversized body the unread rest may still be on the connection and would be parsed
    // as the next request, so the connection is not reused. These three values are taken now
    // because release() moves the message out of the parser.
    bool keep_alive = parser.get().keep_alive() && !too_large;
    unsigned version = parser.get().version();
    bool head_request = parser.get().method() == http::verb::head;
    Request request = to_request(parser.release(), peer);
    if (too_large) {
      // The handler sees the flag and an empty body, never a truncated one.
      request.body.clear();
      request.body_too_large = true;
    }

    // The watch on the client is a read on this stream. A deadline left over from the body would
    // fail that read and cancel a slow handler as if the client had gone.
    lowest(stream).expires_never();
    auto answer = co_await answer_unless_client_leaves(stream, buffer, shared, std::move(request));
    if (!answer)
      co_return; // the client went away; its request was cancelled
    // A stop may have been requested while the handler ran. Checking again before the message is
    // built lets the answer itself announce the close.
    keep_alive = keep_alive && !control.stopping;
    auto message = to_message(std::move(*answer), version, head_request, keep_alive);
    lowest(stream).expires_after(limits.write_timeout);
    auto [wec, wn] = co_await http::async_write(stream, message, tuple_awaitable);
    if (wec || !keep_alive)
      co_return;
  }
}

// --- HTTP/2 -------------------------------------------------------------------------------------

template <class Stream> asio::awaitable<void> h2_reader(Stream& stream, H2Session& session, std::string initial) {
  // `initial` holds bytes read while the protocol was being detected. They must reach the session
  // before anything newer from the stream; after TLS there are none.
  if (!initial.empty() && !session.receive(initial))
    co_return;
  session.wake();
  std::array<char, 16 * 1024> buf;
  while (true) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), tuple_awaitable);
    if (ec || !session.receive(std::span<const char>(buf.data(), n)))
      co_return;
    // Received frames may have produced output, and the writer could be asleep waiting for it.
    session.wake();
  }
}

// The only place that writes to an HTTP/2 connection once it is served, so frames never
// interleave. Pending output is drained before finished() is asked, which lets the last frames out
// before the task ends.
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
      // The write deadline is lifted again, since a quiet connection is governed by the idle check
      // below.
      lowest(stream).expires_never();
      last_activity = std::chrono::steady_clock::now();
      continue;
    }
    if (session.finished())
      co_return;
    bool woken = co_await session.wait_for_output(limits.idle_timeout);
    // A wait that ends without a wake-up closes the connection only if no stream is open and a
    // full idle_timeout has passed since the last activity. A long-running request thus keeps the
    // connection alive without any traffic.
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
  // The control block can outlive the session, as the registry's posted tasks hold it too. The
  // weak pointer keeps the callback from prolonging the session's life.
  control.goaway = [weak = std::weak_ptr<H2Session>(session)] {
    if (auto s = weak.lock())
      s->goaway();
  };
  // A stop requested before the callback was installed could not reach this session, so it is made
  // good here.
  if (control.stopping)
    session->goaway();
  lowest(stream).expires_never();
  // Whichever task ends first cancels the other, and the wait returns only after both have ended.
  // Their references to `stream` and `*session` therefore stay valid throughout.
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
  // One deadline for the whole detection, however many reads it takes.
  stream.expires_after(limits.header_timeout);
  while (buffer.size() < h2_preface.size()) {
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), tuple_awaitable);
    if (ec)
      co_return false;
    buffer.commit(n);
    // Compares as much as has arrived: "GET" differs at its first byte and ends the loop at once,
    // whereas "PRI * HT" still matches and needs another read. What was read stays in the buffer
    // for the protocol chosen.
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
  // Nothing arrived before the client closed, failed or timed out, so there is no request to
  // parse.
  if (buffer.size() == 0)
    co_return;
  co_await serve_http1(stream, buffer, *shared, control, peer);
  // Closing only the sending side tells the client that no more answers follow. An error just
  // means that the connection is already gone.
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve_tls(beast::tcp_stream& tcp_stream, std::shared_ptr<const ServeShared> shared,
                                ConnectionControl& control, const PeerAddress& peer) {
  TlsStream stream(std::move(tcp_stream), *shared->tls);
  // The socket has moved into this TLS stream, so the callback installed by serve_connection,
  // which names the old one, has to be replaced.
  control.close_now = [&stream] {
    boost::system::error_code ignored;
    stream.next_layer().socket().close(ignored);
  };
  stream.next_layer().expires_after(shared->limits.tls_handshake_timeout);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
  if (ec)
    co_return;
  // The protocol was agreed during the handshake, so no bytes need to be inspected; anything but
  // "h2" is served as HTTP/1.1.
  if (alpn_selected(stream.native_handle()) == "h2") {
    co_await serve_http2(stream, {}, shared, control, peer);
  } else {
    beast::flat_buffer buffer;
    co_await serve_http1(stream, buffer, *shared, control, peer);
  }
  // The TLS closing exchange waits for the peer, hence the limit of two seconds. It is skipped if
  // close_now or a time-out has already closed the socket.
  if (stream.next_layer().socket().is_open()) {
    stream.next_layer().expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(tuple_awaitable);
  }
}

} // namespace

ConnectionThreads& ConnectionThreads::get() {
  // hardware_concurrency() may return 0 when the number is unknown; at least one thread is needed,
  // as next() divides by the number of contexts.
  static ConnectionThreads threads(std::max(1u, std::thread::hardware_concurrency()));
  return threads;
}

// The contexts are complete before the first thread starts. The work guards keep run() from
// returning while a context has no connections.
ConnectionThreads::ConnectionThreads(unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    // One thread runs each context: the scheduler skips the hand-offs between waiting threads.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    work_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  for (auto& context : contexts_)
    threads_.emplace_back([io = context.get()] {
      // The request time-outs of this thread's connections.
      detail::DeadlineQueue deadlines(io->get_executor());
      detail::DeadlineQueue::Installed installed(deadlines);
      // run() may be called again after an exception without a restart, so the loop resumes with
      // the remaining work. The deadline queue lives outside the loop and survives this.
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
  // Dropping the guards alone would leave run() going until its last connection ended; stop()
  // makes it return without waiting for them.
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
  // Round robin: with 4 contexts, counter values 4, 5 and 6 pick contexts 0, 1 and 2. Relaxed
  // order suffices because the counter guards no other data.
  return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->get_executor();
}

std::uint64_t ConnectionRegistry::add(asio::any_io_executor executor, std::shared_ptr<ConnectionControl> control) {
  std::lock_guard lock(mutex_);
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

// The lock protects the map only. Each control is touched on its connection's executor, and the
// posted task holds a shared pointer to it, so an entry may be removed before the task runs.
void ConnectionRegistry::stop_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, entry] : entries_)
    asio::post(entry.executor, [control = entry.control] { control->stop(); });
}

void ConnectionRegistry::close_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, entry] : entries_)
    asio::post(entry.executor, [control = entry.control] {
      // The connection may have ended between the post and this call; serve_connection clears the
      // callback when it does.
      if (control->close_now)
        control->close_now();
    });
}

asio::awaitable<Response> call_handler(const ServeShared& shared, Request request) {
  // co_await is not allowed inside a catch block, so the message is carried out to the code below,
  // which needs it.
  std::string failure;
  try {
    co_return co_await shared.handler(std::move(request));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // A cancelled handler usually fails because its client went away; that is not logged as an
  // error, and its 500 is discarded by the HTTP/1.1 path.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() == asio::cancellation_type::none)
    server_log().error("Request handler failed: {}", failure);
  co_return Response::empty(500);
}

// Formats the date at most once per second and thread. The cache is thread-local, so it needs no
// lock; the returned reference shows new text after a later call on the same thread.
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
  auto control = std::make_shared<ConnectionControl>();
  std::uint64_t id = registry->add(co_await asio::this_coro::executor, control);
  PeerAddress peer;
  boost::system::error_code ec;
  // The client may already be gone, in which case the address is unknown and `peer` keeps its
  // defaults.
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
  // The callbacks refer to `stream`, which dies with this coroutine. They are cleared first
  // because a task posted by the registry may still hold the control block and run later.
  control->close_now = nullptr;
  control->goaway = nullptr;
  registry->remove(id);
}

} // namespace qx::apiserver::detail
