#pragma once
// Connections of a listener: protocol detection, HTTP/1.1 and HTTP/2 sessions, and the registry
// through which the listener stops them at shutdown.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "qx/http/http.hpp"
#include "qx/http/server.hpp"

namespace qx::http::detail {

namespace asio = boost::asio;

// What every connection of a server shares, read-only.
struct ServeShared {
  Handler handler;
  ServerLimits limits;
  std::shared_ptr<asio::ssl::context> tls; // none for plain HTTP
};

// The stop controls of one connection; used only on the connection's thread.
struct ConnectionControl {
  bool stopping = false;
  // Waiting for a request head: stopping may close at once.
  bool idle = true;
  // Set while the connection runs.
  std::function<void()> close_now;
  // Asks an HTTP/2 session to finish its open streams and say goodbye.
  std::function<void()> goaway;

  void stop() {
    stopping = true;
    if (goaway)
      goaway();
    else if (idle && close_now)
      close_now();
  }
};

// The threads that serve connections, each running an io_context of its own. A connection stays on
// the thread it was given: its reads, writes, timers and request handlers run there one after the
// other, without strands, locks or hand-overs between threads. The threads live as long as the
// process and are shared by every server; connections are handed out in turn.
class ConnectionThreads {
public:
  static ConnectionThreads& get();
  explicit ConnectionThreads(unsigned count);
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // The executor of the thread that takes the next connection.
  asio::io_context::executor_type next();

private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

// The open connections of one listener. A connection accepted before the listener closed may start
// (and register) only after the stop was asked: it is then asked to stop at once, so that it does
// not serve on with keep-alive past the drain.
class ConnectionRegistry {
public:
  // Called on the connection's own thread, before it serves.
  std::uint64_t add(asio::any_io_executor executor, std::shared_ptr<ConnectionControl> control);
  void remove(std::uint64_t id);
  std::size_t size() const;
  // Asks every connection to stop after its current request.
  void stop_all();
  // Closes every connection at once.
  void close_all();

private:
  struct Entry {
    asio::any_io_executor executor;
    std::shared_ptr<ConnectionControl> control;
  };
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Entry> entries_;
};

// Serves one accepted socket until the client leaves, a limit is hit or the server stops. Runs on
// the connection thread that owns the socket.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const ServeShared> shared,
                                       std::shared_ptr<ConnectionRegistry> registry);

// Runs the handler; an escaping exception becomes a 500 answer, so no request can end the process.
// `answered`, when given, is set once the answer is had, which may be before the start returns.
asio::awaitable<Response> call_handler(const ServeShared& shared, Request& request, bool* answered = nullptr);

// The current time in the form of the Date header; the text is the calling thread's and is
// renewed once a second.
const std::string& http_date();

} // namespace qx::http::detail
