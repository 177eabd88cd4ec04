#include "qx/common/shutdown.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
using boost::system::error_code;

namespace qx::common {

namespace detail {

using ChangedHandler = asio::any_completion_handler<void(error_code, std::uint64_t)>;

struct ShutdownState : std::enable_shared_from_this<ShutdownState> {
  struct Waiter {
    std::uint64_t id;
    ChangedHandler handler;
    // The handler's executor, kept from running out of work while the waiter waits.
    asio::any_io_executor executor;
  };

  std::mutex mutex;
  std::uint64_t version = 0;
  std::uint64_t next_waiter = 0;
  std::vector<Waiter> waiters;

  // Completions are always posted to the waiter's executor, never run inside send() or inside the
  // initiating call.
  template <class Handler>
  static void complete(const asio::any_io_executor& executor, Handler handler, error_code ec, std::uint64_t version) {
    asio::post(executor, [handler = std::move(handler), ec, version]() mutable { std::move(handler)(ec, version); });
  }

  void send() {
    std::vector<Waiter> woken;
    std::uint64_t now = 0;
    {
      std::lock_guard lock(mutex);
      now = ++version;
      woken.swap(waiters);
    }
    for (Waiter& w : woken)
      complete(w.executor, std::move(w.handler), {}, now);
  }

  void cancel(std::uint64_t id) {
    ChangedHandler handler;
    asio::any_io_executor executor;
    {
      std::lock_guard lock(mutex);
      auto it = std::find_if(waiters.begin(), waiters.end(), [id](const Waiter& w) { return w.id == id; });
      if (it == waiters.end())
        return; // already woken by send()
      handler = std::move(it->handler);
      executor = std::move(it->executor);
      waiters.erase(it);
    }
    complete(executor, std::move(handler), asio::error::operation_aborted, 0);
  }

  template <class Handler>
  void wait(std::uint64_t seen, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor executor =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    std::unique_lock lock(mutex);
    if (version != seen) {
      std::uint64_t now = version;
      lock.unlock();
      complete(executor, std::move(handler), {}, now);
      return;
    }
    std::uint64_t id = next_waiter++;
    if (slot.is_connected()) {
      // The slot may fire after send() already took this waiter; cancel() then finds nothing.
      slot.assign([self = shared_from_this(), id](asio::cancellation_type) { self->cancel(id); });
    }
    waiters.push_back(Waiter{id, ChangedHandler(std::move(handler)), std::move(executor)});
  }
};

} // namespace detail

void ShutdownSender::send() const { state_->send(); }

bool ShutdownReceiver::has_changed() const {
  std::lock_guard lock(state_->mutex);
  return state_->version != seen_;
}

asio::awaitable<void> ShutdownReceiver::changed() {
  // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
  auto initiation = [state = state_, seen = seen_](auto handler) { state->wait(seen, std::move(handler)); };
  std::uint64_t observed =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, std::uint64_t)>(
          std::move(initiation), asio::use_awaitable);
  seen_ = observed;
}

ShutdownChannel ShutdownChannel::create() {
  auto state = std::make_shared<detail::ShutdownState>();
  return ShutdownChannel{ShutdownSender(state), ShutdownReceiver(state, 0)};
}

} // namespace qx::common
