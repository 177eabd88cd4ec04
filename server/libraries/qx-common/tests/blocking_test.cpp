/*
 * Exercises `run_blocking`, which runs a function on a thread pool and hands its result to a
 * coroutine on an `io_context`. The test thread drives the context through `run_until`, while a
 * pool of one thread does the work. Promises hold that thread at a known point, so a cancellation
 * hits the work either while it runs or while it is still queued.
 */
#include "qx/common/blocking.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;

namespace blocking_test {

using namespace std::chrono_literals;

// What the awaiting coroutine saw: its value, or the text of what it caught.
struct Outcome {
  std::string value;
  std::string caught;
  bool done = false;
};

// `asio::detached` drops an exception that leaves the coroutine, so failures are caught and stored
// here. `done` is set last, on either path, and is what the tests wait for.
asio::awaitable<void> await_into(asio::awaitable<std::string> work, Outcome& out) {
  try {
    out.value = co_await std::move(work);
  } catch (const boost::system::system_error& e) {
    // Cancellation gets a fixed word, so the tests do not depend on the system's wording. This
    // handler must precede the next, because `system_error` derives from `std::exception`.
    out.caught = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
  } catch (const std::exception& e) {
    out.caught = e.what();
  }
  out.done = true;
}

// Runs the io_context until `until` holds, polling every millisecond, for at most five seconds.
template <class Until> void run_until(asio::io_context& io, Until until) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!until() && std::chrono::steady_clock::now() < deadline) {
    io.run_for(1ms);
    // A context that runs out of work is left stopped, and later runs would return at once without
    // this. Reaching the deadline is no failure in itself: the caller's expectations report it.
    io.restart();
  }
}

TEST(RunBlocking, GivesTheValueOrRethrowsTheFailureOfTheWork) {
  asio::io_context io;
  asio::thread_pool pool(1);
  Outcome ok, failed;
  asio::co_spawn(io, await_into(qx::common::run_blocking(pool, [] { return std::string("done"); }), ok),
                 asio::detached);
  // The return type is spelled out because a body that merely throws would be deduced as void.
  auto throwing = []() -> std::string { throw std::runtime_error("broken"); };
  asio::co_spawn(io, await_into(qx::common::run_blocking(pool, throwing), failed), asio::detached);
  run_until(io, [&] { return ok.done && failed.done; });
  EXPECT_EQ(ok.value, "done");
  EXPECT_EQ(failed.caught, "broken");
  pool.join();
}

TEST(RunBlocking, AGivenUpCallerResumesAtOnceAndTheRunningWorkEndsAlone) {
  asio::io_context io;
  asio::thread_pool pool(1);
  std::atomic<bool> started{false}, ended{false};
  std::atomic<int> stops{0};
  std::promise<void> release;
  // `share()` keeps the closure copyable; a plain `std::future` would make it move-only, and
  // `work` is passed as an lvalue.
  auto work = [&started, &ended, wait = release.get_future().share()] {
    started = true;
    wait.wait();
    ended = true;
    return std::string("late");
  };
  asio::cancellation_signal cancel;
  Outcome out;
  asio::co_spawn(io, await_into(qx::common::run_blocking(pool, work, [&stops] { ++stops; }), out),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // Cancelling before the work has started would test the queued case instead, which the next test
  // covers.
  run_until(io, [&] { return started.load(); });
  ASSERT_TRUE(started);
  cancel.emit(asio::cancellation_type::terminal);
  run_until(io, [&] { return out.done; });
  // The caller is back while the work still runs; the work's late end reaches nobody.
  EXPECT_EQ(out.caught, "aborted");
  EXPECT_EQ(stops, 1);
  // The work still waits on `release`, which proves that the caller did not resume because the
  // work had ended.
  EXPECT_FALSE(ended);
  release.set_value();
  pool.join();
  EXPECT_TRUE(ended);
  // The work has ended by now; running the context once more gives a late result its chance to
  // arrive before the value is found still empty.
  io.restart();
  io.run_for(10ms);
  EXPECT_EQ(out.value, "");
}

TEST(RunBlocking, WorkGivenUpBeforeItStartsNeverRuns) {
  asio::io_context io;
  // With a single thread, the blocker keeps the second function in the queue until `release` is
  // set.
  asio::thread_pool pool(1);
  std::promise<void> release;
  std::atomic<bool> blocking{false}, second_ran{false};
  Outcome first, second;
  auto blocker = [&blocking, wait = release.get_future().share()] {
    blocking = true;
    wait.wait();
    return std::string("first");
  };
  asio::co_spawn(io, await_into(qx::common::run_blocking(pool, blocker), first), asio::detached);
  asio::cancellation_signal cancel;
  auto queued = [&second_ran] {
    second_ran = true;
    return std::string("second");
  };
  asio::co_spawn(io, await_into(qx::common::run_blocking(pool, queued), second),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  run_until(io, [&] { return blocking.load(); });
  cancel.emit(asio::cancellation_type::terminal);
  run_until(io, [&] { return second.done; });
  EXPECT_EQ(second.caught, "aborted");
  release.set_value();
  run_until(io, [&] { return first.done; });
  // Joining lets the pool finish whatever is queued, so `second_ran` is read when nothing can set
  // it any more.
  pool.join();
  EXPECT_EQ(first.value, "first");
  EXPECT_FALSE(second_ran);
}

} // namespace blocking_test
