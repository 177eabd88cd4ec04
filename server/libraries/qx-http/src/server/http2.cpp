#include "http2.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nghttp2/nghttp2.h>

#include "async.hpp"
#include "qx/common/log_span.hpp"

namespace qx::http::detail {

// A stream's request body as its DATA frames arrive. Bytes that arrived and were not read yet hold
// the stream's flow-control window shut by their size; it opens as the handler reads. So a client
// gets no further ahead of its handler than the stream window, and a body nobody reads costs no more
// than that. The connection's window opens as bytes arrive: bytes waiting for one stream's reader
// never hold back another stream. Used on the connection's thread only.
class H2Session::Body final : public objects::ByteStream {
public:
  Body(H2Session& session, std::int32_t id, std::optional<std::uint64_t> length, asio::any_io_executor executor)
      : session_(&session), id_(id), length_(length), executor_(std::move(executor)),
        arrival_(executor_, std::chrono::steady_clock::time_point::max()) {}

  asio::awaitable<std::expected<std::size_t, objects::StreamError>> read_some(std::span<char> out) override {
    // Kept in a variable: g++ 12 mishandles temporaries that live across a suspension.
    const asio::any_io_executor current = co_await asio::this_coro::executor;
    // Work inside a request's log span runs on the same event loop.
    if (current == executor_ || common::same_event_loop(current, executor_))
      co_return co_await read_here(out);
    co_return co_await asio::co_spawn(executor_, read_here(out), asio::use_awaitable);
  }
  std::optional<std::uint64_t> announced_length() const override { return length_; }

  void arrived(const std::uint8_t* data, std::size_t length) {
    if (session_ == nullptr)
      return;
    if (abandoned_) {
      session_->consumed(id_, length);
      return;
    }
    session_->consumed_connection(length);
    chunks_.emplace_back(reinterpret_cast<const char*>(data), length);
    pending_ += length;
    arrival_.cancel();
  }
  void end() {
    ended_ = true;
    arrival_.cancel();
  }
  // The handler is done: what arrived and what still comes is dropped.
  void abandon() {
    abandoned_ = true;
    drop_pending();
    give_back_turn();
  }
  // The stream or the connection is gone before the body ended; `abandoned` when the client itself
  // gave it up (reset the stream, closed the connection).
  void close(std::string_view why, bool abandoned) {
    drop_pending();
    give_back_turn();
    session_ = nullptr;
    if (!ended_ && !failure_)
      failure_ = objects::StreamError{std::string(why), abandoned};
    arrival_.cancel();
  }

  // Called by the session when this body's turn to be read has come.
  void take_turn() {
    has_turn_ = true;
    arrival_.cancel();
  }

private:
  asio::awaitable<std::expected<std::size_t, objects::StreamError>> read_here(std::span<char> out) {
    while (true) {
      // Only so many bodies of a connection are read at a time: what handlers gather of them
      // (a JSON body up to its limit) stays bounded per connection.
      if (!has_turn_ && session_ != nullptr && !session_->begin_body_read(*this)) {
        arrival_.expires_at(std::chrono::steady_clock::time_point::max());
        co_await arrival_.async_wait(tuple_awaitable);
        if (auto stopped = cancelled_or_closed(co_await asio::this_coro::cancellation_state))
          co_return std::unexpected(*stopped);
        continue;
      }
      if (!chunks_.empty()) {
        std::string& front = chunks_.front();
        const std::size_t n = std::min(out.size(), front.size() - offset_);
        std::copy_n(front.data() + offset_, n, out.data());
        offset_ += n;
        if (offset_ == front.size()) {
          chunks_.pop_front();
          offset_ = 0;
        }
        pending_ -= n;
        if (session_ != nullptr)
          session_->consumed_stream(id_, n);
        co_return n;
      }
      if (ended_) {
        give_back_turn();
        co_return 0;
      }
      if (failure_)
        co_return std::unexpected(*failure_);
      arrival_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await arrival_.async_wait(tuple_awaitable);
      if (auto stopped = cancelled_or_closed(co_await asio::this_coro::cancellation_state))
        co_return std::unexpected(*stopped);
    }
  }

  // After a wait: the failure that ends the read, when the stream was closed meanwhile (a reset
  // cancels the handler and closes its body at once: the close says why) or the read was cancelled.
  std::optional<objects::StreamError> cancelled_or_closed(const asio::cancellation_state& state) {
    if (failure_)
      return failure_;
    if (state.cancelled() == asio::cancellation_type::none)
      return std::nullopt;
    failure_ = objects::StreamError{"the read of the request body was cancelled"};
    return failure_;
  }

