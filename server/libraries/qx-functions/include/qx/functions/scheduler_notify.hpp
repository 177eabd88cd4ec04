#pragma once
// The wake-up between the services that create or finish work and the two scheduler loops. Each loop
// sleeps until its interval timer fires or it is woken here, so new work is picked up at once.
//
// Each of the two signals is a single permit: raising it wakes the longest-waiting task, or, when no
// task waits, leaves one permit that the next wait consumes at once. Permits do not add up. Raising
// never blocks, never fails and is safe from any thread. One instance per process, made at start-up.
//
// The request loop's wakes also say what its next read of the ready runs must look at: every waiting
// run, unless every wake since the last read came from workers' reports, which can make ready only the
// runs that read the tables of the runs they ended Done, from new executions, which can make ready
// only their own runs, from changes to functions, which make none ready, or from a tick that took a
// full batch, whose next read goes on where the one before stopped.

#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/objects/types/basic/id.hpp"

namespace qx::functions {

namespace asio = boost::asio;

// What the wakes since the request loop's last read ask of its next one.
struct SchedulerReadScope {
  // Every waiting run: a wake came from a change that names no runs it may have made ready.
  bool every_run = true;
  // Otherwise the runs the reports ended Done, whose consumers may be ready now,
  std::vector<objects::LogicalFunctionRunId> done;
  // and the executions planned or recovered, whose runs may be.
  std::vector<objects::ExecutionId> executions;
};

class SchedulerNotify {
public:
  // Both signals empty. Waiters are resumed on their own executors.
  SchedulerNotify();
  ~SchedulerNotify();
  SchedulerNotify(const SchedulerNotify&) = delete;
  SchedulerNotify& operator=(const SchedulerNotify&) = delete;

  // Wakes the request loop only; its next read looks at every waiting run.
  void notify_scheduler();
  // Wakes the request loop after workers' reports, `done` being the runs they ended Done (none for a
  // Running or Failed report): unless something else wakes it too, its next read may look only at the
  // runs that read their tables.
  void notify_scheduler_after_reports(std::span<const objects::LogicalFunctionRunId> done);
  // Wakes the request loop after a change that can have made ready only runs of one execution: its
  // planning, or a recover of its runs. Unless something else wakes the loop too, its next read may
  // look only at that execution's waiting runs.
  void notify_scheduler_of_execution(const objects::ExecutionId& execution);
  // Wakes the request loop, for the rest of its tick's work, after a change that made no run ready:
  // one that writes no logical run, table data version or pointer (a change to functions, whose
  // trigger workers the tick starts and stops; a replay, whose new attempt the tick gives a worker),
  // or a cancel, which takes runs out of the waiting ones and leaves their consumers blocked. Unless
  // something else wakes the loop too, its next read looks only at what the other wakes name.
  void notify_scheduler_naming_no_run();
  // Wakes the request loop after a tick that took as many runs or attempts as a tick takes: unless
  // something else wakes the loop too, its next read goes on from where the read before stopped.
  void notify_scheduler_to_go_on();
  // What the wakes since the last call asked for, and a fresh scope for the wakes after it. More Done
  // runs and executions than a read looks at one by one ask for every waiting run.
  SchedulerReadScope take_read_scope();
  static constexpr std::size_t most_scoped = 4096;
  // Wakes the dispatch loop only.
  void notify_dispatcher();

  // Completes once the signal is raised (at once when a permit is stored, which it consumes). A
  // cancelled wait leaves the signal as it was.
  asio::awaitable<void> scheduler_notified();
  asio::awaitable<void> dispatcher_notified();

private:
  class Signal;
  // Adds to the scope of the next read, unless it is every waiting run already.
  template <class Add> void narrow_wake(std::size_t count, Add add);
  std::mutex scope_mutex_;
  SchedulerReadScope scope_; // guarded by scope_mutex_
  std::unique_ptr<Signal> scheduler_;
  std::unique_ptr<Signal> dispatcher_;
};

} // namespace qx::functions
