#include "qx/functions/scheduler_notify.hpp"

#include <chrono>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"

namespace qx::functions {

namespace asio = boost::asio;

namespace {
// Every waiting run, nothing named.
void widen(SchedulerReadScope& scope) {
  scope.every_run = true;
  scope.done.clear();
  scope.executions.clear();
}

spdlog::logger& notify_log() {
  static spdlog::logger& logger = common::log_target("qx_execution::scheduler_notify");
  return logger;
}
} // namespace

// A single permit with a queue of waiting tasks. Each waiter sleeps on a timer of its own that never
// expires; a raise marks the longest-waiting one as woken and cancels its timer on the waiter's
// executor. A waiter cancelled from outside leaves the queue, or, when a raise picked it at the same
// moment, hands that raise on, so no raise is lost to a wait nobody completes.
class SchedulerNotify::Signal {
public:
  void raise() {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        permit_ = true;
        return;
      }
      waiter = std::move(waiters_.front());
      waiters_.pop_front();
      waiter->woken = true;
    }
    asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
  }

  asio::awaitable<void> wait() {
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(mutex_);
      if (permit_) {
        permit_ = false;
        co_return;
      }
      waiters_.push_back(waiter);
    }
    (void)co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    bool woken = false;
    {
      std::lock_guard lock(mutex_);
      woken = waiter->woken;
      if (!woken)
        waiters_.remove(waiter);
    }
    const bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    if (woken && !cancelled)
      co_return;
    if (woken)
      raise();
    throw boost::system::system_error(asio::error::operation_aborted);
  }

private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor)
        : timer(executor, asio::steady_timer::clock_type::time_point::max()) {}
    asio::steady_timer timer;
    bool woken = false; // guarded by the signal's mutex
  };

  std::mutex mutex_;
  bool permit_ = false;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

SchedulerNotify::SchedulerNotify() : scheduler_(std::make_unique<Signal>()), dispatcher_(std::make_unique<Signal>()) {}

SchedulerNotify::~SchedulerNotify() = default;

void SchedulerNotify::notify_scheduler() {
  notify_log().trace("scheduler_notify: notify_scheduler()");
  {
    std::lock_guard lock(scope_mutex_);
    widen(scope_);
  }
  scheduler_->raise();
}

template <class Add> void SchedulerNotify::narrow_wake(std::size_t count, Add add) {
  // The same raise as notify_scheduler's, and the same event.
  notify_log().trace("scheduler_notify: notify_scheduler()");
  {
    std::lock_guard lock(scope_mutex_);
    if (!scope_.every_run) {
      if (scope_.done.size() + scope_.executions.size() + count > most_scoped)
        widen(scope_);
      else
        add(scope_);
    }
  }
  scheduler_->raise();
}

void SchedulerNotify::notify_scheduler_after_reports(std::span<const objects::LogicalFunctionRunId> done) {
  narrow_wake(done.size(),
              [&](SchedulerReadScope& scope) { scope.done.insert(scope.done.end(), done.begin(), done.end()); });
}

void SchedulerNotify::notify_scheduler_of_execution(const objects::ExecutionId& execution) {
  narrow_wake(1, [&](SchedulerReadScope& scope) { scope.executions.push_back(execution); });
}

void SchedulerNotify::notify_scheduler_naming_no_run() {
  narrow_wake(0, [](SchedulerReadScope&) {});
}
void SchedulerNotify::notify_scheduler_to_go_on() {
  narrow_wake(0, [](SchedulerReadScope&) {});
}

SchedulerReadScope SchedulerNotify::take_read_scope() {
  std::lock_guard lock(scope_mutex_);
  SchedulerReadScope taken = std::move(scope_);
  scope_ = SchedulerReadScope{false, {}, {}};
  return taken;
}

void SchedulerNotify::notify_dispatcher() {
  notify_log().trace("scheduler_notify: notify_dispatcher()");
  dispatcher_->raise();
}

asio::awaitable<void> SchedulerNotify::scheduler_notified() { return scheduler_->wait(); }
asio::awaitable<void> SchedulerNotify::dispatcher_notified() { return dispatcher_->wait(); }

} // namespace qx::functions