  void give_back_turn() {
    if (session_ != nullptr)
      session_->end_body_read(*this, has_turn_);
    has_turn_ = false;
  }

  void drop_pending() {
    if (session_ != nullptr && pending_ > 0)
      session_->consumed_stream(id_, pending_);
    chunks_.clear();
    offset_ = 0;
    pending_ = 0;
  }

  H2Session* session_;
  std::int32_t id_;
  std::optional<std::uint64_t> length_;
  asio::any_io_executor executor_;
  asio::steady_timer arrival_;
  std::deque<std::string> chunks_;
  std::size_t offset_ = 0;
  std::size_t pending_ = 0;
  bool ended_ = false;
  bool abandoned_ = false;
  bool has_turn_ = false;
  std::optional<objects::StreamError> failure_;
};

// A streamed answer's bytes read ahead of the session: at most about `read_ahead` wait to be sent.
// Used on the connection's thread only.
struct H2Session::Outgoing {
  static constexpr std::size_t read_ahead = 256 * 1024;

  explicit Outgoing(asio::any_io_executor executor) : drained(executor, std::chrono::steady_clock::time_point::max()) {}

  std::deque<std::string> chunks;
  std::size_t offset = 0;
  std::size_t buffered = 0;
  bool ended = false;
  bool failed = false;
  bool deferred = false; // the session waits for bytes: resume it when some come
  bool closed = false;   // the stream or the connection is gone: stop reading
  asio::steady_timer drained;

  void close() {
    closed = true;
    drained.cancel();
  }
};

struct H2Session::Stream {
  std::int32_t id = 0;
  Request request;
  std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
  std::size_t header_bytes = 0;
  // The head is complete: the handler runs, or waits for its turn.
  bool head_complete = false;
  // The client sent the end of its request.
  bool request_ended = false;
  // The client reset the stream.
  bool reset_by_client = false;
  std::shared_ptr<asio::cancellation_signal> cancel;
  std::shared_ptr<Body> body;
  std::string response_body;
  std::size_t sent = 0;
  std::shared_ptr<Outgoing> outgoing;
};

namespace {
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

std::optional<std::uint64_t> content_length(const Headers& headers) {
  auto text = headers.get("content-length");
  std::uint64_t value = 0;
  if (!text || std::from_chars(text->data(), text->data() + text->size(), value).ec != std::errc{})
    return std::nullopt;
  return value;
}

constexpr std::string_view stream_closed = "the stream was closed before its body was complete";
constexpr std::string_view connection_ended = "the connection ended before the body was complete";
} // namespace

struct Callbacks {
  static H2Session& self(void* p) { return *static_cast<H2Session*>(p); }

  static H2Session::Stream* stream_of(nghttp2_session* session, std::int32_t id) {
    return static_cast<H2Session::Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static int begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
      return 0;
    H2Session& s = self(user);
    auto stream = std::make_unique<H2Session::Stream>();
    stream->id = frame->hd.stream_id;
    stream->request.version = HttpVersion::Http2;
    stream->request.peer = s.peer_;
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get());
    s.streams_[frame->hd.stream_id] = std::move(stream);
    return 0;
  }

  static int header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                    const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
      return 0; // trailers are not read
    auto* stream = stream_of(session, frame->hd.stream_id);
    if (stream == nullptr)
      return 0;
    stream->header_bytes += namelen + valuelen + 32;
    if (stream->header_bytes > self(user).shared_->limits.max_header_bytes) {
      // Decoding stops here: the rest of the block could name large fields of the compression table
      // again and again, each one costing its whole size, however few bytes the peer sends. The
      // decoder's state is then lost, so the stream is answered and the connection ends.
      self(user).head_too_large_ = stream->id;
      return NGHTTP2_ERR_PAUSE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    Request& r = stream->request;
    if (n == ":method") {
      r.method = parse_method(v);
      r.method_text = std::move(v);
    } else if (n == ":path") {
      r.target = std::move(v);
    } else if (n == ":authority") {
      if (!r.headers.contains("host"))
        r.headers.add("host", std::move(v));
    } else if (!n.starts_with(':')) {
      r.headers.add(std::string(n), std::move(v));
    }
    return 0;
  }

