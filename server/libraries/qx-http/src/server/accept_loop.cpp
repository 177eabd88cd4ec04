// The HTTP server: binds its listeners, accepts connections and hands each to its connection task
// until the shutdown signal, then waits for the open connections within the grace time.
#include <chrono>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "async.hpp"
#include "connection.hpp"
#include "qx/common/executors.hpp"
#include "qx/common/logging.hpp"
#include "qx/common/server_runner.hpp"
#include "qx/common/tls_provider.hpp"
#include "qx/http/error_codes.hpp"
#include "qx/http/server.hpp"
#include "tls.hpp"

namespace qx::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using detail::ConnectionRegistry;
using detail::ServeShared;

namespace {

// The reference is a function-local static: the target is looked up on the first call, and C++
// makes that initialization thread-safe.
spdlog::logger& server_log() {
  static spdlog::logger& logger = common::log_target("qx_apiserver::apiserver::server");
  return logger;
}
spdlog::logger& tls_log() {
  static spdlog::logger& logger = common::log_target("qx_apiserver::apiserver::server::tls");
  return logger;
}
spdlog::logger& plain_log() {
  static spdlog::logger& logger = common::log_target("qx_apiserver::apiserver::server::plain");
  return logger;
}

std::string address_text(const SocketAddress& address) {
  std::ostringstream out;
  out << address;
  return out.str();
}

// Copies the code, category name and message out of the error_code, so an HttpServerError can
// carry them as plain data.
IoError io_error(const boost::system::error_code& ec) {
  return IoError{.code = ec.value(), .category = ec.category().name(), .message = ec.message()};
}

// The fixed indents fit one place: as a field inside the outer braces that debug() prints, one
// level deep. "kind" holds the error category's name, so a bind to a port in use on Linux prints
// code 98 and kind "system".
std::string io_debug(const IoError& e) {
  return fmt::format("Os {{\n        code: {},\n        kind: \"{}\",\n        message: \"{}\",\n    }}", e.code,
                     e.category, e.message);
}

} // namespace

// --- HttpServerError -------------------------------------------------------------------------------

HttpServerError HttpServerError::server(std::string listener, IoError error) {
  // kind_ decides which fields mean anything: Server and Bind fill subject and io, Tls fills
  // subject and text, JoinHandle only text. message() and debug() read just those, so a new kind
  // needs a case in both.
  HttpServerError e;
  e.kind_ = Kind::Server;
  e.subject = std::move(listener);
  e.io = std::move(error);
  return e;
}

HttpServerError HttpServerError::bind(std::string address, IoError error) {
  HttpServerError e;
  e.kind_ = Kind::Bind;
  e.subject = std::move(address);
  e.io = std::move(error);
  return e;
}

HttpServerError HttpServerError::join_handle(std::string text) {
  HttpServerError e;
  e.kind_ = Kind::JoinHandle;
  e.text = std::move(text);
  return e;
}

HttpServerError HttpServerError::tls(std::string folder, std::string text) {
  HttpServerError e;
  e.kind_ = Kind::Tls;
  e.subject = std::move(folder);
  e.text = std::move(text);
  return e;
}

std::string HttpServerError::message() const {
  switch (kind_) {
  case Kind::Server: return fmt::format("Failed to run Server in address [{}]: {}", subject, io.message);
  case Kind::Bind: return fmt::format("Failed to bind to address [{}]: {}", subject, io.message);
  case Kind::JoinHandle: return fmt::format("Failed to join Server handles: {}", text);
  case Kind::Tls: return fmt::format("Error loading the tls certificates from '{}': {}", subject, text);
  }
  // Reached only when kind_ matches none of the cases; the text is then empty.
  return {};
}

std::string HttpServerError::debug() const {
  switch (kind_) {
  case Kind::Server: return fmt::format("Server(\n    \"{}\",\n    {},\n)", subject, io_debug(io));
  case Kind::Bind: return fmt::format("Bind(\n    {},\n    {},\n)", subject, io_debug(io));
  case Kind::JoinHandle: return fmt::format("JoinHandle(\n    \"{}\",\n)", text);
  case Kind::Tls: return fmt::format("Tls(\n    \"{}\",\n    \"{}\",\n)", subject, text);
  }
  return {};
}

