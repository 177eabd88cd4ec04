// The scheduler and recovery loops with pipelines of the test's own: when they tick, what wakes them,
// time-outs and failures that never end a loop, and a clean end on shutdown.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "qx/common/logging.hpp"
#include "qx/common/shutdown.hpp"
#include "qx/execution/loops.hpp"
#include "qx/functions/scheduler_notify.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/log_capture.hpp"

namespace scheduler_loops_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qx::Result;
using qx::execution::TickBuffer;
using qx::execution::TickPipeline;

// Suspends the coroutine on a timer and leaves the thread free, so the loop under test goes on
// running meanwhile. std::this_thread::sleep_for would hold up both.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Counts its ticks; each tick takes `duration` and runs `during` first.
struct CountingPipeline {
  // Shared with the closures that make() returns, so a pipeline can still count after this struct
  // is gone and the test can read the count from outside.
  std::shared_ptr<std::atomic<int>> ticks = std::make_shared<std::atomic<int>>(0);

  TickPipeline make(std::chrono::milliseconds duration = 0ms, std::function<void()> during = {}) const {
    // A local copy of the pointer: naming the member in the lambda would capture `this` and tie
    // the pipeline to the life of this struct.
    auto counter = ticks;
    // A coroutine lambda reads its captures through the closure object, not from its own frame, so
    // the closure must outlive a tick suspended in sleep_for.
    return [counter, duration, during]() -> asio::awaitable<Result<void>> {
      if (during)
        during();
      co_await sleep_for(duration);
      // Counted after the sleep, so a tick given up before `duration` has passed leaves the count
      // as it was. The time-out test relies on this for its count of 0.
      ++*counter;
      co_return Result<void>{};
    };
  }
};

// Runs a loop that the coroutine keeps alive until it ends.
asio::awaitable<qx::common::ServerOutcome> run_loop(std::shared_ptr<qx::common::Server> loop,
                                                    qx::common::ShutdownReceiver shutdown) {
  co_return co_await loop->run(std::move(shutdown));
}

// The log checks read what this object collected, so each test that uses it creates it before
// starting its loop.
qx::testing::LogCapture capture_loops() {
  return qx::testing::LogCapture(
      {&qx::common::log_target("qx_apiserver::scheduler"), &qx::common::log_target("qx_apiserver::recovery")});
}

TEST(SchedulerLoops, NotificationsDuringATickGiveOneMoreTickAndShutdownEndsTheLoop) {
  auto log = capture_loops();
  auto notify = std::make_shared<qx::functions::SchedulerNotify>();
  CountingPipeline counting;
  int ticks_seen = qx::testing::run_async([&]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    auto channel = qx::common::ShutdownChannel::create();
    // Lets the first tick alone send the three notifications. If each tick sent them, each would
    // ask for another and the count would never settle.
    bool first = true;
    auto buffer = TickBuffer::create(executor,
                                     counting.make(100ms,
                                                   [&] {
                                                     if (std::exchange(first, false))
                                                       for (int i = 0; i < 3; ++i)
                                                         notify->notify_scheduler();
                                                   }),
                                     5s);
    // With a period of one hour the periodic timer cannot come due again during the test, so the
    // count depends on the notifications.
    qx::execution::FunctionRequester requester(buffer, notify, 1h, 5s);
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The handler ignores its arguments: a loop that ended by an exception sets `done` just as one
    // that returned. It holds its own reference to the flag.
    asio::co_spawn(executor, requester.run(channel.receiver),
                   [done](std::exception_ptr, qx::common::ServerOutcome) { *done = true; });
    notify->notify_dispatcher(); // not this loop's notifier
    co_await sleep_for(100ms);
    notify->notify_scheduler();
    // The wake at about 100 ms starts a tick that ends near 200 ms, and the three notifications
    // sent in it merge into one more tick, ending near 300 ms. Reading at about 700 ms leaves time
    // for a wrong third tick to show.
    co_await sleep_for(600ms);
    // Read before the stop signal, so that nothing that happens during shutdown changes the
    // number.
    const int ticks = *counting.ticks;
    channel.sender.send();
    // The loop still uses `requester`, and its pipeline refers to `first`; both are locals of this
    // coroutine, so it must not return before the loop has ended.
    while (!*done)
      co_await sleep_for(10ms);
    co_return ticks;
  });
  EXPECT_EQ(ticks_seen, 2);
  EXPECT_TRUE(log.contains("debug Request scheduler: tick (notify)")) << log.text();
  EXPECT_TRUE(log.contains("trace Execution plan scheduler executed successfully")) << log.text();
  EXPECT_TRUE(log.contains("debug Execution plan request scheduler shutting down...")) << log.text();
}