  static int data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                        void* user) {
    auto* stream = stream_of(session, stream_id);
    if (stream != nullptr && stream->body)
      stream->body->arrived(data, len);
    else
      self(user).consumed(stream_id, len);
    return 0;
  }

  static int frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      if (auto* stream = stream_of(session, frame->hd.stream_id))
        stream->reset_by_client = true;
      self(user).reset_received();
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)
      return 0;
    auto* stream = stream_of(session, frame->hd.stream_id);
    if (stream == nullptr)
      return 0;
    const bool end_stream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (end_stream)
      stream->request_ended = true;
    // The handler starts (or waits its turn) as soon as the head is complete; the body follows as it
    // comes.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !stream->head_complete)
      self(user).head_complete(*stream, end_stream);
    else if (end_stream && stream->body)
      stream->body->end();
    return 0;
  }

  static int frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_DATA)
      self(user).windows_shut_since_.reset();
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      return 0;
    // The answer is complete while the client is still sending its body: it may stop (RFC 9113
    // 8.1), and the stream closes instead of waiting for bytes nobody reads.
    auto* stream = stream_of(session, frame->hd.stream_id);
    if (stream != nullptr && !stream->request_ended)
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static int stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    H2Session& s = self(user);
    auto it = s.streams_.find(stream_id);
    if (it == s.streams_.end())
      return 0;
    if (it->second->cancel)
      it->second->cancel->emit(asio::cancellation_type::terminal);
    if (it->second->body)
      it->second->body->close(stream_closed, it->second->reset_by_client);
    if (it->second->outgoing)
      it->second->outgoing->close();
    // A stream reset while its head waited for a handler leaves nothing behind.
    std::erase(s.waiting_heads_, stream_id);
    s.streams_.erase(it);
    return 0;
  }

  // The bytes read ahead so far; none yet defers the stream until the pump resumes it.
  static ssize_t read_streamed(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                               nghttp2_data_source* source, void*) {
    auto* stream = static_cast<H2Session::Stream*>(source->ptr);
    H2Session::Outgoing& out = *stream->outgoing;
    if (out.failed)
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE; // resets the stream: the answer is cut off
    std::size_t n = 0;
    while (n < length && !out.chunks.empty()) {
      const std::string& front = out.chunks.front();
      const std::size_t take = std::min(length - n, front.size() - out.offset);
      std::copy_n(front.data() + out.offset, take, buf + n);
      n += take;
      out.offset += take;
      if (out.offset == front.size()) {
        out.chunks.pop_front();
        out.offset = 0;
      }
    }
    out.buffered -= n;
    if (n > 0)
      out.drained.cancel();
    if (out.chunks.empty() && out.ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      out.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* stream = static_cast<H2Session::Stream*>(source->ptr);
    std::size_t n = std::min(length, stream->response_body.size() - stream->sent);
    std::copy_n(stream->response_body.data() + stream->sent, n, buf);
    stream->sent += n;
    if (stream->sent == stream->response_body.size())
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2Session::H2Session(std::shared_ptr<const ServeShared> shared, PeerAddress peer, asio::any_io_executor executor)
    : shared_(std::move(shared)), peer_(std::move(peer)), executor_(executor), wake_(executor) {}

H2Session::~H2Session() {
  for (auto& [id, stream] : streams_)
    if (stream->body)
      stream->body->close(connection_ended, true);
  if (session_ != nullptr)
    nghttp2_session_del(session_);
}

bool H2Session::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0)
    return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Callbacks::frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::stream_close);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // The windows open as handlers read the bodies, not as the bytes arrive.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // A flood of stream resets is cut off here (reset_received), with the error code that says why;
  // the library's own limit, which would answer INTERNAL_ERROR, never comes first.
  nghttp2_option_set_stream_reset_rate_limit(option, std::numeric_limits<std::uint32_t>::max(),
                                             std::numeric_limits<std::uint32_t>::max());
  int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0)
    return false;
  const ServerLimits& limits = shared_->limits;
  reset_tokens_ = limits.stream_reset_burst;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(limits.max_header_bytes)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits.stream_window_bytes},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0)
    return false;
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                               static_cast<std::int32_t>(limits.connection_window_bytes)) == 0;
}

bool H2Session::receive(std::span<const char> bytes) {
  if (reading_stopped())
    return true;
  auto n = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (head_too_large_) {
    // Nothing more is read: the 431 and GOAWAY are sent, the streams already under way answered,
    // then the connection closes.
    submit(*head_too_large_, Response::empty(431), false);
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_ENHANCE_YOUR_CALM, nullptr, 0);
    wake();
    return true;
  }
  return n >= 0 && static_cast<std::size_t>(n) == bytes.size();
}

bool H2Session::reading_stopped() const { return head_too_large_.has_value(); }

std::string H2Session::take_output() {
  std::string out;
  while (true) {
    const uint8_t* data = nullptr;
    auto n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0)
      break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    if (out.size() > 64 * 1024)
      break;
  }
  return out;
}

