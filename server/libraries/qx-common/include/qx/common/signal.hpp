#pragma once
// The operator's stop requests: SIGINT and SIGTERM.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qx::common {

// Listens for the first stop request. The listeners are registered when it is built, so a request that
// arrives before anything awaits it is still caught; until then the requests are caught and do not end
// the process.
class StopSignalListener {
public:
  // Panics when a listener cannot be registered.
  explicit StopSignalListener(const boost::asio::any_io_executor& executor);
  StopSignalListener(StopSignalListener&&) noexcept;
  StopSignalListener& operator=(StopSignalListener&&) noexcept;
  ~StopSignalListener();

private:
  friend boost::asio::awaitable<void> wait_for_stop_signal(StopSignalListener listener);

  struct Listeners;
  std::unique_ptr<Listeners> listeners_;
};

// Completes at the first stop request, logs it and releases the listeners: a second request gets the
// default action and ends the process.
boost::asio::awaitable<void> wait_for_stop_signal(StopSignalListener listener);

} // namespace qx::common