TEST(SchedulerLoops, TheDispatcherTicksOnItsTimerAndSurvivesTimeouts) {
  auto log = capture_loops();
  auto notify = std::make_shared<qx::functions::SchedulerNotify>();
  CountingPipeline counting;
  int ticks_seen = qx::testing::run_async([&]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    auto channel = qx::common::ShutdownChannel::create();
    // A tick needs 300 ms but may take 200 ms, so it is cut off about 100 ms before it would be
    // counted.
    auto buffer = TickBuffer::create(executor, counting.make(300ms), 200ms);
    qx::execution::FunctionDispatcher dispatcher(buffer, notify, 50ms, 200ms);
    auto done = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(executor, dispatcher.run(channel.receiver),
                   [done](std::exception_ptr, qx::common::ServerOutcome) { *done = true; });
    // Room for two rounds of a 50 ms wait and a 200 ms time-out, 500 ms together, so the loop has
    // to tick again after a time-out.
    co_await sleep_for(700ms);
    channel.sender.send();
    while (!*done)
      co_await sleep_for(10ms);
    co_return counting.ticks->load();
  });
  // Every tick ran past its time-out and was abandoned; the loop went on.
  EXPECT_EQ(ticks_seen, 0);
  const std::string text = log.text();
  EXPECT_NE(text.find("debug Dispatch scheduler: tick (timer)"), std::string::npos) << text;
  EXPECT_NE(text.find("error Error executing execution plan commit scheduler: request timed out"), std::string::npos)
      << text;
  // The text stops at the equals sign because the measured time differs from run to run.
  EXPECT_NE(text.find("warning slow scheduler tick tick=dispatch elapsed_ms="), std::string::npos) << text;
  EXPECT_NE(text.find("tick_timeout_ms=200"), std::string::npos) << text;
  EXPECT_NE(text.find("Execution plan commit scheduler shutting down..."), std::string::npos) << text;
}

TEST(SchedulerLoops, RecoveryTicksAtOnceThenOnItsTimerAndLogsFailures) {
  auto log = capture_loops();
  auto calls = std::make_shared<std::atomic<int>>(0);
  int ticks_seen = qx::testing::run_async([&]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    auto channel = qx::common::ShutdownChannel::create();
    TickPipeline failing = [calls]() -> asio::awaitable<Result<void>> {
      // Counts attempts: the increment comes before the failure is returned.
      ++*calls;
      co_return qx::fail(qx::InlineError::at(qx::ApiError::InternalError, "nothing to recover with",
                                             {"test::nothing_to_recover_with", "test"}));
    };
    qx::execution::WorkerRecoverer recoverer(TickBuffer::create(executor, failing, 1s), 150ms, 1s);
    auto done = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(executor, recoverer.run(channel.receiver),
                   [done](std::exception_ptr, qx::common::ServerOutcome) { *done = true; });
    co_await sleep_for(50ms);
    // Taken at about 50 ms, well before the 150 ms period has passed, so a tick seen here did not
    // wait for the timer.
    const int at_once = *calls;
    co_await sleep_for(250ms);
    channel.sender.send();
    while (!*done)
      co_await sleep_for(10ms);
    // Packs two numbers into one: 1 call at once and 2 in all give 12, which the checks split into
    // 12 / 10 = 1 and 12 % 10 = 2. This holds while there are fewer than ten calls.
    co_return at_once * 10 + calls->load();
  });
  // One at once, then one each period after the previous tick ended.
  EXPECT_EQ(ticks_seen / 10, 1);
  // A lower bound, since a third call would fall at about 300 ms, just when the stop signal is
  // sent.
  EXPECT_GE(ticks_seen % 10, 2);
  EXPECT_TRUE(log.contains("error Error executing worker recovery: ")) << log.text();
  EXPECT_TRUE(log.contains("nothing to recover with")) << log.text();
  EXPECT_TRUE(log.contains("debug Worker recovery: tick (timer)")) << log.text();
  EXPECT_TRUE(log.contains("debug Worker recovery shutting down...")) << log.text();
}

