#pragma once
// Runs the server's connection code over one end of a socket pair whose other end has written the
// input and closed its side: the request heads, bodies and HTTP/2 frames are read exactly as from a
// client. The handler reads each body (within a limit) and answers, streaming the answer of paths
// that begin with "/stream".

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "qx/http/http.hpp"
#include "server/connection.hpp"

namespace qx::fuzz {

namespace asio = boost::asio;
namespace api = qx::http;

inline asio::awaitable<api::Response> answer(api::Request& request) {
  auto body = co_await request.body.read_all(64 * 1024);
  if (!body)
    co_return api::Response::empty(body.error().too_long ? 413 : 400);
  api::Response response = api::Response::text(200, std::string(request.path()) + "\n" + *body);
  if (request.path().starts_with("/stream"))
    response.body_stream = objects::memory_stream(std::string(100 * 1024, 'x'));
  co_return response;
}

inline std::shared_ptr<const api::detail::ServeShared> serve_shared() {
  auto shared = std::make_shared<api::detail::ServeShared>();
  shared->handler = &answer;
  // Short limits: an input that waits for more bytes ends soon.
  auto& limits = shared->limits;
  limits.max_header_bytes = 4 * 1024;
  limits.header_timeout = std::chrono::milliseconds(100);
  limits.body_timeout = std::chrono::milliseconds(100);
  limits.write_timeout = std::chrono::milliseconds(100);
  limits.unread_body_linger = std::chrono::milliseconds(5);
  limits.idle_timeout = std::chrono::milliseconds(100);
  limits.shutdown_grace = std::chrono::milliseconds(100);
  limits.max_concurrent_streams = 8;
  limits.stream_window_bytes = 16 * 1024;
  limits.connection_window_bytes = 64 * 1024;
  limits.body_reads_per_connection = 2;
  return shared;
}

// Serves the bytes as one connection; a connection still open after 15 s is a hang (an input of many
// requests that each wait out a 100 ms limit takes seconds, more on a loaded machine).
inline void serve_bytes(std::string_view bytes) {
  static const auto shared = serve_shared();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    std::abort();
  // Room for the input and for every answer, so that neither side waits for the other.
  int room = 4 * 1024 * 1024;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fds[1], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      std::abort();
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  {
    asio::io_context io(1);
    asio::ip::tcp::socket socket(io);
    socket.assign(asio::ip::tcp::v4(), fds[0]);
    auto registry = std::make_shared<api::detail::ConnectionRegistry>();
    bool ended = false;
    asio::co_spawn(io, api::detail::serve_connection(std::move(socket), shared, registry),
                   [&ended](std::exception_ptr) { ended = true; });
    io.run_for(std::chrono::seconds(15));
    if (!ended)
      std::abort();
  }
  ::close(fds[1]);
}

} // namespace qx::fuzz
