#include "qx/common/shutdown.hpp"

#include <algorithm>
#include <exception>
#include <list>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace qx::common {

namespace detail {

// One waiting receiver: its completion handler and the handler's executor, which is kept from running
// out of work while the receiver waits.
class PendingWait {
public:
  virtual ~PendingWait() = default;
  // Posts the completion to the handler's executor; never runs it inline.
  virtual void complete(error_code ec, std::uint64_t version) = 0;
};

template <class Handler> class PendingWaitFor final : public PendingWait {
public:
  explicit PendingWaitFor(Handler handler)
      : executor_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  void complete(error_code ec, std::uint64_t version) override {
    asio::post(executor_, [handler = std::move(handler_), ec, version]() mutable { std::move(handler)(ec, version); });
  }

private:
  asio::any_io_executor executor_;
  Handler handler_;
};

struct ShutdownState : std::enable_shared_from_this<ShutdownState> {
  struct Waiter {
    std::uint64_t id;
    std::unique_ptr<PendingWait> wait;
  };

  std::mutex mutex;
  std::uint64_t version = 0;
  std::uint64_t next_waiter = 0;
  std::list<Waiter> waiters;

  void send() {
    std::list<Waiter> woken;
    std::uint64_t now = 0;
    {
      std::lock_guard lock(mutex);
      now = ++version;
      woken.swap(waiters);
    }
    for (Waiter& w : woken)
      w.wait->complete({}, now);
  }

  void cancel(std::uint64_t id) {
    std::unique_ptr<PendingWait> wait;
    {
      std::lock_guard lock(mutex);
      auto it = std::find_if(waiters.begin(), waiters.end(), [id](const Waiter& w) { return w.id == id; });
      if (it == waiters.end())
        return; // already woken by send()
      wait = std::move(it->wait);
      waiters.erase(it);
    }
    wait->complete(asio::error::operation_aborted, 0);
  }

  template <class Handler> void wait(std::uint64_t seen, Handler handler) {
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    auto pending = std::make_unique<PendingWaitFor<Handler>>(std::move(handler));
    std::lock_guard lock(mutex);
    if (version != seen) {
      pending->complete({}, version);
      return;
    }
    std::uint64_t id = next_waiter++;
    if (slot.is_connected()) {
      // The slot may fire after send() already took this waiter; cancel() then finds nothing.
      slot.assign([self = shared_from_this(), id](asio::cancellation_type) { self->cancel(id); });
    }
    waiters.push_back(Waiter{id, std::move(pending)});
  }
};

} // namespace detail

void ShutdownSender::send() const { state_->send(); }

bool ShutdownReceiver::has_changed() const {
  std::lock_guard lock(state_->mutex);
  return state_->version != seen_;
}

asio::awaitable<void> ShutdownReceiver::changed() {
  // Kept out of the co_await expression: g++ 12 is unreliable with non-trivial temporaries there.
  auto initiation = [state = state_, seen = seen_](auto handler) { state->wait(seen, std::move(handler)); };
  std::uint64_t observed =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, std::uint64_t)>(
          std::move(initiation), asio::use_awaitable);
  // A wait that lost a race (`changed() || other`) may still complete with the signal when both were
  // ready at once; its result is dropped, so it must not mark the signal observed, or the next wait
  // would never see it.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() == asio::cancellation_type::none)
    seen_ = observed;
}

asio::awaitable<bool> stopped_within(const ShutdownReceiver& shutdown, std::chrono::milliseconds period) {
  if (shutdown.has_changed())
    co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  ShutdownReceiver waiting = shutdown;
  try {
    auto raced = co_await (waiting.changed() || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 0)
      co_return true;
  } catch (const std::exception&) {
    co_return true; // the shutdown source is gone
  }
  co_return shutdown.has_changed();
}

ShutdownChannel ShutdownChannel::create() {
  auto state = std::make_shared<detail::ShutdownState>();
  return ShutdownChannel{ShutdownSender(state), ShutdownReceiver(state, 0)};
}

} // namespace qx::common
