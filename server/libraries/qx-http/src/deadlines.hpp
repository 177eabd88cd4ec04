#pragma once
// Request and socket time-outs without a timer per request. Every request of a server has the same time-out,
// so on one event-loop thread deadlines fall due nearly in the order the requests began: a queue in
// deadline order and one timer, armed for the earliest, serve them all. A request that is still
// running when its deadline passes has its work cancelled.

#include <chrono>
#include <cstdint>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qx::http::detail {

namespace asio = boost::asio;

class DeadlineQueue {
public:
  using Clock = std::chrono::steady_clock;

  // One running request, or one read or write of a connection. It stays where it was created until
  // it leaves the queue. When it passes, its request's work is cancelled, or else its socket's
  // operations.
  struct Entry {
    Clock::time_point deadline;
    asio::cancellation_signal* signal = nullptr;
    bool expired = false;
    Entry* prev = nullptr;
    Entry* next = nullptr;
    asio::ip::tcp::socket* socket = nullptr;
  };

  explicit DeadlineQueue(asio::io_context::executor_type executor) : executor_(executor), timer_(executor) {}
  DeadlineQueue(const DeadlineQueue&) = delete;
  DeadlineQueue& operator=(const DeadlineQueue&) = delete;

  // The queue of the calling thread when it runs a single-threaded event loop that installed one.
  static DeadlineQueue* current();
  // Installs the queue for the calling thread while the guard lives.
  class Installed {
  public:
    explicit Installed(DeadlineQueue& queue);
    ~Installed();
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;
  };

  const asio::io_context::executor_type& executor() const { return executor_; }

  // Adds a request in deadline order.
  void push(Entry& entry);
  // Takes a request out, whether or not it expired.
  void remove(Entry& entry);

private:
  void arm();
  void expire();

  asio::io_context::executor_type executor_;
  asio::steady_timer timer_;
  bool armed_ = false;
  Clock::time_point armed_for_{};
  std::uint64_t generation_ = 0;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
};

} // namespace qx::http::detail
