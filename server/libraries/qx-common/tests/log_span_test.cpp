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

#include "fixtures.hpp"
#include "qx/common/logging.hpp"

namespace qx::common {
namespace log_span_test {

namespace asio = boost::asio;

// The span path seen at each step, in order.
class SeenPaths {
public:
  void note(std::string step) {
    const LogSpan* span = current_log_span();
    std::lock_guard lock(mutex_);
    seen_.push_back(step + "=" + (span ? span->path() : std::string("-")));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

asio::awaitable<int> inner_work(SeenPaths& seen, asio::thread_pool& other) {
  seen.note("inner");
  // Work that completes on another thread resumes the coroutine inside its span again.
  co_await asio::post(other.get_executor(), asio::use_awaitable);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
  co_await timer.async_wait(asio::use_awaitable);
  seen.note("after timer");
  co_return 7;
}

asio::awaitable<int> outer_work(SeenPaths& seen, asio::thread_pool& other) {
  seen.note("outer");
  int value = co_await in_log_span(LogSpan::child("authorized", "user_name=ann"), inner_work(seen, other));
  seen.note("outer again");
  co_return value;
}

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
    asio::thread_pool other(1);
    SeenPaths seen;
    auto scope = std::make_shared<TaskScope>();
    asio::any_io_executor executor = io.get_executor();
    if (scoped)
      executor = ScopedExecutor<asio::io_context::executor_type>(io.get_executor(), scope);
    auto result = asio::co_spawn(executor, request(seen, other), asio::use_future);
    std::thread runner([&] { io.run(); });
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
    EXPECT_EQ(scope->span, nullptr);
  }
}

asio::awaitable<void> wait_long(std::promise<bool>& cancelled) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  cancelled.set_value(ec == asio::error::operation_aborted);
}

TEST(LogSpan, CancellationReachesWorkInsideASpan) {
  asio::io_context io;
  asio::cancellation_signal signal;
  std::promise<bool> cancelled;
  asio::co_spawn(io, in_log_span(LogSpan::root("request", ""), wait_long(cancelled)),
                 asio::bind_cancellation_slot(signal.slot(), asio::detached));
  io.run_for(std::chrono::milliseconds(20));
  signal.emit(asio::cancellation_type::terminal);
  io.run_for(std::chrono::milliseconds(200));
  auto outcome = cancelled.get_future();
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(outcome.get());
}

TEST(LogSpan, EventsShowTheSpansBeforeTheTarget) {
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
    EnteredLogSpan inner(authorized.get());
    logger->info("inside");
  }
  logger->info("outside");
  subscriber.flush();
  std::string text = testing::read_file(dir / "log" / "qx.log");
  EXPECT_NE(text.find(" INFO request{id=1}:authorized{user_id=u}: qx_apiserver::layers::tracing: inside\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" INFO qx_apiserver::layers::tracing: outside\n"), std::string::npos) << text;
}

} // namespace log_span_test
} // namespace qx::common
