// The cache in front of grants and sessions: one load at a time, shared by waiters, dropped by purges.

#include "qx/common/executors.hpp"
#include <atomic>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "qx/authz/cached_provider.hpp"
#include "qx/authz/refresh.hpp"
#include "qx/common/logging.hpp"
#include "qx/testing/async.hpp"

namespace cached_provider_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qx::authz::CachedProvider;
using qx::testing::run_async;

// The timer waits on the awaiting coroutine's own executor, so the coroutine is suspended and its
// thread stays free for other callers.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(CachedProvider, ConcurrentCallersShareOneLoad) {
  std::atomic<int> loads = 0;
  CachedProvider<int> cache([&]() -> asio::awaitable<qx::Result<int>> {
    // The count is copied before the suspension, so a second load could not change this one's
    // result of 1 * 10.
    int n = ++loads;
    // The pause keeps the load in flight while the other callers arrive; without it they could
    // find a stored value and never have to wait.
    co_await sleep_for(20ms);
    co_return n * 10;
  });
  std::atomic<int> sum = 0;
  run_async(
      [&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        // The callers are detached and this coroutine does not wait for them, so what they capture
        // by reference is declared outside it.
        for (int i = 0; i < 16; ++i)
          asio::co_spawn(
              qx::common::fresh_strand(ex),
              [&]() -> asio::awaitable<void> {
                auto v = co_await cache.get();
                // The first star opens the result, the second the shared value. Sixteen callers
                // add 160; a single failure would give 150 - 1000 = -850.
                sum += v ? **v : -1000;
              },
              asio::detached);
        co_return 0;
      },
      4);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(sum, 160);
}

// Every thread keeps the value it took for its next requests; a purge from any thread reaches them
// all at their next take, and two caches of one type never hand out each other's value.
TEST(CachedProvider, APurgeReachesTheValueEveryThreadKept) {
  std::atomic<int> loads = 0;
  // The value names the load it came from: 10 for the first, 20 for the second.
  CachedProvider<int> cache([&]() -> asio::awaitable<qx::Result<int>> { co_return ++loads * 10; });
  CachedProvider<int> other([]() -> asio::awaitable<qx::Result<int>> { co_return -1; });
  auto take = [](CachedProvider<int>& from) {
    return run_async([&]() -> asio::awaitable<int> {
      auto v = co_await from.get();
      co_return v ? **v : -1000;
    });
  };
  auto on_threads = [&](CachedProvider<int>& from) {
    // Sized before the threads start: each writes only its own element, so nothing reallocates and
    // no lock is needed.
    std::vector<int> seen(3);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
      threads.emplace_back([&, i] { seen[i] = take(from); });
    // The joins come before the return, as the threads write into this frame's vector.
    for (auto& t : threads)
      t.join();
    return seen;
  };
  EXPECT_EQ(take(cache), 10);
  EXPECT_EQ(on_threads(cache), (std::vector<int>{10, 10, 10}));
  // Taken between two takes of the first cache on the same thread, so a kept value mixed up
  // between the caches would show here or in the next line.
  EXPECT_EQ(take(other), -1);
  EXPECT_EQ(take(cache), 10);
  std::thread([&] { cache.purge(); }).join();
  EXPECT_EQ(take(cache), 20);
  EXPECT_EQ(on_threads(cache), (std::vector<int>{20, 20, 20}));
  // Nine takes of this cache, two loads: one before the purge and one after it.
  EXPECT_EQ(loads, 2);
}

