#pragma once
// The runner of the process's long-lived servers: it decides when the process is done.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/common/shutdown.hpp"
#include "qx/error.hpp"

namespace qx::common {

// How a server ended: success, or the error it failed with.
using ServerOutcome = Result<void>;

// A long-lived server run by the ServerRunner.
class Server {
public:
  virtual ~Server() = default;

  // The full type path of the server, such as "qx_apiserver::apiserver::ApiServer": its name in every
  // log event. Static text.
  virtual std::string_view type_name() const = 0;

  // Serves until `shutdown` reports a change, then ends by itself. Called once; the runner keeps the
  // server alive until the returned awaitable has finished. Errors are values: an exception that escapes
  // counts as a failed task.
  virtual boost::asio::awaitable<ServerOutcome> run(ShutdownReceiver shutdown) = 0;
};

class ServerRunner {
public:
  static constexpr std::chrono::nanoseconds default_graceful_timeout = std::chrono::seconds(30);

  // `graceful_timeout` bounds the wait for the remaining servers after one of them failed; without it
  // that wait has no limit.
  explicit ServerRunner(std::optional<std::chrono::nanoseconds> graceful_timeout = default_graceful_timeout)
      : graceful_timeout_(graceful_timeout) {}

  // Appends a server; the list order is the start order.
  ServerRunner& add_server(std::unique_ptr<Server> server) &;

  // Runs every server in a task of its own, with the stop-signal task beside them, until all have ended.
  // A stop request makes the servers end by themselves, with no time limit. When a server fails, the
  // runner signals the others itself, waits up to the graceful timeout and aborts what is left. Fails
  // when any server failed. Consumes the runner.
  boost::asio::awaitable<Result<void>> run() &&;

private:
  static boost::asio::awaitable<Result<void>> run_servers(std::vector<std::unique_ptr<Server>> servers,
                                                          std::optional<std::chrono::nanoseconds> graceful_timeout);

  std::vector<std::unique_ptr<Server>> servers_;
  std::optional<std::chrono::nanoseconds> graceful_timeout_;
};

// What the log says of a task that ended by an exception (`error`), or that was cancelled: "task 3
// panicked with message \"...\"", "task 3 was cancelled".
std::string task_failure_text(std::uint64_t id, const std::exception_ptr& error, bool aborted = false);

// A duration as the log shows it: "30s", "1.5s", "250ms", "12µs", "7ns".
std::string duration_text(std::chrono::nanoseconds duration);

} // namespace qx::common
