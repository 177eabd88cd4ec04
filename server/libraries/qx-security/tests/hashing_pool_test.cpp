// The hashing threads: the thread idle last takes the next work, work beyond the threads waits in
// arrival order, joining runs what waits, and the threads run at the niceness given.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "qx/security/hashing_pool.hpp"

namespace hashing_pool_test {

using qx::security::HashingPool;

// A caller that hands over one piece of work at a time, pausing in between as a login does between
// its hashes, sees its work run on one thread: the one that became idle last. Threads woken in turn
// would spread it evenly. The pause lets the thread that ran the last piece become idle again; under
// a loaded machine it may be late now and then, so most pieces, not all, are asked of one thread.
TEST(HashingPool, WorkOneAtATimeRunsOnTheThreadIdleLast) {
  HashingPool pool(4, 0);
  std::map<std::thread::id, int> ran_on;
  constexpr int pieces = 20;
  for (int i = 0; i < pieces; ++i) {
    std::promise<std::thread::id> ran;
    boost::asio::post(pool.get_executor(), [&ran] { ran.set_value(std::this_thread::get_id()); });
    ++ran_on[ran.get_future().get()];
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int most = 0;
  for (const auto& [thread, count] : ran_on)
    most = std::max(most, count);
  EXPECT_GE(most, pieces - 4) << ran_on.size() << " threads took the work of one caller";
}

TEST(HashingPool, WorkAtOnceSpreadsOverTheThreadsAndTheRestWaitsForThem) {
  HashingPool pool(3, 0);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::mutex mutex;
  std::set<std::thread::id> blockers;
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i)
    boost::asio::post(pool.get_executor(), [&, opened] {
      {
        std::lock_guard lock(mutex);
        blockers.insert(std::this_thread::get_id());
      }
      ++started;
      opened.wait();
    });
  while (started.load() < 3)
    std::this_thread::yield();
  // Every thread is held: what comes now waits, and one thread freed takes it in order.
  std::vector<int> order;
  for (int i = 1; i <= 6; ++i)
    boost::asio::post(pool.get_executor(), [&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
  EXPECT_TRUE(order.empty());
  gate.set_value();
  pool.join();
  EXPECT_EQ(blockers.size(), 3U);
  // Three threads take the waiting work in order but may note it out of order (one thread's order
  // is the next test's).
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6})) << "joining ends the threads only once the waiting work ran";
}

TEST(HashingPool, OneThreadRunsWaitingWorkInArrivalOrder) {
  HashingPool pool(1, 0);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  boost::asio::post(pool.get_executor(), [opened] { opened.wait(); });
  std::vector<int> order;
  for (int i = 1; i <= 5; ++i)
    boost::asio::post(pool.get_executor(), [&order, i] { order.push_back(i); });
  gate.set_value();
  pool.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(HashingPool, ThreadsRunAtTheNicenessGiven) {
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (own > 5)
    GTEST_SKIP() << "this process runs at niceness " << own << ": lowering it to 5 takes a privilege";
  HashingPool pool(2, 5);
  std::promise<int> seen;
  boost::asio::post(pool.get_executor(),
                    [&seen] { seen.set_value(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))); });
  EXPECT_EQ(seen.get_future().get(), 5);
}

} // namespace hashing_pool_test
