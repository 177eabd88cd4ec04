#pragma once
// The shutdown channel: a value-less change notification shared by the long-lived servers.
//
// Sending advances a shared version and wakes every waiting receiver. A receiver sees a change when the
// shared version differs from the one it last observed; a copy of a receiver starts from the original's
// observed version, so a server handed a copy after the channel was signalled still sees the change at once.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace qx::common {

namespace detail {
struct ShutdownState;
}

class ShutdownSender {
public:
  // Advances the version and wakes every waiting receiver. Never blocks; without receivers it has no
  // effect. Safe from any thread.
  void send() const;

private:
  friend struct ShutdownChannel;
  explicit ShutdownSender(std::shared_ptr<detail::ShutdownState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ShutdownState> state_;
};

class ShutdownReceiver {
public:
  // Whether the channel was signalled since this receiver last observed it.
  bool has_changed() const;

  // Completes once the channel was signalled since this receiver last observed it (at once when it
  // already was), and marks the current version observed. Supports cancellation: a cancelled wait ends
  // with boost::system::system_error (operation_aborted) and observes nothing, and so does a wait
  // cancelled after the signal had already completed it (the loser of a race with the signal ready).
  // A race nested inside another can still end on the signal while the outer race takes another
  // branch: the signal is then observed and not acted on. A loop that must not miss it waits on a copy
  // of its receiver and asks its own with has_changed().
  boost::asio::awaitable<void> changed();

private:
  friend struct ShutdownChannel;
  ShutdownReceiver(std::shared_ptr<detail::ShutdownState> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}
  std::shared_ptr<detail::ShutdownState> state_;
  std::uint64_t seen_;
};

// Waits `period`, or until the channel is signalled; true when it was, before or during the wait. The
// signal is waited for on a copy of `shutdown` and asked of `shutdown` itself, which no wait touches (a
// wait that lost its race may have taken the signal as seen); a loop that sleeps between its rounds ends
// when this says so.
boost::asio::awaitable<bool> stopped_within(const ShutdownReceiver& shutdown, std::chrono::milliseconds period);

// A fresh channel: its first sender and first receiver, the receiver at the initial version.
struct ShutdownChannel {
  ShutdownSender sender;
  ShutdownReceiver receiver;

  static ShutdownChannel create();
};

} // namespace qx::common
