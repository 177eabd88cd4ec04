#include "qx/common/signal.hpp"

#include <array>
#include <csignal>
#include <string_view>
#include <tuple>

#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"
#include "qx/common/panic.hpp"

namespace asio = boost::asio;

namespace qx::common {

namespace {
spdlog::logger& signal_log() {
  static spdlog::logger& logger = log_target("qx_common::signal");
  return logger;
}
} // namespace

namespace {
struct StopRequest {
  int number;
  std::string_view text;
};

// Registration order; the text is the `signal` field of the log event.
constexpr std::array<StopRequest, 2> stop_requests{{{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}}};
} // namespace

// One listener per request, so that the one that fired names the request even when it completes empty.
struct StopSignalListener::Listeners {
  explicit Listeners(const asio::any_io_executor& executor)
      : sets{asio::signal_set(executor), asio::signal_set(executor)} {
    for (std::size_t i = 0; i < stop_requests.size(); ++i) {
      boost::system::error_code ec;
      sets[i].add(stop_requests[i].number, ec);
      if (ec)
        panic(fmt::format("failed to register the {} listener: {}", stop_requests[i].text, ec.message()));
    }
  }
  std::array<asio::signal_set, stop_requests.size()> sets;
};

StopSignalListener::StopSignalListener(const asio::any_io_executor& executor)
    : listeners_(std::make_unique<Listeners>(executor)) {}
StopSignalListener::StopSignalListener(StopSignalListener&&) noexcept = default;
StopSignalListener& StopSignalListener::operator=(StopSignalListener&&) noexcept = default;
StopSignalListener::~StopSignalListener() = default;

asio::awaitable<void> wait_for_stop_signal(StopSignalListener listener) {
  auto& sets = listener.listeners_->sets;
  // No structured bindings in coroutines: g++ 12 destroys their objects twice.
  std::tuple<std::array<std::size_t, 2>, boost::system::error_code, int, boost::system::error_code, int> raced =
      co_await asio::experimental::make_parallel_group(sets[0].async_wait(asio::deferred),
                                                       sets[1].async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // A listener that can no longer deliver counts as a request; a wait cancelled by its caller does not.
  std::size_t first = std::get<0>(raced)[0];
  const boost::system::error_code& ec = first == 0 ? std::get<1>(raced) : std::get<3>(raced);
  if (ec == asio::error::operation_aborted)
    throw boost::system::system_error(ec, "wait_for_stop_signal");
  signal_log().info("process.signal.received: initiating graceful stop signal={}", stop_requests[first].text);
  // Dropping the listeners restores the default action of both signals.
  listener.listeners_.reset();
}

} // namespace qx::common
