#pragma once
// The wake-up between the services that create or finish work and the two scheduler loops. Each loop
// sleeps until its interval timer fires or it is woken here, so new work is picked up at once.
//
// Each of the two signals is a single permit: raising it wakes the longest-waiting task, or, when no
// task waits, leaves one permit that the next wait consumes at once. Permits do not add up. Raising
// never blocks, never fails and is safe from any thread. One instance per process, made at start-up.

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace qx::functions {

namespace asio = boost::asio;

class SchedulerNotify {
public:
  // Both signals empty. Waiters are resumed on their own executors.
  SchedulerNotify();
  ~SchedulerNotify();
  SchedulerNotify(const SchedulerNotify&) = delete;
  SchedulerNotify& operator=(const SchedulerNotify&) = delete;

  // Wakes the request loop only.
  void notify_scheduler();
  // Wakes the dispatch loop only.
  void notify_dispatcher();

  // Completes once the signal is raised (at once when a permit is stored, which it consumes). A
  // cancelled wait leaves the signal as it was.
  asio::awaitable<void> scheduler_notified();
  asio::awaitable<void> dispatcher_notified();

private:
  class Signal;
  std::unique_ptr<Signal> scheduler_;
  std::unique_ptr<Signal> dispatcher_;
};

} // namespace qx::functions