// --- HttpServer ------------------------------------------------------------------------------------

struct HttpServer::State {
  // The listener tasks hold references to these elements, so the vector must not grow, shrink or
  // move its elements once serving has begun.
  std::vector<tcp::acceptor> listeners;
  // One object for all listeners: handler, limits and the TLS context, if there is one.
  // http_server_new fills it before storing it here; the tasks see it as const.
  std::shared_ptr<ServeShared> shared;
};

// The constructor, moves and destructor are defined below State because unique_ptr needs the
// complete type to destroy it.
HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpServer::HttpServer(HttpServer&&) noexcept = default;
HttpServer& HttpServer::operator=(HttpServer&&) noexcept = default;
HttpServer::~HttpServer() = default;

// Asks the sockets themselves, so an address bound with port 0 comes back with the port the system
// chose. One failure discards the whole list. Call it before serve(), which moves state_ away.
Result<std::vector<SocketAddress>> HttpServer::local_addresses() const {
  std::vector<SocketAddress> out;
  for (auto& l : state_->listeners) {
    boost::system::error_code ec;
    auto local = l.local_endpoint(ec);
    if (ec)
      return fail(InlineError::at(ApiError::InternalError, ec.message(), codes::listener_address_unknown));
    out.push_back(local);
  }
  return out;
}

