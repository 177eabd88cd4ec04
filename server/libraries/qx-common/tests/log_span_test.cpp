// Log spans: the path an event shows, kept by coroutines across awaits and threads, and written
// before the target.

#include "qx/common/log_span.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "fixtures.hpp"
#include "qx/common/logging.hpp"

namespace qx::common {
namespace log_span_test {

namespace asio = boost::asio;

// The span path seen at each step, in order.
class SeenPaths {
public:
  // Looks up the span before taking the lock, in the caller's own context, and stores "step=path",
  // or "step=-" when no span is entered.
  void note(std::string step) {
    const LogSpan* span = current_log_span();
    std::lock_guard lock(mutex_);
    seen_.push_back(step + "=" + (span ? span->path() : std::string("-")));
  }
  // Returns a copy and leaves the list as it is, so a second call would show the same steps again.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

private:
  // Guards seen_, which is filled on the thread that runs the io_context and read on the test's
  // thread.
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

asio::awaitable<int> inner_work(SeenPaths& seen, asio::thread_pool& other) {
  seen.note("inner");
  // Work that completes on another thread resumes the coroutine inside its span again.
  co_await asio::post(other.get_executor(), asio::use_awaitable);
  // A post to the coroutine's own executor suspends it and queues it again, another point where
  // the span could be lost.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  // The timer leaves the event loop idle for a while, so the coroutine resumes from a later turn
  // of the loop.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
  co_await timer.async_wait(asio::use_awaitable);
  seen.note("after timer");
  co_return 7;
}

asio::awaitable<int> outer_work(SeenPaths& seen, asio::thread_pool& other) {
  seen.note("outer");
  // LogSpan::child is evaluated here, while the request span is current. That makes request its
  // parent and gives the path request{id=1 method=GET}:authorized{user_name=ann}.
  int value = co_await in_log_span(LogSpan::child("authorized", "user_name=ann"), inner_work(seen, other));
  seen.note("outer again");
  co_return value;
}

// Brings inner_work's 7 back through both spans and notes the path on either side of them, where
// no span may show.
asio::awaitable<int> request(SeenPaths& seen, asio::thread_pool& other) {
  seen.note("before");
  int value = co_await in_log_span(LogSpan::root("request", "id=1 method=GET"), outer_work(seen, other));
  seen.note("after");
  co_return value;
}

TEST(LogSpan, CoroutinesKeepTheirSpansAcrossAwaitsAndThreads) {
  // A task on the event loop itself spawns a coroutine per span; one on a scoped executor swaps its
  // scope's span instead. Both see the same spans at every step.
  for (bool scoped : {false, true}) {
    SCOPED_TRACE(scoped ? "scoped executor" : "event loop");
    asio::io_context io;
    // A single thread whose one job is to complete the posted work away from the io_context's
    // thread.
    asio::thread_pool other(1);
    SeenPaths seen;
    auto scope = std::make_shared<TaskScope>();
    asio::any_io_executor executor = io.get_executor();
    // With the scoped executor the current span is kept in scope->span, which the last check of
    // the loop reads.
    if (scoped)
      executor = ScopedExecutor<asio::io_context::executor_type>(io.get_executor(), scope);
    auto result = asio::co_spawn(executor, request(seen, other), asio::use_future);
    std::thread runner([&] { io.run(); });
    // get blocks until the coroutine has ended and rethrows what it threw; run then returns by
    // itself because no work is left, so join does not hang.
    EXPECT_EQ(result.get(), 7);
    runner.join();
    EXPECT_EQ(seen.take(), (std::vector<std::string>{
                               "before=-",
                               "outer=request{id=1 method=GET}",
                               "inner=request{id=1 method=GET}:authorized{user_name=ann}",
                               "after timer=request{id=1 method=GET}:authorized{user_name=ann}",
                               "outer again=request{id=1 method=GET}",
                               "after=-",
                           }));
    EXPECT_EQ(current_log_span(), nullptr);
    // After the scoped round this shows that the swapped span was taken out again; a span left
    // here would show up in the task's later events.
    EXPECT_EQ(scope->span, nullptr);
  }
}

asio::awaitable<void> wait_long(std::promise<bool>& cancelled) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  // as_tuple delivers the error as a value, so a cancelled wait goes on to the next line instead
  // of leaving by an exception.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // True stands for an aborted wait; a timer that simply expired would give false.
  cancelled.set_value(ec == asio::error::operation_aborted);
}

TEST(LogSpan, CancellationReachesWorkInsideASpan) {
  asio::io_context io;
  asio::cancellation_signal signal;
  std::promise<bool> cancelled;
  asio::co_spawn(io, in_log_span(LogSpan::root("request", ""), wait_long(cancelled)),
                 asio::bind_cancellation_slot(signal.slot(), asio::detached));
  // Gets the coroutine as far as its one-hour wait. The run stops on time with work outstanding,
  // so the context can be run again without a restart, and the second run delivers the
  // cancellation.
  io.run_for(std::chrono::milliseconds(20));
  signal.emit(asio::cancellation_type::terminal);
  io.run_for(std::chrono::milliseconds(200));
  auto outcome = cancelled.get_future();
  // A wait of zero seconds asks whether the promise was set, so a lost cancellation fails here
  // instead of blocking in get.
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(outcome.get());
}

TEST(LogSpan, EventsShowTheSpansBeforeTheTarget) {
  // Colour codes would break up the exact texts searched for below, and a filter from the
  // environment could hide the events.
  testing::ScopedEnv ansi{"QX_log_with_ansi", "false"};
  testing::ScopedEnv filter{"SPDLOG_LEVEL", std::nullopt};
  testing::TempDir dir;
  LogSubscriber subscriber =
      build_log_subscriber({}, std::nullopt, dir / "log", log_file_writer(std::nullopt, dir / "log"));
  auto logger = subscriber.make_logger("qx_apiserver::layers::tracing");
  auto request = LogSpan::root("request", "id=1");
  {
    EnteredLogSpan entered(request.get());
    auto authorized = LogSpan::child("authorized", "user_id=u");
    // The two guards end in reverse order, inner first, so the request span is current again
    // before it is left as well.
    EnteredLogSpan inner(authorized.get());
    logger->info("inside");
  }
  logger->info("outside");
  subscriber.flush();
  std::string text = testing::read_file(dir / "log" / "qx.log");
  // The spans stand between the level and the target and end in a colon. The level is padded to
  // five characters, hence the blank before INFO.
  EXPECT_NE(text.find(" INFO request{id=1}:authorized{user_id=u}: qx_apiserver::layers::tracing: inside\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" INFO qx_apiserver::layers::tracing: outside\n"), std::string::npos) << text;
}

// Events of a logger as "level spans: message", the spans being those entered when written.
class SpannedEvents final : public spdlog::sinks::base_sink<std::mutex> {
public:
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return events_;
  }

protected:
  // base_sink calls this with mutex_ held, so it must not lock again. The span is read while the
  // event is being written, which ties each stored text to the span entered at that moment.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const LogSpan* span = current_log_span();
    events_.push_back(fmt::format("{} {}: {}", spdlog::level::to_string_view(msg.level),
                                  span != nullptr ? span->path() : std::string("-"),
                                  std::string_view(msg.payload.data(), msg.payload.size())));
  }
  void flush_() override {}

private:
  std::vector<std::string> events_;
};

struct StepLog {
  // Must stay above logger: members are initialised in the order of declaration, and the logger is
  // built on this sink.
  std::shared_ptr<SpannedEvents> events = std::make_shared<SpannedEvents>();
  spdlog::logger logger;
  explicit StepLog(spdlog::level::level_enum level) : logger("qx_services::scheduler::layers::dispatch", events) {
    logger.set_level(level);
  }
};

using StepOutcome = std::expected<int, std::string>;

// Logs a debug event, suspends once, logs an info event and then returns 5 or "disk full". The
// executor it ran on goes out through seen_executor, which must outlive the coroutine.
asio::awaitable<StepOutcome> logged_step(spdlog::logger& log, bool fails, asio::any_io_executor& seen_executor) {
  seen_executor = co_await asio::this_coro::executor;
  log.debug("inside");
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  log.info("inside again");
  if (fails)
    co_return std::unexpected(std::string("disk full"));
  co_return 5;
}

struct StepRun {
  StepOutcome outcome;
  // True when the step saw its caller's executor, so it was not moved to another one for the sake
  // of the span.
  bool same_executor = false;
};

// One step inside an outer span, as a service's coroutine runs it, with events before and after.
asio::awaitable<StepRun> step_in_tick(spdlog::logger& log, bool fails) {
  const asio::any_io_executor outer = co_await asio::this_coro::executor;
  asio::any_io_executor seen;
  const std::string worker_id = "0007";
  // Captures worker_id by reference. Both live in this coroutine's frame, which stays until the
  // step has been awaited.
  auto fields = [&] { return fmt::format("worker_id={} kind=function_runner", worker_id); };
  // An awaitable does not start until it is awaited, so nothing of the step is logged before
  // step_span has had the chance to enter the span.
  auto work = logged_step(log, fails, seen);
  StepOutcome outcome = co_await step_span("scheduler.unlock_worker", fields, log, std::move(work));
  log.debug("after");
  co_return StepRun{std::move(outcome), seen == outer};
}

asio::awaitable<StepRun> tick(spdlog::logger& log, bool fails) {
  // The outer span is present at both log levels, so a hidden step span leaves
  // scheduler.dispatch_tick as the path.
  LogSpanPtr span = LogSpan::root("scheduler.dispatch_tick", "");
  auto work = step_in_tick(log, fails);
  co_return co_await in_log_span(std::move(span), std::move(work));
}

TEST(StepSpan, EventsOfTheStepShowItsSpanAndItsFailure) {
  const std::string in_step = "scheduler.dispatch_tick:scheduler.unlock_worker{worker_id=0007 kind=function_runner}";
  struct Case {
    std::string name;
    spdlog::level::level_enum level;
    bool fails;
    std::vector<std::string> events;
    bool same_executor;
  };
  // At debug level a failing step gives four events. At info level "inside" and "after" are
  // dropped, which leaves two, both with the outer span alone.
  const std::vector<Case> cases = {
      {"debug shown, success",
       spdlog::level::debug,
       false,
       {"debug " + in_step + ": inside", "info " + in_step + ": inside again", "debug scheduler.dispatch_tick: after"},
       false},
      {"debug shown, failure",
       spdlog::level::debug,
       true,
       {"debug " + in_step + ": inside", "info " + in_step + ": inside again", "error " + in_step + ": error=disk full",
        "debug scheduler.dispatch_tick: after"},
       false},
      // Without debug events no span is made and the work runs on the caller's own executor; a
      // failure is still reported.
      {"debug hidden, success", spdlog::level::info, false, {"info scheduler.dispatch_tick: inside again"}, true},
      {"debug hidden, failure",
       spdlog::level::info,
       true,
       {"info scheduler.dispatch_tick: inside again", "error scheduler.dispatch_tick: error=disk full"},
       true},
  };
  for (const Case& c : cases) {
    // The four cases run on both kinds of executor, eight runs in all, with the same events
    // expected from either kind.
    for (bool scoped : {false, true}) {
      SCOPED_TRACE(c.name + (scoped ? ", scoped executor" : ", event loop"));
      StepLog log(c.level);
      asio::io_context io;
      auto scope = std::make_shared<TaskScope>();
      asio::any_io_executor executor = io.get_executor();
      if (scoped)
        executor = ScopedExecutor<asio::io_context::executor_type>(io.get_executor(), scope);
      auto result = asio::co_spawn(executor, tick(log.logger, c.fails), asio::use_future);
      io.run();
      StepRun run = result.get();
      // The failure must reach the caller unchanged, although step_span has already logged it.
      if (c.fails)
        EXPECT_EQ(run.outcome, StepOutcome(std::unexpected(std::string("disk full"))));
      else
        EXPECT_EQ(run.outcome, StepOutcome(5));
      EXPECT_EQ(log.events->take(), c.events);
      // A scoped task swaps its span in place: its executor stays whether or not the span is made.
      EXPECT_EQ(run.same_executor, scoped || c.same_executor);
      EXPECT_EQ(current_log_span(), nullptr);
      EXPECT_EQ(scope->span, nullptr);
    }
  }
}

// Returns void, so step_span gets no outcome in which it could look for a failure.
asio::awaitable<void> plain_step(spdlog::logger& log) {
  log.debug("plain");
  co_return;
}

TEST(StepSpan, WorkWithoutAnOutcomeRunsInTheSpanToo) {
  StepLog log(spdlog::level::trace);
  asio::io_context io;
  // The coroutine reaches log through the lambda object, not through a copy in its frame, so run
  // has to live until io.run() returns.
  auto run = [&]() -> asio::awaitable<void> {
    auto work = plain_step(log.logger);
    co_await step_span("scheduler.create_cron_trigger_workers_stop", "", log.logger, std::move(work));
  };
  // detached drops an exception from the coroutine; the check of the events is what would show
  // that the step did not run.
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  EXPECT_EQ(log.events->take(), std::vector<std::string>{"debug scheduler.create_cron_trigger_workers_stop: plain"});
}

asio::awaitable<StepOutcome> wait_long_step(std::promise<bool>& cancelled) {
  co_await wait_long(cancelled);
  co_return 1;
}

TEST(StepSpan, CancellationReachesTheStep) {
  // At debug level the work runs inside a span, at info level without one; the signal has to get
  // through to the timer on both paths.
  for (auto level : {spdlog::level::debug, spdlog::level::info}) {
    StepLog log(level);
    asio::io_context io;
    asio::cancellation_signal signal;
    std::promise<bool> cancelled;
    auto step = [&]() -> asio::awaitable<void> {
      auto work = wait_long_step(cancelled);
      co_await step_span("recovery.fn_candidates", "", log.logger, std::move(work));
    };
    asio::co_spawn(io, step(), asio::bind_cancellation_slot(signal.slot(), asio::detached));
    io.run_for(std::chrono::milliseconds(20));
    signal.emit(asio::cancellation_type::terminal);
    io.run_for(std::chrono::milliseconds(200));
    auto outcome = cancelled.get_future();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(outcome.get());
  }
}

TEST(StepSpan, AStepThatAwaitsNothingIsEnteredWhileItRuns) {
  for (auto level : {spdlog::level::debug, spdlog::level::info}) {
    StepLog log(level);
    auto outer = LogSpan::root("tick", "");
    EnteredLogSpan entered(outer.get());
    // Takes a plain callable instead of an awaitable, runs it before returning and passes its
    // result on.
    const int value = step_span_now("scheduler.notify_dispatcher", "", log.logger, [&] {
      log.logger.info("queued");
      return 3;
    });
    log.logger.info("after");
    EXPECT_EQ(value, 3);
    // At debug level the event reads "info tick:scheduler.notify_dispatcher: queued", at info
    // level "info tick: queued". "after" shows tick in both, so the step's span has been left.
    const std::string inside = level == spdlog::level::debug ? "tick:scheduler.notify_dispatcher" : "tick";
    EXPECT_EQ(log.events->take(), (std::vector<std::string>{"info " + inside + ": queued", "info tick: after"}));
  }
}

// A value without an empty state, as a worker's input is.
struct NoEmptyValue {
  // With this constructor there is no default one, so a span wrapper that first made an empty
  // result and filled it in later would not compile.
  explicit NoEmptyValue(int v) : value(v) {}
  int value;
};

asio::awaitable<std::expected<NoEmptyValue, std::string>> no_empty_step(spdlog::logger& log) {
  log.debug("making");
  co_return NoEmptyValue(4);
}

TEST(StepSpan, AValueWithoutAnEmptyStateComesBackFromTheSpan) {
  StepLog log(spdlog::level::debug);
  asio::io_context io;
  // Stays empty if the coroutine never gets to the assignment, so the comparison with 4 also
  // catches a step that did not finish.
  std::optional<int> got;
  auto run = [&]() -> asio::awaitable<void> {
    auto work = no_empty_step(log.logger);
    auto made = co_await step_span("scheduler.resolve_worker_message", "", log.logger, std::move(work));
    got = made->value;
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  EXPECT_EQ(got, 4);
  EXPECT_EQ(log.events->take(), std::vector<std::string>{"debug scheduler.resolve_worker_message: making"});
}

} // namespace log_span_test
} // namespace qx::common
