// The two wake-up signals of the scheduler loops: single permits, independent of each other, waiters
// woken first in, first out, and the trace event of each raise.

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "qx/common/logging.hpp"
#include "qx/functions/scheduler_notify.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/run_ids.hpp"

namespace scheduler_notify_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using qx::functions::SchedulerNotify;
using qx::testing::run_async;

// Serves both as a pause and as the losing or winning side of a race against a wait. The timer
// lives in the coroutine's frame, so cancelling the coroutine's wait ends it early.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Whether the wait completes before a short timeout.
asio::awaitable<bool> completes(asio::awaitable<void> wait) {
  // The operator runs both sides, takes the first to finish and cancels the other. Index 0 is the
  // wait and index 1 the timer, so a false answer costs the full 30 ms, while a stored permit
  // answers at once.
  auto first = co_await (std::move(wait) || sleep_for(30ms));
  co_return first.index() == 0;
}

// Waits far longer than the test's pauses.
asio::awaitable<bool> completes_after(SchedulerNotify& notify) {
  // The limit only keeps a task that is never woken from waiting forever; it then answers false
  // and the task records nothing.
  auto first = co_await (notify.scheduler_notified() || sleep_for(2s));
  co_return first.index() == 0;
}

// Three raises with nobody waiting leave a single permit. The first wait consumes it and the
// second runs into its timeout.
TEST(SchedulerNotify, ARaiseBeforeTheWaitLetsExactlyOneWaitThrough) {
  run_async([]() -> asio::awaitable<int> {
    SchedulerNotify notify;
    notify.notify_scheduler();
    notify.notify_scheduler();
    notify.notify_scheduler();
    const bool first = co_await completes(notify.scheduler_notified());
    const bool second = co_await completes(notify.scheduler_notified());
    EXPECT_TRUE(first);
    EXPECT_FALSE(second) << "permits do not add up";
    co_return 0;
  });
}

// The order of the checks matters. The dispatcher's wait times out while the scheduler's permit is
// pending, and that permit must still be there for the next wait. This wait also uses it up, so
// the later scheduler check cannot succeed on a leftover.
TEST(SchedulerNotify, EachRaiseWakesOnlyItsOwnLoop) {
  run_async([]() -> asio::awaitable<int> {
    SchedulerNotify notify;
    notify.notify_scheduler();
    const bool dispatcher_after_scheduler = co_await completes(notify.dispatcher_notified());
    const bool scheduler = co_await completes(notify.scheduler_notified());
    notify.notify_dispatcher();
    const bool scheduler_after_dispatcher = co_await completes(notify.scheduler_notified());
    const bool dispatcher = co_await completes(notify.dispatcher_notified());
    EXPECT_FALSE(dispatcher_after_scheduler);
    EXPECT_TRUE(scheduler);
    EXPECT_FALSE(scheduler_after_dispatcher);
    EXPECT_TRUE(dispatcher);
    co_return 0;
  });
}

TEST(SchedulerNotify, ARaiseWakesTheLongestWaitingTask) {
  run_async([]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    SchedulerNotify notify;
    std::vector<std::string> woken;
    for (std::string name : {"first", "second"}) {
      // The name is captured by value because the loop variable is gone by the time the task is
      // woken. The signal and the list are captured by reference and belong to the enclosing
      // coroutine.
      asio::co_spawn(
          executor,
          [&notify, &woken, name]() -> asio::awaitable<void> {
            if (co_await completes_after(notify))
              woken.push_back(name);
          },
          asio::detached);
      // Gives the task just spawned time to reach its wait before the next one starts, which fixes
      // the queue as first, then second.
      co_await sleep_for(5ms);
    }
    notify.notify_scheduler();
    // The raise only makes the waiter ready; the pause lets it run and record its name.
    co_await sleep_for(10ms);
    // A copy taken between the raises, so that a raise waking both tasks would show up here as two
    // names.
    const std::vector<std::string> after_one = woken;
    notify.notify_scheduler();
    co_await sleep_for(10ms);
    EXPECT_EQ(after_one, (std::vector<std::string>{"first"}));
    EXPECT_EQ(woken, (std::vector<std::string>{"first", "second"}));
    co_return 0;
  });
}

