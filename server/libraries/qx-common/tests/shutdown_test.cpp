/*
 * Checks the channel that carries a stop request from a sender to receivers in coroutines. A
 * receiver is copied for each waiter and remembers for itself which signal it has seen: changed()
 * waits for a signal and marks it as seen, while has_changed() only asks. Most tests create a
 * channel inside a coroutine, send at a chosen moment and wait through changes_within, whose time
 * limit turns a lost signal into a failed check instead of a hanging test. Others cover waits that
 * are cancelled or lose a race, which must not use up the signal.
 */
#include "qx/common/shutdown.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace shutdown_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using qx::common::ShutdownChannel;
using qx::common::ShutdownReceiver;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  // The timer lives in the coroutine's frame, so it exists as long as the wait does.
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Coroutines take what they use as parameters: a capturing lambda would be gone before they resume.
asio::awaitable<void> send_after(qx::common::ShutdownSender sender, std::chrono::milliseconds d) {
  co_await sleep_for(d);
  sender.send();
}

// The receiver is taken by value, so each waiter observes the signal for itself. The count is
// shared because a detached coroutine may outlive the one that started it.
asio::awaitable<void> count_change(ShutdownReceiver receiver, std::shared_ptr<std::atomic<int>> count) {
  co_await receiver.changed();
  ++*count;
}

// Whether `receiver` saw a change within `limit`.
asio::awaitable<bool> changes_within(ShutdownReceiver& receiver, std::chrono::milliseconds limit) {
  // The operator cancels the side that loses and waits for it to end; index 0 is the signal, index
  // 1 the time limit. The receiver is a reference, so the caller's own copy is the one marked as
  // having seen the signal.
  auto first = co_await (receiver.changed() || sleep_for(limit));
  co_return first.index() == 0;
}

TEST(ShutdownChannel, WaitEndsWhenTheChannelIsSignalled) {
  bool changed = qx::testing::run_on_threads([]() -> asio::awaitable<bool> {
    ShutdownChannel channel = ShutdownChannel::create();
    ShutdownReceiver receiver = channel.receiver;
    EXPECT_FALSE(receiver.has_changed());
    // Sends 20 ms later, while the wait below is already under way. The 5000 ms are only a limit
    // for the case that the signal gets lost.
    asio::co_spawn(co_await asio::this_coro::executor, send_after(channel.sender, 20ms), asio::detached);
    bool seen = co_await changes_within(receiver, 5000ms);
    EXPECT_FALSE(receiver.has_changed()); // observed by changed()
    co_return seen;
  }());
  EXPECT_TRUE(changed);
}

// A loop's sleep between rounds: the whole period without a signal, cut short by one, and none at all after one
// it had not acted on; the receiver it is given keeps the signal for the loop to ask again.
TEST(ShutdownChannel, AStoppedWaitEndsOnTheSignalAndLeavesItToBeAskedAgain) {
  struct Outcome {
    bool stopped, still_changed;
    std::chrono::milliseconds took;
  };
  auto sleep_of = [](std::optional<std::chrono::milliseconds> signal_after) {
    // The closure is a temporary that lasts until run_on_threads has returned, so the coroutine
    // can read its capture after each suspension.
    return qx::testing::run_on_threads([signal_after]() -> asio::awaitable<Outcome> {
      ShutdownChannel channel = ShutdownChannel::create();
      // Const, so the wait has to work on a copy and cannot mark the signal as seen here.
      const ShutdownReceiver receiver = channel.receiver;
      // An empty optional does not equal 0 ms, so no signal at all passes by both branches; 0 ms
      // sends before the wait starts.
      if (signal_after == 0ms)
        channel.sender.send();
      else if (signal_after)
        asio::co_spawn(co_await asio::this_coro::executor, send_after(channel.sender, *signal_after), asio::detached);
      const auto started = std::chrono::steady_clock::now();
      // Without a signal the full 50 ms must pass. With one the period is 5000 ms, so any shorter
      // time proves that the signal ended the wait.
      const bool stopped = co_await qx::common::stopped_within(receiver, signal_after ? 5000ms : 50ms);
      co_return Outcome{
          stopped, receiver.has_changed(),
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)};
    }());
  };
  const Outcome slept = sleep_of(std::nullopt);
  EXPECT_FALSE(slept.stopped);
  EXPECT_FALSE(slept.still_changed);
  EXPECT_GE(slept.took, 50ms);
  for (const auto after : {0ms, 20ms}) {
    const Outcome stopped = sleep_of(after);
    EXPECT_TRUE(stopped.stopped) << after.count();
    EXPECT_TRUE(stopped.still_changed) << after.count();
    EXPECT_LT(stopped.took, 5000ms) << after.count();
  }
}

TEST(ShutdownChannel, CopyMadeBeforeTheSignalSeesItAtOnce) {
  // A server whose task starts after the signal still sees it.
  bool changed = qx::testing::run_on_threads([]() -> asio::awaitable<bool> {
    ShutdownChannel channel = ShutdownChannel::create();
    // The copy is made before the send, so the signal is news to it although nobody was waiting at
    // that moment.
    ShutdownReceiver late = channel.receiver;
    channel.sender.send();
    EXPECT_TRUE(late.has_changed());
    co_return co_await changes_within(late, 1000ms);
  }());
  EXPECT_TRUE(changed);
}

