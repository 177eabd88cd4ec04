#include "qx/services/executions/scheduler_notify.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"

namespace qx::services {

namespace {
spdlog::logger& notify_log() {
  static spdlog::logger& logger = common::log_target("qx_execution::scheduler_notify");
  return logger;
}
} // namespace

// A channel of one slot: a send hands the permit to the longest-waiting receiver, or stores it when
// none waits; a send into the full slot is dropped, so permits never add up.
class SchedulerNotify::Signal {
public:
  explicit Signal(asio::any_io_executor executor) : channel_(std::move(executor), 1) {}

  void raise() { (void)channel_.try_send(boost::system::error_code{}); }
  asio::awaitable<void> wait() { co_await channel_.async_receive(asio::use_awaitable); }

private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

SchedulerNotify::SchedulerNotify(asio::any_io_executor executor)
    : scheduler_(std::make_unique<Signal>(executor)), dispatcher_(std::make_unique<Signal>(executor)) {}

SchedulerNotify::~SchedulerNotify() = default;

void SchedulerNotify::notify_scheduler() {
  notify_log().trace("scheduler_notify: notify_scheduler()");
  scheduler_->raise();
}

void SchedulerNotify::notify_dispatcher() {
  notify_log().trace("scheduler_notify: notify_dispatcher()");
  dispatcher_->raise();
}

asio::awaitable<void> SchedulerNotify::scheduler_notified() { return scheduler_->wait(); }
asio::awaitable<void> SchedulerNotify::dispatcher_notified() { return dispatcher_->wait(); }

} // namespace qx::services
