#pragma once
// The members of the turn queue, for the two places that wait in one.

#include "qx/database/turn_queue.hpp"

#include "awaitables.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace qx::database {

template <class Handed> struct TurnQueue<Handed>::Waiter {
  // Thread-safe, with room for one wake-up, so that a hand-off never blocks.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  boost::asio::steady_timer deadline;
  Place place; // in the queue, while queued
  bool queued = false;
  bool served = false;
  std::uint32_t passed_over = 0; // times a later waiter was served first
  Handed handed{};
  Waiter(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::time_point until)
      : wake(executor, 1), deadline(executor, until) {}
};

template <class Handed>
std::shared_ptr<typename TurnQueue<Handed>::Waiter>
TurnQueue<Handed>::join(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::time_point deadline) {
  return join(make(executor, deadline));
}

template <class Handed>
std::shared_ptr<typename TurnQueue<Handed>::Waiter>
TurnQueue<Handed>::make(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::time_point deadline) {
  return std::make_shared<Waiter>(executor, deadline);
}

template <class Handed>
std::shared_ptr<typename TurnQueue<Handed>::Waiter> TurnQueue<Handed>::join(std::shared_ptr<Waiter> waiter) {
  waiters_.push_back(waiter);
  waiter->place = std::prev(waiters_.end());
  waiter->queued = true;
  return waiter;
}

template <class Handed>
template <class Here>
typename TurnQueue<Handed>::Place TurnQueue<Handed>::next(Here here, std::size_t look_ahead,
                                                          std::uint32_t max_passed_over) {
  auto chosen = waiters_.begin();
  std::size_t seen = 0;
  for (auto it = waiters_.begin(); it != waiters_.end() && seen < look_ahead; ++it, ++seen) {
    if (here((*it)->deadline.get_executor())) {
      chosen = it;
      break;
    }
    if ((*it)->passed_over >= max_passed_over)
      break; // its turn cannot wait again
  }
  for (auto it = waiters_.begin(); it != chosen; ++it)
    ++(*it)->passed_over;
  return chosen;
}

template <class Handed>
std::shared_ptr<typename TurnQueue<Handed>::Waiter> TurnQueue<Handed>::serve(Place place, Handed handed) {
  auto waiter = std::move(*place);
  waiters_.erase(place);
  waiter->queued = false;
  waiter->served = true;
  waiter->handed = std::move(handed);
  return waiter;
}

template <class Handed> std::optional<Handed> TurnQueue<Handed>::leave(Waiter& waiter) {
  if (waiter.queued) {
    waiters_.erase(waiter.place);
    waiter.queued = false;
  }
  if (!waiter.served)
    return std::nullopt;
  waiter.served = false;
  return std::optional<Handed>(std::move(waiter.handed));
}

template <class Handed> boost::asio::awaitable<void> TurnQueue<Handed>::wait(const std::shared_ptr<Waiter>& waiter) {
  // The deadline wakes the waiter through the same channel as a hand-off does; it is stopped however
  // the wait ends, a cancellation included, so that nothing waits for it.
  struct StopDeadline {
    boost::asio::steady_timer& timer;
    ~StopDeadline() { timer.cancel(); }
  };
  waiter->deadline.async_wait([w = waiter](boost::system::error_code ec) {
    if (!ec)
      w->wake.try_send(boost::system::error_code{});
  });
  StopDeadline stop{waiter->deadline};
  (void)co_await waiter->wake.async_receive(use_tuple);
}

template <class Handed> void TurnQueue<Handed>::wake(const std::shared_ptr<Waiter>& waiter) {
  waiter->wake.try_send(boost::system::error_code{});
}

} // namespace qx::database
