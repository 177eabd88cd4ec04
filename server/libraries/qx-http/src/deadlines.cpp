#include "deadlines.hpp"

namespace qx::http::detail {

namespace {
thread_local DeadlineQueue* installed = nullptr;
}

DeadlineQueue* DeadlineQueue::current() { return installed; }

DeadlineQueue::Installed::Installed(DeadlineQueue& queue) { installed = &queue; }
DeadlineQueue::Installed::~Installed() { installed = nullptr; }

void DeadlineQueue::push(Entry& entry) {
  // Requests of one server share a time-out, so the new deadline is nearly always the latest; a
  // server with a shorter one (servers share the threads) walks back to its place.
  Entry* after = tail_;
  while (after != nullptr && after->deadline > entry.deadline)
    after = after->prev;
  entry.prev = after;
  entry.next = after != nullptr ? after->next : head_;
  (entry.next != nullptr ? entry.next->prev : tail_) = &entry;
  (after != nullptr ? after->next : head_) = &entry;
  arm();
}

void DeadlineQueue::remove(Entry& entry) {
  if (entry.expired)
    return; // already out
  (entry.prev != nullptr ? entry.prev->next : head_) = entry.next;
  (entry.next != nullptr ? entry.next->prev : tail_) = entry.prev;
  entry.prev = entry.next = nullptr;
  // The timer stays armed for the removed deadline at the most: when it fires it finds nothing due
  // and waits for the new oldest.
}

void DeadlineQueue::arm() {
  if (head_ == nullptr || (armed_ && armed_for_ <= head_->deadline))
    return;
  armed_ = true;
  armed_for_ = head_->deadline;
  // A new wait replaces an armed one (whose handler then sees a newer generation and does nothing).
  const std::uint64_t generation = ++generation_;
  timer_.expires_at(armed_for_);
  timer_.async_wait([this, generation](const boost::system::error_code& error) {
    if (generation != generation_)
      return;
    armed_ = false;
    if (!error)
      expire();
  });
}

void DeadlineQueue::expire() {
  const Clock::time_point now = Clock::now();
  while (head_ != nullptr && head_->deadline <= now) {
    Entry* due = head_;
    head_ = due->next;
    (head_ != nullptr ? head_->prev : tail_) = nullptr;
    due->prev = due->next = nullptr;
    due->expired = true;
    if (due->signal != nullptr) {
      due->signal->emit(asio::cancellation_type::terminal);
    } else if (due->socket != nullptr) {
      boost::system::error_code ignored;
      due->socket->cancel(ignored);
    }
  }
  arm();
}

} // namespace qx::http::detail