void H2Session::end_input() {
  input_ended_ = true;
  for (auto& [id, stream] : streams_)
    if (stream->body)
      stream->body->close(connection_ended, true);
  wake();
}

bool H2Session::finished() const {
  if (nghttp2_session_want_write(session_) != 0)
    return false;
  // Once the input ended, a stream whose head is incomplete never will be.
  return nghttp2_session_want_read(session_) == 0 || (input_ended_ && open_streams() == 0);
}

std::size_t H2Session::open_streams() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(streams_, [](const auto& entry) { return entry.second->head_complete; }));
}

bool H2Session::client_stalls(const ServerLimits& limits) {
  const auto now = std::chrono::steady_clock::now();
  const bool connection_shut = nghttp2_session_get_remote_window_size(session_) <= 0;
  bool head_overdue = false;
  bool answer_held = false;
  for (const auto& [id, stream] : streams_) {
    head_overdue = head_overdue || (!stream->head_complete && now - stream->begun >= limits.header_timeout);
    const bool ready =
        stream->sent < stream->response_body.size() || (stream->outgoing && stream->outgoing->buffered > 0);
    answer_held =
        answer_held || (ready && (connection_shut || nghttp2_session_get_stream_remote_window_size(session_, id) <= 0));
  }
  if (!answer_held)
    windows_shut_since_.reset();
  else if (!windows_shut_since_)
    windows_shut_since_ = now;
  return head_overdue || (windows_shut_since_ && now - *windows_shut_since_ >= limits.write_timeout);
}

void H2Session::end_now() {
  ended_by_server_ = true;
  nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
  wake();
}

void H2Session::reset_received() {
  // Tokens of the bucket, refilled by the second; a flood of resets (each one a request started and
  // given up, which costs the server the request's start) empties it.
  const auto now = std::chrono::steady_clock::now();
  const auto refill = std::chrono::duration_cast<std::chrono::seconds>(now - resets_refilled_).count();
  if (refill > 0) {
    const std::uint64_t burst = shared_->limits.stream_reset_burst;
    reset_tokens_ = std::min<std::uint64_t>(burst, reset_tokens_ + static_cast<std::uint64_t>(refill) *
                                                                       shared_->limits.stream_resets_per_second);
    resets_refilled_ += std::chrono::seconds(refill);
  }
  if (reset_tokens_ > 0) {
    --reset_tokens_;
    return;
  }
  if (!ended_by_server_)
    end_now();
}

bool H2Session::begin_body_read(Body& body) {
  if (body_readers_ < shared_->limits.body_reads_per_connection) {
    ++body_readers_;
    body.take_turn();
    return true;
  }
  if (std::ranges::find(waiting_readers_, &body) == waiting_readers_.end())
    waiting_readers_.push_back(&body);
  return false;
}

void H2Session::end_body_read(Body& body, bool had_turn) {
  std::erase(waiting_readers_, &body);
  if (!had_turn)
    return;
  --body_readers_;
  // The longest waiting body is next.
  if (!waiting_readers_.empty()) {
    Body* next = waiting_readers_.front();
    waiting_readers_.pop_front();
    ++body_readers_;
    next->take_turn();
  }
}

void H2Session::consumed(std::int32_t id, std::size_t bytes) {
  nghttp2_session_consume(session_, id, bytes);
  wake();
}

void H2Session::consumed_connection(std::size_t bytes) {
  nghttp2_session_consume_connection(session_, bytes);
  wake();
}

void H2Session::consumed_stream(std::int32_t id, std::size_t bytes) {
  nghttp2_session_consume_stream(session_, id, bytes);
  wake();
}

void H2Session::goaway() {
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  wake();
}

void H2Session::cancel_all() {
  handlers_stopped_ = true;
  waiting_heads_.clear();
  for (auto& [id, stream] : streams_) {
    if (stream->cancel)
      stream->cancel->emit(asio::cancellation_type::terminal);
    if (stream->body)
      stream->body->close(connection_ended, !ended_by_server_);
    if (stream->outgoing)
      stream->outgoing->close();
  }
}

asio::awaitable<bool> H2Session::wait_for_output(std::chrono::steady_clock::duration idle) {
  wake_.expires_after(idle);
  auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec == asio::error::operation_aborted;
}

void H2Session::wake() { wake_.cancel(); }