TEST(ShutdownChannel, ASignalReadyWhenAnotherWaitWinsIsSeenByTheNextWait) {
  // A loop racing the signal against its own wake-up: both are ready at once, the wake-up is taken
  // first, and the signal must still end the loop's next wait.
  bool seen_next = qx::testing::run_on_threads(
      []() -> asio::awaitable<bool> {
        ShutdownChannel channel = ShutdownChannel::create();
        ShutdownReceiver receiver = channel.receiver;
        auto executor = co_await asio::this_coro::executor;
        channel.sender.send();
        // The signal was sent just before, so neither side has to wait. The post is started first
        // and wins on the single thread, and the wait on the receiver is cancelled.
        auto first = co_await (asio::post(executor, asio::use_awaitable) || receiver.changed());
        EXPECT_EQ(first.index(), 0u);
        // The cancelled wait must not have marked the signal as seen, or a loop would sleep on and
        // never stop.
        EXPECT_TRUE(receiver.has_changed());
        co_return co_await changes_within(receiver, 1000ms);
      }(),
      /*threads=*/1); // one thread, as each server task runs on a strand of its own
  EXPECT_TRUE(seen_next);
}

TEST(ShutdownChannel, OneSignalWakesEveryReceiver) {
  int woken = qx::testing::run_on_threads([]() -> asio::awaitable<int> {
    ShutdownChannel channel = ShutdownChannel::create();
    auto executor = co_await asio::this_coro::executor;
    auto count = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(executor, count_change(channel.receiver, count), asio::detached);
    }
    // Gives the five coroutines time to reach their wait before the signal is sent.
    co_await sleep_for(20ms);
    channel.sender.send();
    // Detached coroutines cannot be awaited, so the count is polled, for at most 200 times 5 ms,
    // which is one second.
    for (int i = 0; i < 200 && *count < 5; ++i)
      co_await sleep_for(5ms);
    co_return count->load();
  }());
  EXPECT_EQ(woken, 5);
}

TEST(ShutdownChannel, ObservedChangeIsNotSeenTwice) {
  struct Seen {
    bool first;
    bool pending_without_signal;
    bool after_second_signal;
  };
  Seen seen = qx::testing::run_on_threads([]() -> asio::awaitable<Seen> {
    ShutdownChannel channel = ShutdownChannel::create();
    ShutdownReceiver receiver = channel.receiver;
    channel.sender.send();
    Seen s{};
    s.first = co_await changes_within(receiver, 1000ms);
    // The first signal was seen by the wait above, so nothing is pending until the next send.
    s.pending_without_signal = receiver.has_changed();
    channel.sender.send();
    // A second send counts as a new change even though the channel was signalled before.
    s.after_second_signal = co_await changes_within(receiver, 1000ms);
    co_return s;
  }());
  EXPECT_TRUE(seen.first);
  EXPECT_FALSE(seen.pending_without_signal);
  EXPECT_TRUE(seen.after_second_signal);
}

asio::awaitable<void> wait_and_record(ShutdownReceiver receiver, std::shared_ptr<std::atomic<int>> outcome) {
  // Records 1 for a signal, 2 for a cancelled wait and 3 for another error; the 0 it starts with
  // means still waiting.
  try {
    co_await receiver.changed();
    *outcome = 1;
  } catch (const boost::system::system_error& e) {
    *outcome = e.code() == asio::error::operation_aborted ? 2 : 3;
  }
}

TEST(ShutdownChannel, CancelledWaitEndsAbortedAndObservesNothing) {
  struct Seen {
    int outcome;
    bool changed_after_send;
  };
  Seen seen = qx::testing::run_on_threads([]() -> asio::awaitable<Seen> {
    ShutdownChannel channel = ShutdownChannel::create();
    auto executor = co_await asio::this_coro::executor;
    // A cancellation signal must not be emitted while the coroutine it cancels is running on
    // another thread. The coroutine and the emit both go through this strand, so they cannot
    // overlap.
    auto strand = asio::make_strand(executor);
    auto outcome = std::make_shared<std::atomic<int>>(0);
    auto cancel = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(strand, wait_and_record(channel.receiver, outcome),
                   asio::bind_cancellation_slot(cancel->slot(), asio::detached));
    co_await sleep_for(20ms);
    // The capture keeps the signal alive until the emit has run. A spawned coroutine reacts to
    // terminal cancellation by default, but not to the weaker kinds.
    asio::post(strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
    for (int i = 0; i < 200 && *outcome == 0; ++i)
      co_await sleep_for(5ms);
    // A fresh copy of the channel's receiver, on which nobody has waited: a send after the
    // cancelled wait must still reach it.
    ShutdownReceiver receiver = channel.receiver;
    channel.sender.send();
    // The braces evaluate from left to right, so the outcome is read before the second wait
    // starts.
    co_return Seen{outcome->load(), co_await changes_within(receiver, 1000ms)};
  }());
  EXPECT_EQ(seen.outcome, 2);
  EXPECT_TRUE(seen.changed_after_send);
}

TEST(ShutdownChannel, SignalWithoutReceiversHasNoEffect) {
  ShutdownChannel channel = ShutdownChannel::create();
  qx::common::ShutdownSender sender = channel.sender;
  // Replaces the first channel, receiver included; the copied sender is what remains of it here.
  channel = ShutdownChannel::create();
  sender.send();
  sender.send();
  // The old sender must not reach the new channel.
  EXPECT_FALSE(channel.receiver.has_changed());
}

} // namespace shutdown_test
