#pragma once
// One HTTP/2 connection's protocol state: frames in, frames out, and a handler coroutine per
// request stream, started as soon as the stream's head is complete (or, while as many handlers run
// as the client may open streams, as soon as one ends). The byte transport belongs to the caller.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "connection.hpp"

struct nghttp2_session;

namespace qx::http::detail {

class H2Session : public std::enable_shared_from_this<H2Session> {
public:
  H2Session(std::shared_ptr<const ServeShared> shared, PeerAddress peer, asio::any_io_executor executor);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Sends the server's settings; false when the session could not be set up.
  bool start();
  // Feeds received bytes; false on a protocol error that ends the connection.
  bool receive(std::span<const char> bytes);
  // A request's head passed the header limit: it is answered 431 and nothing more is read, while
  // the answer and GOAWAY are sent.
  bool reading_stopped() const;
  // The client closed its side: no more frames come. Streams still waiting for body bytes fail
  // their reads; the others are answered.
  void end_input();
  // Everything the session wants to send now.
  std::string take_output();
  // Nothing more to read or write: the connection may close.
  bool finished() const;
  // Streams whose handlers run or wait for their turn, or whose answers are still being sent; a
  // stream whose head is still arriving is not one of them.
  std::size_t open_streams() const;
  // The client holds the connection without letting it go on: a stream's head (HEADERS and its
  // CONTINUATION frames) still incomplete after the header time-out, or answers whose bytes its
  // flow-control windows have kept from being sent for the write time-out. It is cut off, as a
  // client sending a slow HTTP/1.1 head or not reading its answer is.
  bool client_stalls(const ServerLimits& limits);
  // Ends the connection now: GOAWAY with ENHANCE_YOUR_CALM, then nothing more is read.
  void end_now();
  // The client reset a stream; too many resets too fast end the connection (end_now).
  void reset_received();
  // Stops accepting new streams and ends once the open ones are answered.
  void goaway();
  // Cancels every running handler (the client is gone).
  void cancel_all();

  // Wakes the writer; it waits here between writes. Gives true when woken, false when the
  // duration passed.
  asio::awaitable<bool> wait_for_output(std::chrono::steady_clock::duration idle);
  void wake();

  struct Stream;
  class Body;
  struct Outgoing;

private:
  // A stream's head is complete: its handler starts, unless as many handlers run as a client may
  // open streams (handlers of reset streams included); it then waits its turn, in arrival order.
  void head_complete(Stream& stream, bool ended);
  void start_handler(Stream& stream);
  void start_waiting_handlers();
  asio::awaitable<void> run_stream(std::int32_t id, Request request, bool head);
  void submit(std::int32_t id, Response response, bool head);
  asio::awaitable<void> pump(std::int32_t id, std::shared_ptr<objects::ByteStream> body,
                             std::shared_ptr<Outgoing> outgoing);
  // Body bytes were taken off the stream: its windows may open again.
  void consumed(std::int32_t id, std::size_t bytes);
  void consumed_connection(std::size_t bytes);
  void consumed_stream(std::int32_t id, std::size_t bytes);
  // A body may be read when fewer than the limit are being read; otherwise it waits its turn (in
  // arrival order) and is given it by end_body_read.
  bool begin_body_read(Body& body);
  void end_body_read(Body& body, bool had_turn);

  friend struct Callbacks;
  std::shared_ptr<const ServeShared> shared_;
  PeerAddress peer_;
  asio::any_io_executor executor_;
  asio::steady_timer wake_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  bool input_ended_ = false;
  // The stream whose head passed the header limit, where decoding stopped.
  std::optional<std::int32_t> head_too_large_;
  // The server ended the connection (end_now): the client did not simply go away.
  bool ended_by_server_ = false;
  // The stream resets the client may still send before the connection is ended, and when they
  // were last refilled.
  std::uint64_t reset_tokens_ = 0;
  std::chrono::steady_clock::time_point resets_refilled_ = std::chrono::steady_clock::now();
  // Since when answers have had bytes to send and no window to send them in.
  std::optional<std::chrono::steady_clock::time_point> windows_shut_since_;
  std::size_t body_readers_ = 0;
  std::deque<Body*> waiting_readers_;
  // The handlers not yet unwound, and the streams whose heads wait for one to end.
  std::size_t handlers_running_ = 0;
  std::deque<std::int32_t> waiting_heads_;
  // The connection is gone: no handler starts any more.
  bool handlers_stopped_ = false;
};

} // namespace qx::http::detail