void H2Session::head_complete(Stream& stream, bool ended) {
  stream.head_complete = true;
  // The body is buffered from now on, also while the handler waits for its turn.
  if (!ended) {
    stream.body = std::make_shared<Body>(*this, stream.id, content_length(stream.request.headers), executor_);
    stream.request.body = RequestBody(stream.body);
  }
  if (handlers_running_ < shared_->limits.max_concurrent_streams && waiting_heads_.empty())
    start_handler(stream);
  else
    waiting_heads_.push_back(stream.id);
}

void H2Session::start_handler(Stream& stream) {
  ++handlers_running_;
  bool head = stream.request.method == Method::Head;
  stream.cancel = std::make_shared<asio::cancellation_signal>();
  auto signal = stream.cancel;
  asio::co_spawn(executor_, run_stream(stream.id, std::move(stream.request), head),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
}

void H2Session::start_waiting_handlers() {
  while (!handlers_stopped_ && handlers_running_ < shared_->limits.max_concurrent_streams && !waiting_heads_.empty()) {
    auto it = streams_.find(waiting_heads_.front());
    waiting_heads_.pop_front();
    if (it != streams_.end())
      start_handler(*it->second);
  }
  wake();
}

asio::awaitable<void> H2Session::run_stream(std::int32_t id, Request request, bool head) {
  auto self = shared_from_this();
  // A handler counts until it has unwound, also when its stream was reset before: a client that
  // resets its streams as it opens them keeps no more handlers running than it may open streams.
  struct Running {
    H2Session& session;
    ~Running() {
      --session.handlers_running_;
      if (!session.handlers_stopped_ && !session.waiting_heads_.empty())
        asio::post(session.executor_, [s = session.shared_from_this()] { s->start_waiting_handlers(); });
    }
  } running{*this};
  Response response = co_await call_handler(*shared_, request);
  auto it = streams_.find(id);
  if (it == streams_.end())
    co_return; // the client reset the stream
  if (it->second->body)
    it->second->body->abandon();
  submit(id, std::move(response), head);
  wake();
}

void H2Session::submit(std::int32_t id, Response response, bool head) {
  auto it = streams_.find(id);
  if (it == streams_.end())
    return;
  Stream& stream = *it->second;
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(response.status));
  for (const auto& [name, value] : response.headers) {
    std::string field = lower(name);
    // Connection-specific fields do not exist in HTTP/2; the length is written below.
    if (field == "connection" || field == "keep-alive" || field == "transfer-encoding" || field == "upgrade" ||
        field == "proxy-connection" || field == "content-length")
      continue;
    fields.emplace_back(std::move(field), value);
  }
  bool bodiless = response.status == 204 || response.status == 304 || response.status < 200;
  std::optional<std::uint64_t> length = response.body.size();
  if (response.body_stream)
    length = response.body_stream->announced_length();
  if (!bodiless && length)
    fields.emplace_back("content-length", std::to_string(*length));
  fields.emplace_back("date", http_date());
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [n, v] : fields)
    nva.push_back(make_nv(n, v));
  if (response.body_stream && !head && !bodiless) {
    stream.outgoing = std::make_shared<Outgoing>(executor_);
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = &Callbacks::read_streamed;
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider);
    asio::co_spawn(executor_, pump(id, std::move(response.body_stream), stream.outgoing), asio::detached);
    return;
  }
  if (head || bodiless || response.body.empty()) {
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), nullptr);
    return;
  }
  stream.response_body = std::move(response.body);
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = &Callbacks::read_body;
  nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider);
}

// Reads the streamed answer ahead of the session while it sends, never more than `read_ahead`
// bytes before they are taken; stops when the stream or the connection is gone.
asio::awaitable<void> H2Session::pump(std::int32_t id, std::shared_ptr<objects::ByteStream> body,
                                      std::shared_ptr<Outgoing> outgoing) {
  auto self = shared_from_this();
  std::vector<char> chunk(64 * 1024);
  while (true) {
    while (!outgoing->closed && outgoing->buffered >= Outgoing::read_ahead) {
      outgoing->drained.expires_at(std::chrono::steady_clock::time_point::max());
      auto [ec] = co_await outgoing->drained.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    if (outgoing->closed)
      co_return;
    auto n = co_await body->read_some(std::span(chunk));
    if (outgoing->closed)
      co_return;
    if (!n)
      outgoing->failed = true;
    else if (*n == 0)
      outgoing->ended = true;
    else {
      outgoing->chunks.emplace_back(chunk.data(), *n);
      outgoing->buffered += *n;
    }
    if (outgoing->deferred) {
      outgoing->deferred = false;
      nghttp2_session_resume_data(session_, id);
    }
    wake();
    if (outgoing->failed || outgoing->ended)
      co_return;
  }
}

} // namespace qx::http::detail