TEST(CachedProvider, PurgeDropsTheValueAndAStaleLoadIsNotKept) {
  std::atomic<int> loads = 0;
  // Null until the cache is built; the loader follows it only during a get() with the flag set,
  // which comes later.
  CachedProvider<int>* self = nullptr;
  bool purge_during_load = false;
  CachedProvider<int> cache([&]() -> asio::awaitable<qx::Result<int>> {
    int n = ++loads;
    if (purge_during_load) {
      // Cleared before the purge so that just one load is overtaken. Left set, load 3 would be
      // dropped too and the last get would return 4.
      purge_during_load = false;
      self->purge(); // a writer committed while this load was reading
    }
    co_return n;
  });
  self = &cache;
  auto results = run_async([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen;
    seen.push_back(**co_await cache.get()); // 1, cached
    seen.push_back(**co_await cache.get()); // 1 again
    cache.purge();
    // The purge before this is needed as well: with 1 still cached, the next get would not reach
    // the loader.
    purge_during_load = true;
    seen.push_back(**co_await cache.get()); // 2, used once but not kept
    seen.push_back(**co_await cache.get()); // 3
    seen.push_back(**co_await cache.get()); // 3
    co_return seen;
  });
  EXPECT_EQ(results, (std::vector<int>{1, 1, 2, 3, 3}));
}

TEST(CachedProvider, AFailedLoadCachesNothing) {
  int loads = 0;
  CachedProvider<int> cache([&]() -> asio::awaitable<qx::Result<int>> {
    if (++loads == 1)
      co_return qx::fail(qx::InlineError::at(qx::ApiError::InternalError, "down", {"test::provider_down", "test"}));
    co_return 5;
  });
  auto results = run_async([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen;
    auto first = co_await cache.get();
    seen.push_back(first ? **first : -1);
    auto second = co_await cache.get();
    seen.push_back(second ? **second : -1);
    co_return seen;
  });
  EXPECT_EQ(results, (std::vector<int>{-1, 5}));
  // It is the second load's 5 that is cached here.
  EXPECT_TRUE(cache.cached());
}

// What a log configuration that follows the target "qx_common::provider" writes: each miss, hit and
// purge, in order.
TEST(CachedProvider, ItsEventsAreLoggedUnderTheProviderTarget) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%n %l %v");
  // The logger outlives the test, so the destructor takes the sink out and restores the level,
  // also when the test throws. It runs before the stream the sink writes to is destroyed.
  struct Followed {
    spdlog::logger& target;
    std::shared_ptr<spdlog::sinks::sink> sink;
    // Read from the target when the struct is initialized, before the test lowers it; this needs
    // the target declared first.
    spdlog::level::level_enum level = target.level();
    ~Followed() {
      std::erase(target.sinks(), sink);
      target.set_level(level);
    }
  } followed{qx::common::log_target("qx_common::provider"), sink};
  followed.target.sinks().push_back(sink);
  followed.target.set_level(spdlog::level::trace);

  CachedProvider<int> cache([]() -> asio::awaitable<qx::Result<int>> { co_return 7; });
  run_async([&]() -> asio::awaitable<int> {
    (void)co_await cache.get();
    (void)co_await cache.get();
    cache.purge();
    (void)co_await cache.get();
    co_return 0;
  });
  EXPECT_EQ(out.str(), "qx_common::provider debug Cache miss, fetching data from underlying provider\n"
                       "qx_common::provider debug Using cache\n"
                       "qx_common::provider debug Purging provider and invalidating cache\n"
                       "qx_common::provider debug Cache miss, fetching data from underlying provider\n");
}

} // namespace cached_provider_test

namespace cached_provider_test {

TEST(CachedProvider, TheRefreshStepPurgesNowAndAfterTheCommit) {
  auto cache = std::make_shared<CachedProvider<int>>([]() -> asio::awaitable<qx::Result<int>> { co_return 1; });
  qx::tower::PostCommitActions after_commit;
  auto cached = run_async([&]() -> asio::awaitable<std::vector<bool>> {
    std::vector<bool> seen;
    (void)co_await cache->get();
    seen.push_back(cache->cached());
    qx::authz::refresh_after_commit(cache, after_commit);
    // Already empty before any commit: the step itself purges.
    seen.push_back(cache->cached());
    (void)co_await cache->get(); // a request between the step and the commit
    seen.push_back(cache->cached());
    // Drops the value the request in between cached, which could have been read before the commit
    // and would otherwise stay.
    co_await std::move(after_commit).run();
    seen.push_back(cache->cached());
    co_return seen;
  });
  EXPECT_EQ(cached, (std::vector<bool>{true, false, true, false}));
}

} // namespace cached_provider_test
