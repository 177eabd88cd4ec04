// A small server process for the stop-signal tests: runs fake servers under a ServerRunner and ends with
// status 0 when the runner succeeded, 1 when it failed.
//
// Arguments: [--grace-ms=N] [--after-ms=N] SERVER...
//   SERVER is MODE[:DELAY_MS][:fail], MODE one of ends, stops, hangs, throws.
//   --after-ms keeps the process running for N ms after the runner finished.

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

#include "fake_server.hpp"
#include "qx/common/logging.hpp"
#include "qx/common/server_runner.hpp"

namespace asio = boost::asio;
using qx::testing::FakeServer;

namespace {
// At most eight servers run; main ignores further specifications.
constexpr std::array<std::string_view, 8> names{"qx_test::Server1", "qx_test::Server2", "qx_test::Server3",
                                                "qx_test::Server4", "qx_test::Server5", "qx_test::Server6",
                                                "qx_test::Server7", "qx_test::Server8"};

// Gives 50 for "--grace-ms=50". Without a value the argument is not this option, and main tries
// the next option and finally takes it as a server.
std::optional<long> number_after(std::string_view arg, std::string_view prefix) {
  if (!arg.starts_with(prefix))
    return std::nullopt;
  long value = 0;
  auto digits = arg.substr(prefix.size());
  if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc())
    return std::nullopt;
  return value;
}

std::unique_ptr<qx::common::Server> parse_server(std::string_view name, std::string_view spec) {
  std::vector<std::string_view> parts;
  // Splits at the colons: "ends:10:fail" becomes "ends", "10" and "fail".
  while (!spec.empty()) {
    auto colon = spec.find(':');
    parts.push_back(spec.substr(0, colon));
    // Without a further colon the rest must be emptied explicitly: npos + 1 wraps to 0, and the
    // loop would go over the same text forever.
    spec = colon == std::string_view::npos ? std::string_view{} : spec.substr(colon + 1);
  }
  // The starting value also covers "stops", which has no branch below. An empty specification has
  // no parts, and at(0) then throws.
  FakeServer::Mode mode = FakeServer::Mode::stops;
  if (parts.at(0) == "ends")
    mode = FakeServer::Mode::ends;
  else if (parts.at(0) == "hangs")
    mode = FakeServer::Mode::hangs;
  else if (parts.at(0) == "throws")
    mode = FakeServer::Mode::throws;
  // from_chars leaves the value alone when it finds no number, so the delay stays 0.
  long delay = 0;
  if (parts.size() > 1)
    std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), delay);
  bool fails = parts.size() > 2 && parts[2] == "fail";
  return FakeServer::make(name, mode, std::chrono::milliseconds(delay), fails);
}
} // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::debug);
  spdlog::set_pattern("%l %v");
  // The parent reads the output through a pipe while this process runs, so each line has to leave
  // at once.
  spdlog::flush_on(spdlog::level::trace);
  // The runner and the stop signal log through their own targets: same output, same format.
  for (const char* target : {"qx_common::server_runner", "qx_common::signal"}) {
    spdlog::logger& named = qx::common::log_target(target);
    // The sinks are shared pointers and carry the pattern, so the named loggers write to the same
    // place in the same format.
    named.sinks() = spdlog::default_logger()->sinks();
    named.set_level(spdlog::level::debug);
    named.flush_on(spdlog::level::trace);
  }

  std::optional<std::chrono::nanoseconds> grace = qx::common::ServerRunner::default_graceful_timeout;
  long after_ms = 0;
  std::vector<std::string_view> specs;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (auto ms = number_after(arg, "--grace-ms="))
      grace = std::chrono::milliseconds(*ms);
    else if (auto after = number_after(arg, "--after-ms="))
      after_ms = *after;
    else
      specs.push_back(arg);
  }

  qx::common::ServerRunner runner(grace);
  for (std::size_t i = 0; i < specs.size() && i < names.size(); ++i)
    runner.add_server(parse_server(names[i], specs[i]));

  asio::io_context io;
  asio::steady_timer linger(io);
  // Failure until the runner has reported success.
  int status = 1;
  // The captures by reference hold because main joins all threads before its locals go.
  asio::co_spawn(io, std::move(runner).run(), [&](std::exception_ptr error, qx::Result<void> result) {
    // An exception that escaped the runner and a failed result both end in status 1.
    status = !error && result ? 0 : 1;
    linger.expires_after(std::chrono::milliseconds(after_ms));
    // Stopping makes run return in every thread even when something, such as a wait for a signal,
    // is still pending.
    linger.async_wait([&](boost::system::error_code) { io.stop(); });
  });

  std::vector<std::thread> threads;
  // Started after the coroutine was spawned: run returns at once when the context has no work.
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&io] { io.run(); });
  for (std::thread& t : threads)
    t.join();
  // Read after the joins, so the write made on another thread is complete and visible.
  return status;
}