// The stop signal and the loop's timer ready at the same moment: the test holds the only thread past
// the timer's expiry and sends the signal before letting go, so that both wake-ups wait side by side.
// Whichever the loop's wait takes first, the loop ends, at the latest after one more tick.
TEST(SchedulerLoops, AStopReadyTogetherWithTheTimerEndsEveryLoop) {
  using Make = std::function<std::shared_ptr<qx::common::Server>(std::shared_ptr<TickBuffer>,
                                                                 std::shared_ptr<qx::functions::SchedulerNotify>)>;
  // Static, so that the lambdas below can use it without capturing it, even where make_shared
  // takes it by reference.
  static constexpr std::chrono::milliseconds period = 30ms;
  const std::pair<std::string_view, Make> loops[] = {
      {"request",
       [](auto buffer, auto notify) {
         return std::make_shared<qx::execution::FunctionRequester>(buffer, notify, period, 5s);
       }},
      {"dispatch",
       [](auto buffer, auto notify) {
         return std::make_shared<qx::execution::FunctionDispatcher>(buffer, notify, period, 5s);
       }},
      {"recovery",
       [](auto buffer, auto) { return std::make_shared<qx::execution::WorkerRecoverer>(buffer, period, 5s); }},
  };
  for (const auto& [name, make] : loops) {
    auto notify = std::make_shared<qx::functions::SchedulerNotify>();
    CountingPipeline counting;
    const bool ended = qx::testing::run_async([&]() -> asio::awaitable<bool> {
      auto executor = co_await asio::this_coro::executor;
      auto channel = qx::common::ShutdownChannel::create();
      auto done = std::make_shared<std::atomic<bool>>(false);
      auto loop = make(TickBuffer::create(executor, counting.make(), 5s), notify);
      asio::co_spawn(executor, run_loop(loop, channel.receiver),
                     [done](std::exception_ptr, qx::common::ServerOutcome) { *done = true; });
      co_await sleep_for(10ms); // the loop now waits for its timer
      // Blocks the thread on purpose, from about 10 ms to 100 ms, while the 30 ms timer runs out.
      // Awaiting a sleep here would let the loop handle the timer before the signal exists.
      std::this_thread::sleep_for(3 * period);
      channel.sender.send();
      // Waits for about one second at most, so a loop that missed the signal gives a failed check
      // and not a hanging test.
      for (int i = 0; i < 100 && !*done; ++i)
        co_await sleep_for(10ms);
      // Must be read before the second signal, after which `done` no longer tells which of the two
      // ended the loop.
      const bool ended_in_time = *done;
      // A loop that missed the signal is ended by a second one, so that the test itself ends.
      channel.sender.send();
      while (!*done)
        co_await sleep_for(10ms);
      co_return ended_in_time;
    });
    EXPECT_TRUE(ended) << name << " loop went on after the stop signal; ticks=" << counting.ticks->load();
  }
}

TEST(SchedulerLoops, TheBufferAnswersEachCallInTurn) {
  auto outcome = qx::testing::run_async([&]() -> asio::awaitable<std::expected<void, std::string>> {
    auto executor = co_await asio::this_coro::executor;
    CountingPipeline counting;
    auto buffer = TickBuffer::create(executor, counting.make(), 1s);
    auto first = co_await buffer->call();
    EXPECT_TRUE(first.has_value());
    // Nothing is awaited between the call and this check, so the answer must have come after the
    // pipeline ran to its end.
    EXPECT_EQ(counting.ticks->load(), 1);
    // The second call goes through the helper on the same buffer, which shows that the first one
    // left it usable.
    co_return co_await qx::execution::run_tick(buffer, 1s, "request");
  });
  EXPECT_TRUE(outcome.has_value());
}

} // namespace scheduler_loops_test
