#pragma once
// The threads that hash passwords. A hash writes and reads its whole block (19 MiB at the default
// cost) pass after pass; on the core that ran the thread's previous hash much of the block is still
// cached, and on another core the same hash costs about a third more CPU. So the thread that became
// idle last takes the next hash, and the kernel keeps a thread that sleeps briefly on its core: one
// login at a time runs on one thread, more at once spread over the others. Work beyond the threads
// waits in arrival order. `get_executor()` gives the executor `common::run_blocking` posts to.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/execution/blocking.hpp>

namespace qx::security {

class HashingPool {
  using Task = std::move_only_function<void()>;

public:
  class executor_type {
  public:
    explicit executor_type(HashingPool& pool) noexcept : pool_(&pool) {}
    template <class F> void execute(F&& f) const { pool_->post(Task(std::forward<F>(f))); }
    // Work handed over never runs inside the call.
    executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }
    static constexpr auto query(boost::asio::execution::blocking_t) noexcept {
      return boost::asio::execution::blocking.never;
    }
    friend bool operator==(const executor_type&, const executor_type&) noexcept = default;

  private:
    HashingPool* pool_;
  };

  // `threads` threads, each at the given niceness (0 leaves it as the process's).
  HashingPool(unsigned threads, int niceness);
  ~HashingPool();
  HashingPool(const HashingPool&) = delete;
  HashingPool& operator=(const HashingPool&) = delete;

  executor_type get_executor() noexcept { return executor_type(*this); }
  // Runs the work waiting, then ends the threads. Work handed over afterwards never runs.
  void join();

private:
  // A thread waiting for work, on its own stack; a task handed to it wakes it alone.
  struct Idle {
    std::condition_variable wake;
    Task task;
  };

  void post(Task task);
  void serve(int niceness);

  std::mutex mutex_;
  std::deque<Task> waiting_;
  std::vector<Idle*> idle_; // the last to become idle at the back
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

} // namespace qx::security
