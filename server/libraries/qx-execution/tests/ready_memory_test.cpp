// What the request loop keeps between its reads of the ready runs: which read comes next (every waiting
// run, or the consumers of Done runs and the candidates carried), when the next full read is due, and
// the wake a narrower read leaves for it.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "qx/execution/scheduler/scheduler.hpp"
#include "qx/functions/scheduler_notify.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/run_ids.hpp"

namespace ready_memory_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using qx::execution::ReadyCandidates;
using qx::execution::ReadyRunsMemory;
using qx::execution::ReadyRunsScope;
using qx::functions::SchedulerNotify;
using qx::objects::LogicalFunctionRunId;
using Clock = ReadyRunsMemory::Clock;

using qx::testing::id_texts;
LogicalFunctionRunId run(int n) { return qx::testing::dated_run_id(n); }

struct Memory {
  explicit Memory(std::chrono::milliseconds check_frequency = 60s)
      : notify(std::make_shared<SchedulerNotify>()), memory(notify, check_frequency) {}
  // The loop's first read: a full one, from t0 for `length`.
  void first_read(Clock::time_point t0, Clock::duration length) {
    EXPECT_TRUE(memory.next_scope(t0).every_run);
    read(ReadyCandidates{{}, true, {}, {}}, t0, length);
  }
  // A read of `found` from `started` for `length`.
  void read(const ReadyCandidates& found, Clock::time_point started, Clock::duration length) {
    memory.record(&found, started, started + length, io.get_executor());
  }
  asio::io_context io;
  std::shared_ptr<SchedulerNotify> notify;
  ReadyRunsMemory memory;
};

const Clock::time_point t0 = Clock::now();

TEST(ReadyRunsMemory, ReportsAloneNarrowTheReadsBetweenFullOnesTenLengthsApart) {
  Memory m;
  EXPECT_TRUE(m.memory.next_scope(t0).every_run) << "the first read is a full one";
  // A full read of 10 ms: the next is due 100 ms after it ended.
  m.read(ReadyCandidates{{run(1)}, true, {}, {}}, t0, 10ms);

  const LogicalFunctionRunId done[] = {run(7)};
  m.notify->notify_scheduler_after_reports(done);
  m.notify->notify_scheduler_of_execution(qx::objects::ExecutionId::parse("ep20270102-0000000009").value());
  const ReadyRunsScope narrow = m.memory.next_scope(t0 + 60ms);
  EXPECT_FALSE(narrow.every_run);
  EXPECT_EQ(id_texts(narrow.done), std::vector<std::string>{"fr20270102-0000000007"});
  ASSERT_EQ(narrow.executions.size(), 1U);
  EXPECT_EQ(narrow.executions[0].text(), "ep20270102-0000000009");
  EXPECT_EQ(id_texts(narrow.carried), std::vector<std::string>{"fr20270102-0000000001"})
      << "the candidates of the read before, which a tick may have left";

  // A narrower read carries its own candidates and leaves the due time as it was.
  m.read(ReadyCandidates{{run(2), run(3)}, false, {}, {}}, t0 + 60ms, 1ms);
  const ReadyRunsScope again = m.memory.next_scope(t0 + 109ms);
  EXPECT_FALSE(again.every_run);
  EXPECT_TRUE(again.done.empty()) << "each read takes the reports since the one before";
  EXPECT_TRUE(again.executions.empty());
  EXPECT_EQ(id_texts(again.carried), (std::vector<std::string>{"fr20270102-0000000002", "fr20270102-0000000003"}));
  m.read(ReadyCandidates{{}, false, {}, {}}, t0 + 109ms, 1ms);
  EXPECT_TRUE(m.memory.next_scope(t0 + 110ms).every_run) << "due";
}

TEST(ReadyRunsMemory, AnyOtherWakeAFailedReadAndTheCheckFrequencyMakeTheNextReadAFullOne) {
  {
    Memory m;
    m.first_read(t0, 10ms);
    EXPECT_FALSE(m.memory.next_scope(t0 + 20ms).every_run) << "not due yet";
    m.read(ReadyCandidates{{}, false, {}, {}}, t0 + 20ms, 0ms);
    m.notify->notify_scheduler();
    EXPECT_TRUE(m.memory.next_scope(t0 + 20ms).every_run) << "a wake from anything but reports";
  }
  {
    Memory m;
    m.first_read(t0, 10ms);
    EXPECT_FALSE(m.memory.next_scope(t0 + 20ms).every_run);
    m.memory.record(nullptr, t0 + 20ms, t0 + 21ms, m.io.get_executor());
    const ReadyRunsScope after_failure = m.memory.next_scope(t0 + 22ms);
    EXPECT_TRUE(after_failure.every_run) << "a read that failed";
    EXPECT_TRUE(after_failure.carried.empty());
  }
  {
    Memory m;
    m.first_read(t0, 10ms);
    const LogicalFunctionRunId done[] = {run(7)};
    m.notify->notify_scheduler_after_reports(done);
    EXPECT_FALSE(m.memory.next_scope(t0 + 20ms).every_run);
    // That read never came back (its tick timed out, and the read with it): its reports went with it.
    EXPECT_TRUE(m.memory.next_scope(t0 + 21ms).every_run) << "a read that never recorded what it found";
  }
  {
    // A full read longer than a tenth of the check frequency is due again after the check frequency.
    Memory m(20ms);
    m.first_read(t0, 10ms);
    EXPECT_FALSE(m.memory.next_scope(t0 + 29ms).every_run);
    m.read(ReadyCandidates{{}, false, {}, {}}, t0 + 29ms, 0ms);
    EXPECT_TRUE(m.memory.next_scope(t0 + 30ms).every_run);
  }
}