TEST(SchedulerNotify, AWaitThatTimedOutLeavesNoWaiterBehind) {
  run_async([]() -> asio::awaitable<int> {
    SchedulerNotify notify;
    // The timeout cancels the wait inside the race. Had its entry stayed in the queue, the raise
    // that follows would be spent on it and the next wait would time out too.
    const bool timed_out = !co_await completes(notify.scheduler_notified());
    // The raise is kept for the next wait instead of going to the abandoned one.
    notify.notify_scheduler();
    const bool next = co_await completes(notify.scheduler_notified());
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(next);
    co_return 0;
  });
}

// Six raises give six lines. The five ways to wake the scheduler loop log the same text, and only
// the dispatcher's differs. The whole list is compared, so an extra or missing event fails as
// well.
TEST(SchedulerNotify, EveryRaiseLogsATraceEvent) {
  qx::testing::LogCapture log({&qx::common::log_target("qx_execution::scheduler_notify")});
  run_async([]() -> asio::awaitable<int> {
    SchedulerNotify notify;
    notify.notify_scheduler();
    notify.notify_dispatcher();
    // An empty list of reports is logged and raised like any other.
    notify.notify_scheduler_after_reports({});
    notify.notify_scheduler_of_execution(qx::objects::ExecutionId::parse("ep20270102-0000000009").value());
    notify.notify_scheduler_naming_no_run();
    notify.notify_scheduler_to_go_on();
    co_return 0;
  });
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "trace scheduler_notify: notify_scheduler()", "trace scheduler_notify: notify_dispatcher()",
                "trace scheduler_notify: notify_scheduler()", "trace scheduler_notify: notify_scheduler()",
                "trace scheduler_notify: notify_scheduler()", "trace scheduler_notify: notify_scheduler()"}));
}

using qx::objects::LogicalFunctionRunId;

using qx::testing::id_texts;
// The number becomes the tail of the id: run(1) reads fr20270102-0000000001.
LogicalFunctionRunId run(int n) { return qx::testing::dated_run_id(n); }

// What the wakes since the last take ask of the next read: the first read, and any read after a
// wake that names nothing it made ready, looks at every waiting run; after reports, executions and
// wakes that made no run ready alone, at the reports' Done runs and the executions.
TEST(SchedulerNotify, TheReadScopeIsEveryRunUnlessOnlyWakesThatNameWhatTheyMadeReadyWokeTheLoop) {
  SchedulerNotify notify;
  // Wide although nothing has raised the signal yet. This take also clears that initial state,
  // without which the narrow scopes below could not be seen.
  EXPECT_TRUE(notify.take_read_scope().every_run) << "the first read looks at every waiting run";

  const LogicalFunctionRunId first[] = {run(1), run(2)};
  const LogicalFunctionRunId second[] = {run(3)};
  const auto execution = qx::objects::ExecutionId::parse("ep20270102-0000000009").value();
  // Five wakes gather into one scope: the runs of both reports in the order they came, 1, 2 and 3,
  // and one execution. The empty report and the wake that names no run add nothing, but do not
  // widen it either.
  notify.notify_scheduler_after_reports(first);
  notify.notify_scheduler_after_reports({});
  notify.notify_scheduler_of_execution(execution);
  notify.notify_scheduler_naming_no_run();
  notify.notify_scheduler_after_reports(second);
  const qx::functions::SchedulerReadScope narrow = notify.take_read_scope();
  EXPECT_FALSE(narrow.every_run);
  EXPECT_EQ(id_texts(narrow.done),
            (std::vector<std::string>{"fr20270102-0000000001", "fr20270102-0000000002", "fr20270102-0000000003"}));
  ASSERT_EQ(narrow.executions.size(), 1U);
  EXPECT_EQ(narrow.executions[0].text(), "ep20270102-0000000009");

  // No wake came since the last take, so the scope is narrow and empty, unlike that of the very
  // first take.
  const qx::functions::SchedulerReadScope nothing = notify.take_read_scope();
  EXPECT_FALSE(nothing.every_run);
  EXPECT_TRUE(nothing.done.empty()) << "a take starts a fresh scope";
  EXPECT_TRUE(nothing.executions.empty());

  // The loop goes over member pointers, so both wakes pass through the same checks, each with a
  // take of its own.
  for (auto wake : {&SchedulerNotify::notify_scheduler_naming_no_run, &SchedulerNotify::notify_scheduler_to_go_on}) {
    (notify.*wake)();
    const qx::functions::SchedulerReadScope none = notify.take_read_scope();
    EXPECT_FALSE(none.every_run) << "the wake made no run ready, or asks the read to go on";
    EXPECT_TRUE(none.done.empty());
    EXPECT_TRUE(none.executions.empty());
  }

  // Another wake before or after them widens the scope, and it stays wide until taken.
  notify.notify_scheduler_after_reports(first);
  // Placed between narrow wakes to show both directions: runs named before it are dropped, and
  // those named after it are not collected.
  notify.notify_scheduler();
  notify.notify_scheduler_of_execution(execution);
  notify.notify_scheduler_after_reports(second);
  const qx::functions::SchedulerReadScope widened = notify.take_read_scope();
  // With every run to be looked at, the lists stay empty, so a reader must check every_run first
  // and not infer from empty lists that there is nothing to do.
  EXPECT_TRUE(widened.every_run);
  EXPECT_TRUE(widened.done.empty());
  EXPECT_TRUE(widened.executions.empty());
}

