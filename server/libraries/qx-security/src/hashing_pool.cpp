/*
 * Hands each task to the thread idle last or, when none is idle, to a queue. One mutex guards the
 * queue, the idle list and the ending flag. A thread looks in the queue before it lists itself as
 * idle, and leaves only when the flag is set and the queue is empty.
 */
#include "qx/security/hashing_pool.hpp"

#include <algorithm>

#include <sys/resource.h>
#include <unistd.h>

namespace qx::security {

HashingPool::HashingPool(unsigned threads, int niceness) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this, niceness] { serve(niceness); });
}

HashingPool::~HashingPool() { join(); }

void HashingPool::join() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
    for (Idle* idle : idle_)
      idle->wake.notify_one();
  }
  for (std::thread& thread : threads_)
    if (thread.joinable())
      thread.join();
}

void HashingPool::post(Task task) {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) {
    waiting_.push_back(std::move(task));
    return;
  }
  Idle* next = idle_.back();
  idle_.pop_back();
  next->task = std::move(task);
  // Under the lock: the thread, once woken, may run the task and leave before an unlocked notify.
  next->wake.notify_one();
}

void HashingPool::serve(int niceness) {
  if (niceness != 0)
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), niceness);
  Idle self;
  std::unique_lock lock(mutex_);
  for (;;) {
    Task task;
    if (!waiting_.empty()) {
      task = std::move(waiting_.front());
      waiting_.pop_front();
    } else if (ending_) {
      return;
    } else {
      idle_.push_back(&self);
      self.wake.wait(lock, [&] { return self.task || ending_; });
      // Woken by `join()` without a task, the thread is still listed, so it must remove its entry
      // before `self` goes out of scope.
      if (!self.task) {
        std::erase(idle_, &self);
        continue;
      }
      task = std::exchange(self.task, nullptr);
    }
    // Tasks run unlocked, so that other threads can work and a task may itself post.
    lock.unlock();
    task();
    lock.lock();
  }
}

} // namespace qx::security