// A read that stopped at a tick's worth: the next read (after the tick's wake, which asks for nothing
// more) walks on from where it stopped, and looks again at the runs it left by their ids, until a
// read walks to the last waiting run. A full read starts from the oldest again.
TEST(ReadyRunsMemory, AReadThatStoppedAtATicksWorthIsGoneOnFromWhereItStopped) {
  Memory m;
  EXPECT_TRUE(m.memory.next_scope(t0).every_run);
  const qx::objects::TriggeredOn stopped(qx::objects::UtcDateTime(std::chrono::seconds(1'800'000'000)));
  m.read(ReadyCandidates{{run(1)}, true, {}, stopped}, t0, 10ms);
  m.notify->notify_scheduler_to_go_on();
  const ReadyRunsScope going_on = m.memory.next_scope(t0 + 20ms);
  EXPECT_FALSE(going_on.every_run);
  EXPECT_EQ(going_on.walk_from, stopped);
  EXPECT_EQ(id_texts(going_on.carried), std::vector<std::string>{"fr20270102-0000000001"});

  const qx::objects::TriggeredOn later(stopped.value() + std::chrono::seconds(1));
  m.read(ReadyCandidates{{run(2)}, false, {run(3)}, later}, t0 + 20ms, 1ms);
  const ReadyRunsScope further = m.memory.next_scope(t0 + 30ms);
  EXPECT_EQ(further.walk_from, later);
  EXPECT_EQ(id_texts(further.carried), (std::vector<std::string>{"fr20270102-0000000002", "fr20270102-0000000003"}))
      << "the candidates, and the runs left past them";

  m.read(ReadyCandidates{{run(4)}, false, {}, {}}, t0 + 30ms, 1ms);
  EXPECT_EQ(m.memory.next_scope(t0 + 40ms).walk_from, std::nullopt) << "the walk reached the last waiting run";

  m.read(ReadyCandidates{{}, false, {}, later}, t0 + 40ms, 1ms);
  m.notify->notify_scheduler();
  const ReadyRunsScope full = m.memory.next_scope(t0 + 50ms);
  EXPECT_TRUE(full.every_run);
  EXPECT_EQ(full.walk_from, std::nullopt);
  m.read(ReadyCandidates{{}, true, {}, later}, t0 + 50ms, 1ms);
  m.memory.record(nullptr, t0 + 60ms, t0 + 61ms, m.io.get_executor());
  EXPECT_EQ(m.memory.next_scope(t0 + 62ms).walk_from, std::nullopt) << "after a failed read";
}

// Nothing else wakes the loop: the wake a narrower read left comes when the full read is due, and it
// asks for every waiting run.
TEST(ReadyRunsMemory, ANarrowerReadLeavesAWakeForTheNextFullRead) {
  Memory m;
  const Clock::time_point now = Clock::now();
  m.first_read(now - 1ms, 1ms); // due 10 ms after now
  m.read(ReadyCandidates{{}, false, {}, {}}, now, 1ms);
  bool woken = false;
  asio::co_spawn(
      m.io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer limit(co_await asio::this_coro::executor, 5s);
        auto first = co_await (m.notify->scheduler_notified() || limit.async_wait(asio::use_awaitable));
        woken = first.index() == 0;
      },
      asio::detached);
  m.io.run();
  EXPECT_TRUE(woken);
  EXPECT_GE(Clock::now(), now + 10ms);
  EXPECT_TRUE(m.notify->take_read_scope().every_run);
}

TEST(ReadyRunsMemory, AFullReadTakesBackTheWakeLeftForIt) {
  Memory m;
  const Clock::time_point now = Clock::now();
  m.first_read(now - 1ms, 1ms);
  m.read(ReadyCandidates{{}, false, {}, {}}, now, 1ms);
  m.read(ReadyCandidates{{}, true, {}, {}}, now + 1ms, 1ms);
  m.io.run_for(100ms);
  EXPECT_FALSE(m.notify->take_read_scope().every_run) << "no wake came";
}

} // namespace ready_memory_test