// Runs and executions count together against one limit. If most_scoped were 4, the list would hold
// 3 runs: with one execution that makes 4 and stays narrow, with two it makes 5 and widens.
TEST(SchedulerNotify, MoreRunsAndExecutionsThanTheReadTakesOneByOneWidenTheScope) {
  SchedulerNotify notify;
  (void)notify.take_read_scope();
  std::vector<LogicalFunctionRunId> many;
  // Stops one short of the limit to leave room for exactly one execution.
  for (std::size_t i = 1; i < SchedulerNotify::most_scoped; ++i)
    many.push_back(run(static_cast<int>(i)));
  const auto execution = qx::objects::ExecutionId::parse("ep20270102-0000000009").value();
  notify.notify_scheduler_after_reports(many);
  notify.notify_scheduler_of_execution(execution);
  // This take also resets the count, so the second round starts from zero.
  EXPECT_FALSE(notify.take_read_scope().every_run) << "as many as the most kept";
  notify.notify_scheduler_after_reports(many);
  notify.notify_scheduler_of_execution(execution);
  // The same execution a second time still counts, since repeated ids are not merged before the
  // limit is applied.
  notify.notify_scheduler_of_execution(execution);
  const qx::functions::SchedulerReadScope widened = notify.take_read_scope();
  EXPECT_TRUE(widened.every_run);
  EXPECT_TRUE(widened.done.empty()) << "nothing is kept past the most";
  EXPECT_TRUE(widened.executions.empty());
}

// Reports, executions and wakes that name no run raise the signal as notify_scheduler does.
TEST(SchedulerNotify, AReportAnExecutionOrAWakeNamingNoRunWakesTheRequestLoop) {
  run_async([]() -> asio::awaitable<int> {
    SchedulerNotify notify;
    notify.notify_scheduler_after_reports({});
    // Each wait uses up the permit of the raise before it, so the next check depends on its own
    // raise.
    EXPECT_TRUE(co_await completes(notify.scheduler_notified()));
    notify.notify_scheduler_of_execution(qx::objects::ExecutionId::parse("ep20270102-0000000009").value());
    EXPECT_TRUE(co_await completes(notify.scheduler_notified()));
    notify.notify_scheduler_naming_no_run();
    EXPECT_TRUE(co_await completes(notify.scheduler_notified()));
    // None of the three raises reached the other loop.
    EXPECT_FALSE(co_await completes(notify.dispatcher_notified()));
    co_return 0;
  });
}

} // namespace scheduler_notify_test
