#pragma once
// Tasks waiting in turn for what one holder at a time hands on: a pooled connection, or the writer of
// the write groups. The owner's lock guards the queue: every member but `wait` and `wake` is called
// under it. A holder picks a waiter, takes it out of the queue and hands it what it passes on under
// the lock, then wakes it once unlocked. A waiter also wakes at its deadline or when its caller is
// cancelled; however it wakes, it leaves under the lock and takes what it was handed, if anything. So
// every waiter is served at most once, in order of arrival (but for a short look-ahead), no hand-off
// reaches a waiter that is gone, and none is lost to one that has not started waiting yet.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qx::database {

template <class Handed> class TurnQueue {
public:
  struct Waiter; // defined where the queue is used
  using Place = typename std::list<std::shared_ptr<Waiter>>::iterator;

  // A new waiter at the end of the queue, woken at `deadline` at the latest.
  std::shared_ptr<Waiter> join(const boost::asio::any_io_executor& executor,
                               std::chrono::steady_clock::time_point deadline);
  // A waiter made beforehand (without the lock: making one takes a while) joins the end of the queue.
  static std::shared_ptr<Waiter> make(const boost::asio::any_io_executor& executor,
                                      std::chrono::steady_clock::time_point deadline);
  std::shared_ptr<Waiter> join(std::shared_ptr<Waiter> waiter);
  bool empty() const { return waiters_.empty(); }

  // The first waiter, unless one of the next `look_ahead` waits on an event loop `here` accepts and
  // nobody before it was passed over `max_passed_over` times already; those before the chosen one
  // count one more passing over. The queue is not empty.
  template <class Here> Place next(Here here, std::size_t look_ahead, std::uint32_t max_passed_over);
  Place first() { return waiters_.begin(); }
  // Takes the waiter out of the queue and hands it `handed`; it is woken once the lock is released.
  // Choose the place first, before what is handed is moved in (`next` may look at it).
  std::shared_ptr<Waiter> serve(Place place, Handed handed);
  // Takes the waiter out of the queue if it is still in; what it was handed, if it was served.
  std::optional<Handed> leave(Waiter& waiter);

  // Without the lock: returns once the waiter is served, its deadline passes or its caller is
  // cancelled (the waiter's state says which).
  static boost::asio::awaitable<void> wait(const std::shared_ptr<Waiter>& waiter);
  static void wake(const std::shared_ptr<Waiter>& waiter);

private:
  std::list<std::shared_ptr<Waiter>> waiters_;
};

} // namespace qx::database
