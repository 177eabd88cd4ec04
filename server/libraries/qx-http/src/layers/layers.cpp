#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <exception>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async.hpp"
#include "deadlines.hpp"
#include "qx/common/log_span.hpp"
#include "qx/http/layers.hpp"

namespace qx::http {

namespace asio = boost::asio;

namespace {

// The handler's answer, or nothing when the queue's deadline passed first (its work is then
// cancelled and has unwound). A cancellation from outside (the client left) reaches the work too.
asio::awaitable<std::optional<Response>> within_deadline(detail::DeadlineQueue& queue, const Handler& inner,
                                                         Request& request, std::chrono::seconds duration) {
  asio::cancellation_signal signal;
  detail::DeadlineQueue::Entry entry{detail::DeadlineQueue::Clock::now() + duration, &signal};
  asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
  // Work that nobody can cancel from outside has an unconnected slot.
  asio::cancellation_slot forward = outer.slot();
  if (forward.is_connected())
    forward.assign([&signal](asio::cancellation_type type) { signal.emit(type); });
  queue.push(entry);
  std::exception_ptr failure;
  std::optional<Response> answer;
  try {
    // The work keeps the request's log span, if it runs in one.
    answer.emplace(co_await asio::co_spawn(common::keep_log_span(queue.executor()), inner(request),
                                           asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable)));
  } catch (...) {
    failure = std::current_exception();
  }
  queue.remove(entry);
  if (forward.is_connected())
    forward.clear();
  if (entry.expired)
    co_return std::nullopt;
  if (failure)
    std::rethrow_exception(failure);
  co_return answer;
}

} // namespace

Layer timeout_layer(std::chrono::seconds configured) {
  // A time-out beyond what the clock can count (about 146 years, half its range so that now plus
  // it still fits) is the longest one it can: a huge setting must not overflow into an instant one.
  constexpr auto longest =
      std::chrono::duration_cast<std::chrono::seconds>(detail::DeadlineQueue::Clock::duration::max()) / 2;
  const std::chrono::seconds duration = std::min(configured, longest);
  return [duration](Handler inner) -> Handler {
    return [duration, inner = std::move(inner)](Request& request) -> asio::awaitable<Response> {
      // On a server's event-loop thread the thread's deadline queue times the request; elsewhere
      // (a strand of a shared pool) a timer of its own does.
      detail::DeadlineQueue* queue = detail::DeadlineQueue::current();
      const auto executor = co_await asio::this_coro::executor;
      const auto* loop = common::event_loop_of(executor);
      const bool on_loop = queue != nullptr && loop != nullptr && *loop == queue->executor();
      common::TaskScope* scope = common::task_scope_of(executor);
      std::optional<Response> answer;
      if (on_loop && scope != nullptr && scope->cancel != nullptr) {
        // A task whose scope carries its cancellation signal: the deadline cancels the task itself,
        // and the work needs no coroutine of its own.
        detail::DeadlineQueue::Entry entry{detail::DeadlineQueue::Clock::now() + duration, scope->cancel};
        queue->push(entry);
        std::exception_ptr failure;
        try {
          answer.emplace(co_await inner(request));
        } catch (...) {
          failure = std::current_exception();
        }
        queue->remove(entry);
        if (entry.expired) {
          // The cancellation was this layer's: what answers the time-out may wait again.
          co_await asio::this_coro::reset_cancellation_state();
          co_return Response::empty(408);
        }
        if (failure)
          std::rethrow_exception(failure);
      } else if (on_loop) {
        answer = co_await within_deadline(*queue, inner, request, duration);
      } else {
        answer = co_await detail::with_timeout(inner(request), duration);
      }
      if (!answer)
        co_return Response::empty(408);
      co_return std::move(*answer);
    };
  };
}

namespace {
constexpr std::string_view vary_value = "origin, access-control-request-method, access-control-request-headers";
}

Layer cors_layer() {
  return [](Handler inner) -> Handler {
    return [inner = std::move(inner)](Request& request) -> asio::awaitable<Response> {
      if (request.method == Method::Options) {
        Response preflight = Response::empty(200);
        preflight.headers.add("vary", std::string(vary_value));
        preflight.headers.add("access-control-allow-methods", "GET,POST,PUT,DELETE");
        preflight.headers.add("access-control-allow-headers", "authorization,accept,content-type");
        co_return preflight;
      }
      Response response = co_await inner(request);
      response.headers.add("vary", std::string(vary_value));
      co_return response;
    };
  };
}

Handler with_router_layers(Handler router, std::chrono::seconds request_timeout) {
  Handler h = timeout_layer(request_timeout)(std::move(router));
  h = cors_layer()(std::move(h));
  return trace_layer()(std::move(h));
}

} // namespace qx::http