namespace {

// Needs an open acceptor to show the address; without one the name falls back to the bare
// descriptor. The serve tasks therefore take the name before accepting starts and reuse it after
// the close.
std::string listener_name(tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  auto local = acceptor.local_endpoint(ec);
  if (ec)
    return fmt::format("TcpListener {{ socket: {} }}", acceptor.native_handle());
  return fmt::format("TcpListener {{ addr: {}, socket: {} }}", address_text(local), acceptor.native_handle());
}

// Accepts until the listener fails; each connection is served on one of the connection threads.
asio::awaitable<std::expected<void, IoError>> accept_loop(tcp::acceptor& acceptor,
                                                          std::shared_ptr<const ServeShared> shared,
                                                          std::shared_ptr<ConnectionRegistry> registry) {
  // The listener's own executor, used for the pause below; the connections run elsewhere.
  auto executor = co_await asio::this_coro::executor;
  auto& threads = detail::ConnectionThreads::get();
  while (true) {
    // Contexts are taken in turn: with four of them, counter value 5 picks index 1. The accepted
    // socket is created on this executor and its task spawned on the same one, so a connection
    // stays on a single thread.
    auto connection_executor = threads.next();
    auto [ec, socket] = co_await acceptor.async_accept(connection_executor, asio::as_tuple(asio::use_awaitable));
    // These two mean the accept was cancelled or the descriptor is gone. Trying again could not
    // succeed, so the loop ends here; it has no other return, and its result is thus always an
    // error.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
      co_return std::unexpected(io_error(ec));
    if (ec) {
      // Out of descriptors, a connection reset before it was taken: wait a little and go on.
      server_log().warn("accept error: {}", ec.message());
      // When descriptors run out, the waiting connection stays queued and the next accept would
      // fail at once. The pause keeps that from becoming a busy loop: at most about ten tries a
      // second.
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Nobody awaits the detached task; the registry is what tracks it. The task adds itself when
    // it starts on its connection thread, which may be after stop_all(): add() then marks it as
    // stopping.
    asio::co_spawn(connection_executor, detail::serve_connection(std::move(socket), shared, registry), asio::detached);
  }
}

// Lets open connections finish within the grace period, then closes the rest.
asio::awaitable<void> drain(ConnectionRegistry& registry, std::chrono::milliseconds grace) {
  auto executor = co_await asio::this_coro::executor;
  // Only posts the stop to each connection's executor and marks the registry for late arrivals;
  // the connections end on their own afterwards.
  registry.stop_all();
  auto deadline = std::chrono::steady_clock::now() + grace;
  asio::steady_timer poll(executor);
  // The registry sends no notice when it empties, so its size is polled. The wait can overrun the
  // grace by one step: with 50 ms, the checks at 0, 20 and 40 ms wait again and the one near 60 ms
  // ends the loop. A grace of zero skips it.
  while (registry.size() > 0 && std::chrono::steady_clock::now() < deadline) {
    poll.expires_after(std::chrono::milliseconds(20));
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  registry.close_all();
  // close_all() also only posts, so the tasks need time to see their closed sockets and
  // unregister. The wait is bounded at 100 rounds of 20 ms, about two seconds, after which drain
  // returns even if entries remain.
  for (int i = 0; i < 100 && registry.size() > 0; ++i) {
    poll.expires_after(std::chrono::milliseconds(20));
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// A listener's accept loop until it fails or the shutdown comes; the listener is closed then. The
// connections it accepted are left to the caller to drain, after it has said why the loop ended.
struct ListenerEnd {
  // Empty when the shutdown ended the loop.
  std::optional<IoError> failed;
  std::shared_ptr<ConnectionRegistry> registry;
};

asio::awaitable<ListenerEnd> accept_until_shutdown(tcp::acceptor& acceptor, std::shared_ptr<const ServeShared> shared,
                                                   ShutdownWait shutdown) {
  // Each listener has a registry of its own, so draining after one listener's failure leaves the
  // connections of the others alone.
  auto registry = std::make_shared<ConnectionRegistry>();
  auto failed = co_await detail::unless(accept_loop(acceptor, shared, registry), shutdown());
  boost::system::error_code ignored;
  // Closed before the caller drains, so new clients are refused instead of waiting in the backlog
  // of a listener that no longer accepts.
  acceptor.close(ignored);
  ListenerEnd end{std::nullopt, std::move(registry)};
  // Set only when the accept loop ended first. error() needs no check of its own, as that loop
  // never returns success.
  if (failed)
    end.failed = failed->error();
  co_return end;
}

// The task of a listener without TLS.
asio::awaitable<std::expected<void, HttpServerError>>
http_server_plain_serve(tcp::acceptor& acceptor, std::shared_ptr<const ServeShared> shared, ShutdownWait shutdown) {
  std::string name = listener_name(acceptor);
  plain_log().info("Server listening on {}", name);
  ListenerEnd end = co_await accept_until_shutdown(acceptor, shared, std::move(shutdown));
  // The failure is logged before the drain, which may take the whole grace time, and is returned
  // after it. The error is moved out only in the last step, once nothing else reads it.
  if (end.failed) {
    plain_log().error("Failed to run Server listener: {}", io_debug(*end.failed));
    co_await drain(*end.registry, shared->limits.shutdown_grace);
    co_return std::unexpected(HttpServerError::server(name, std::move(*end.failed)));
  }
  plain_log().debug("Stopping server listening on {}", name);
  co_await drain(*end.registry, shared->limits.shutdown_grace);
  co_return std::expected<void, HttpServerError>{};
}

// The task of a TLS listener.
asio::awaitable<std::expected<void, HttpServerError>>
http_server_tls_serve(tcp::acceptor& acceptor, std::shared_ptr<const ServeShared> shared, ShutdownWait shutdown) {
  std::string name = listener_name(acceptor);
  tls_log().info("Server listening on {} with TLS", name);
  // The acceptor accepts the TLS connections itself: there is no conversion into a blocking listener
  // to fail here (StdTcpListener).
  ListenerEnd end = co_await accept_until_shutdown(acceptor, shared, std::move(shutdown));
  if (end.failed) {
    // The log line names only the listener; the cause travels in the returned error, which
    // http_server_serve logs.
    tls_log().error("Failed to run server listener: {}", name);
    co_await drain(*end.registry, shared->limits.shutdown_grace);
    co_return std::unexpected(HttpServerError::server(name, std::move(*end.failed)));
  }
  tls_log().debug("Shutdown signal received, stopping listener {}", name);
  co_await drain(*end.registry, shared->limits.shutdown_grace);
  co_return std::expected<void, HttpServerError>{};
}

asio::awaitable<std::expected<void, HttpServerError>>
listener_task(tcp::acceptor& acceptor, std::shared_ptr<const ServeShared> shared, ShutdownWait shutdown) {
  // A plain function, not a coroutine: it tests the TLS context before moving shared and returns
  // the chosen task unstarted. As shared is common to the listeners, they serve either all with
  // TLS or all without.
  if (shared->tls)
    return http_server_tls_serve(acceptor, std::move(shared), std::move(shutdown));
  return http_server_plain_serve(acceptor, std::move(shared), std::move(shutdown));
}

// The supervising task of listener `index`, on the listener's strand: the listener task's result when
// it ends first; success when the shutdown comes first. The listener is not cut short then: it owns its
// socket and the registry of its connections, and lets them end within the grace period.
asio::awaitable<std::expected<void, HttpServerError>>
http_server_shutdown_watch(tcp::acceptor& acceptor, std::shared_ptr<const ServeShared> shared, ShutdownWait shutdown,
                           std::size_t index) {
  auto executor = co_await asio::this_coro::executor;
  struct Ended {
    // Expires at the end of time, so it serves purely as an event: cancel() wakes whoever waits on
    // it.
    asio::steady_timer signal;
    std::exception_ptr thrown;
    std::optional<std::expected<void, HttpServerError>> result;
  };
  // Shared between this coroutine and the completion handler, so it lives until both are done with
  // it.
  auto ended = std::make_shared<Ended>(asio::steady_timer(executor, asio::steady_timer::time_point::max()), nullptr,
                                       std::nullopt);
  asio::co_spawn(executor, listener_task(acceptor, std::move(shared), shutdown),
                 [ended](std::exception_ptr thrown, std::expected<void, HttpServerError> result) {
                   // After an exception, result holds a default-constructed expected, which reads
                   // as success. That is why thrown is kept beside it and tested first below.
                   // result is set before the cancel, so a woken waiter finds it.
                   ended->thrown = thrown;
                   ended->result = std::move(result);
                   ended->signal.cancel();
                 });
  // Both run on this strand: the listener's end is seen here once its handler has run.
  auto listener_ended = [](std::shared_ptr<Ended> ended) -> asio::awaitable<bool> {
    // Testing result before waiting matters: a cancel() with no waiter is not remembered, so a
    // listener that ended earlier would otherwise be waited for endlessly. The state comes in as a
    // parameter, since a coroutine's frame copies its parameters but not its lambda's captures.
    while (!ended->result) {
      auto [ec] = co_await ended->signal.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec != asio::error::operation_aborted || !ended->result)
        co_return false; // this wait was cancelled: the shutdown came first
    }
    co_return true;
  };
  const auto first = co_await detail::unless(listener_ended(ended), shutdown());
  // No value means the shutdown won the race; a false one means the wait itself was cut off. Both
  // are treated as a shutdown.
  if (!first || !*first) {
    server_log().debug("Shutdown signal received, aborting handle");
    // The listener got its own copy of shutdown and is now closing and draining. It still refers
    // to the acceptor, which http_server_serve destroys once the watches are done, so this must
    // wait for it.
    if (!ended->result)
      (void)co_await listener_ended(ended);
    // A failure of the listener during its drain is not passed on: once the shutdown has come
    // first, the result is success.
    co_return std::expected<void, HttpServerError>{};
  }
  if (ended->thrown) {
    std::string text = common::task_failure_text(index, ended->thrown);
    server_log().error("Failed to join server handle: {}", text);
    co_return std::unexpected(HttpServerError::join_handle(std::move(text)));
  }
  co_return std::move(*ended->result);
}

} // namespace

namespace {
asio::awaitable<std::expected<void, HttpServerError>> http_server_serve(std::unique_ptr<HttpServer::State> state,
                                                                        ShutdownWait shutdown) {
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(common::fresh_strand(executor),
                                     http_server_shutdown_watch(state->listeners.front(), state->shared, shutdown, 0),
                                     asio::deferred));
  // Deferred operations: nothing runs until the group below launches them. Each watch gets a
  // strand of its own, shared with its listener task, while different listeners may run in
  // parallel.
  std::vector<Op> ops;
  for (std::size_t i = 0; i < state->listeners.size(); ++i)
    ops.push_back(asio::co_spawn(common::fresh_strand(executor),
                                 http_server_shutdown_watch(state->listeners[i], state->shared, shutdown, i),
                                 asio::deferred));
  // Waits for all listeners: one that fails does not stop the others, and its error is returned
  // only when the rest have ended too. The frame owns state, which keeps the acceptors alive until
  // then.
  auto [order, exceptions, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  std::optional<HttpServerError> recorded;
  // Goes by order of completion, and a later failure overwrites an earlier one. With order 2, 0, 1
  // and failures in 2 and 0, both are logged and that of 0 is returned.
  for (std::size_t i : order) {
    // Tested before the result, which after an exception is only a default value and would pass
    // for success.
    if (exceptions[i]) {
      std::string text = common::task_failure_text(i, exceptions[i]);
      server_log().error("Task panicked or was cancelled: {}", text);
      recorded = HttpServerError::join_handle(text);
    } else if (!results[i]) {
      server_log().error("Server handle error: {}", results[i].error().debug());
      recorded = results[i].error();
    }
  }
  if (recorded)
    co_return std::unexpected(std::move(*recorded));
  co_return std::expected<void, HttpServerError>{};
}
} // namespace

asio::awaitable<std::expected<void, HttpServerError>> HttpServer::serve(ShutdownWait shutdown) && {
  // The coroutine owns the listeners: the server object may be gone before it runs.
  return http_server_serve(std::move(state_), std::move(shutdown));
}

// --- Creation --------------------------------------------------------------------------------------

asio::awaitable<std::expected<HttpServer, HttpServerError>>
http_server_new(AddressList addresses, std::optional<std::filesystem::path> ssl_folder, Handler router,
                ServerLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_unique<HttpServer::State>();
  for (const SocketAddress& address : addresses) {
    // The listeners belong to the executor of the coroutine that awaits this function, so its
    // context must outlive the server.
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(address.protocol(), ec);
    // Must come before bind to have an effect: it lets a restarted server take its port while old
    // connections are still in TIME_WAIT. Each step runs only if the one before succeeded, so ec
    // keeps the first error.
    if (!ec)
      acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
      acceptor.bind(address, ec);
    if (!ec)
      acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // All or nothing: leaving here destroys state and closes the listeners made so far. If the
    // second of three addresses is taken, the first is given up again. Any failing step, open and
    // listen included, is reported as a bind error.
    if (ec)
      co_return std::unexpected(HttpServerError::bind(address_text(address), io_error(ec)));
    // Already listening: clients may connect from now on and wait in the backlog until serve()
    // accepts them.
    state->listeners.push_back(std::move(acceptor));
  }

  auto shared = std::make_shared<ServeShared>();
  shared->handler = std::move(router);
  shared->limits = limits;
  // Without a folder, with a path that is not there, or with no crypto provider, the server goes
  // on in plain HTTP after a warning. Only certificates that fail to load make the creation fail.
  if (!ssl_folder) {
    // Once for each listener: another server of the process may well serve TLS.
    for (const tcp::acceptor& listener : state->listeners) {
      boost::system::error_code ec;
      const auto endpoint = listener.local_endpoint(ec);
      server_log().warn("A ssl folder was not provided. Protocol tls will not be available. address={}",
                        ec ? std::string("?") : address_text(endpoint));
    }
  } else {
    server_log().debug("A ssl folder was provided: '{}'", ssl_folder->string());
    // Only the metadata read counts: any existing path passes.
    std::error_code ec;
    auto status = std::filesystem::status(*ssl_folder, ec);
    // A status that cannot be read, for instance for lack of permission on a parent folder, counts
    // as a missing path.
    bool exists = !ec && std::filesystem::exists(status);
    if (!exists) {
      server_log().warn("The ssl folder does no exist: '{}'. Protocol tls will not be available.",
                        ssl_folder->string());
    } else {
      auto key_path = *ssl_folder / "key.pem";
      auto cert_path = *ssl_folder / "cert.pem";
      server_log().info("Loading tls certificates from: '{}' & '{}'", cert_path.string(), key_path.string());
      if (!common::install_tls_crypto_provider()) {
        server_log().warn("No tls cryptographic provider could be installed. Protocol tls will not be available.");
      } else {
        auto config = detail::load_tls_config(cert_path, key_path);
        if (!config) {
          // A folder that holds unusable material is a configuration fault, not a reason for plain HTTP.
          server_log().error("Error loading the tls certificates: {}", config.error());
          co_return std::unexpected(HttpServerError::tls(ssl_folder->string(), config.error()));
        }
        // Setting this is what makes listener_task choose TLS.
        shared->tls = std::move(*config);
      }
    }
  }
  state->shared = std::move(shared);
  co_return HttpServer(std::move(state));
}

} // namespace qx::http
