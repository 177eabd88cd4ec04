#pragma once
// Spans of the log: a named context with fields, such as `request{id=… method=GET}`, that every event
// written while it is entered shows before its target, outermost span first. Work runs inside a span
// by being resumed through an executor that enters the span around each step, so coroutines keep
// their span across threads and across every await.

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qx/common/log_caller.hpp"
#include "qx/common/logging.hpp"

namespace spdlog {
class logger;
}

namespace qx::common {

class LogSpan : public std::enable_shared_from_this<LogSpan> {
public:
  // A span of its own, whatever span is entered now: `name{fields}`, or `name` without fields.
  static std::shared_ptr<const LogSpan> root(std::string_view name, std::string_view fields);
  // The same, its text (`name{fields}`) written by the caller: made once, not copied. A request's
  // span carries the request's caller, which the spans inside it share; an empty text makes a span
  // that events do not show.
  static std::shared_ptr<const LogSpan> root_text(std::string text, std::shared_ptr<LogCaller> caller = nullptr);
  // A span inside the one entered on this thread (a root when none is).
  static std::shared_ptr<const LogSpan> child(std::string_view name, std::string_view fields);

  // The spans from the outermost to this one, joined by ":"; spans without text are left out.
  const std::string& path() const { return path_; }
  // The caller of the request the span belongs to; null outside a request.
  LogCaller* caller() const { return caller_.get(); }

  explicit LogSpan(std::string path, std::shared_ptr<LogCaller> caller = nullptr)
      : path_(std::move(path)), caller_(std::move(caller)) {}

private:
  std::string path_;
  std::shared_ptr<LogCaller> caller_;
};
using LogSpanPtr = std::shared_ptr<const LogSpan>;

// The span entered on this thread, or null.
const LogSpan* current_log_span();

namespace detail {
// Makes the span the one entered on this thread, without restoring anything later.
void reset_log_span(const LogSpan* span);
} // namespace detail

// Enters a span on this thread while it lives (null leaves every span).
class EnteredLogSpan {
public:
  explicit EnteredLogSpan(const LogSpan* span);
  ~EnteredLogSpan();
  EnteredLogSpan(const EnteredLogSpan&) = delete;
  EnteredLogSpan& operator=(const EnteredLogSpan&) = delete;

private:
  const LogSpan* previous_;
};

// An executor that runs every function given to it inside a span.
template <class Inner> class SpanExecutor {
public:
  SpanExecutor(Inner inner, LogSpanPtr span) : inner_(std::move(inner)), span_(std::move(span)) {}

  template <class Property>
  auto query(const Property& property) const -> decltype(boost::asio::query(std::declval<const Inner&>(), property)) {
    return boost::asio::query(inner_, property);
  }
  template <class Property>
  auto require(const Property& property) const
      -> SpanExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), property))>> {
    return {boost::asio::require(inner_, property), span_};
  }
  template <class Property>
  auto prefer(const Property& property) const
      -> SpanExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), property))>> {
    return {boost::asio::prefer(inner_, property), span_};
  }

  const Inner& inner() const noexcept { return inner_; }
  const LogSpanPtr& span() const noexcept { return span_; }

  template <class F> void execute(F&& f) const { inner_.execute(Entered<std::decay_t<F>>{std::forward<F>(f), span_}); }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.span_ == b.span_;
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

private:
  template <class F> struct Entered {
    F f;
    LogSpanPtr span;
    void operator()() {
      EnteredLogSpan entered(span.get());
      std::move(f)();
    }
  };

  Inner inner_;
  LogSpanPtr span_;
};

// What one task (a request's handling, say) shares with the layers it runs through: the span its
// steps run in, which a layer may replace for a while, and the signal bound to the task's
// cancellation slot, when it has one. A task started on a `ScopedExecutor` needs no coroutine of
// its own to enter a span or to be cancelled: each costs a spawn, an allocation and a trip through
// the event loop.
struct TaskScope {
  LogSpanPtr span;
  boost::asio::cancellation_signal* cancel = nullptr;
};

// An executor that runs every function given to it inside its task's span of the moment.
template <class Inner> class ScopedExecutor {
public:
  ScopedExecutor(Inner inner, std::shared_ptr<TaskScope> scope) : inner_(std::move(inner)), scope_(std::move(scope)) {}

  template <class Property>
  auto query(const Property& property) const -> decltype(boost::asio::query(std::declval<const Inner&>(), property)) {
    return boost::asio::query(inner_, property);
  }
  template <class Property>
  auto require(const Property& property) const
      -> ScopedExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), property))>> {
    return {boost::asio::require(inner_, property), scope_};
  }
  template <class Property>
  auto prefer(const Property& property) const
      -> ScopedExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), property))>> {
    return {boost::asio::prefer(inner_, property), scope_};
  }

  const Inner& inner() const noexcept { return inner_; }
  TaskScope& scope() const noexcept { return *scope_; }

  template <class F> void execute(F&& f) const { inner_.execute(Entered<std::decay_t<F>>{std::forward<F>(f), scope_}); }

  friend bool operator==(const ScopedExecutor& a, const ScopedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.scope_ == b.scope_;
  }
  friend bool operator!=(const ScopedExecutor& a, const ScopedExecutor& b) noexcept { return !(a == b); }

private:
  template <class F> struct Entered {
    F f;
    std::shared_ptr<TaskScope> scope;
    void operator()() {
      EnteredLogSpan entered(scope->span.get());
      std::move(f)();
    }
  };

  Inner inner_;
  std::shared_ptr<TaskScope> scope_;
};

// The scope of the task running on the executor, or null.
inline TaskScope* task_scope_of(const boost::asio::any_io_executor& executor) {
  if (const auto* scoped = executor.target<ScopedExecutor<boost::asio::io_context::executor_type>>())
    return &scoped->scope();
  return nullptr;
}

// The executor itself outside any span; inside one, the executor that keeps it.
template <class Executor> boost::asio::any_io_executor keep_log_span(Executor executor) {
  if (const LogSpan* span = current_log_span())
    return SpanExecutor<Executor>(std::move(executor), span->shared_from_this());
  return executor;
}

namespace detail {
template <class T> boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> work) {
  co_return std::optional<T>(co_await std::move(work));
}
} // namespace detail

// Runs the work inside the span: its events, and those of everything it awaits, carry it.
// Cancellation reaches the work; its exceptions reach the caller.
// A span inside another replaces the outer one's executor (its path holds the outer spans), and an
// event loop's executor stays recognisable as one.
template <class T> boost::asio::awaitable<T> in_log_span(LogSpanPtr span, boost::asio::awaitable<T> work) {
  using Loop = boost::asio::io_context::executor_type;
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> value;
  if (TaskScope* scope = task_scope_of(executor)) {
    // A task's span is replaced while the work runs: the task's steps enter the scope's span, and
    // the work needs no coroutine of its own.
    LogSpanPtr outer = std::exchange(scope->span, std::move(span));
    detail::reset_log_span(scope->span.get());
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(work);
        value.emplace(0);
      } else {
        value.emplace(co_await std::move(work));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // The rest of this step, and the task's later steps, run in the outer span again.
    scope->span = std::move(outer);
    detail::reset_log_span(scope->span.get());
  } else {
    boost::asio::any_io_executor spanned;
    if (const auto* loop = executor.target<Loop>())
      spanned = SpanExecutor<Loop>(*loop, std::move(span));
    else if (const auto* in_loop = executor.target<SpanExecutor<Loop>>())
      spanned = SpanExecutor<Loop>(in_loop->inner(), std::move(span));
    else
      spanned = SpanExecutor<boost::asio::any_io_executor>(executor, std::move(span));
    // The caller may be resumed inline, still inside the work's step: it gets its own span back.
    const LogSpan* outer = current_log_span();
    LogSpanPtr keep_outer = outer != nullptr ? outer->shared_from_this() : nullptr;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await boost::asio::co_spawn(spanned, std::move(work), boost::asio::use_awaitable);
        value.emplace(0);
      } else if constexpr (std::is_default_constructible_v<T>) {
        value.emplace(co_await boost::asio::co_spawn(spanned, std::move(work), boost::asio::use_awaitable));
      } else { // a spawned coroutine's value must have an empty state to start from
        value =
            co_await boost::asio::co_spawn(spanned, detail::optional_of(std::move(work)), boost::asio::use_awaitable);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    detail::reset_log_span(outer);
  }
  if (failure)
    std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>)
    co_return std::move(*value);
}

// The event loop under an executor that may run work inside a span, or null.
inline const boost::asio::io_context::executor_type* event_loop_of(const boost::asio::any_io_executor& executor) {
  using Loop = boost::asio::io_context::executor_type;
  if (const auto* loop = executor.target<Loop>())
    return loop;
  if (const auto* in_loop = executor.target<SpanExecutor<Loop>>())
    return &in_loop->inner();
  if (const auto* scoped = executor.target<ScopedExecutor<Loop>>())
    return &scoped->inner();
  return nullptr;
}
// The loop found lies inside the executor: a temporary executor would leave it dangling.
const boost::asio::io_context::executor_type* event_loop_of(const boost::asio::any_io_executor&& executor) = delete;

// Whether both executors run their work on one event loop (one of them inside a span, say).
inline bool same_event_loop(const boost::asio::any_io_executor& a, const boost::asio::any_io_executor& b) {
  const auto* loop_a = event_loop_of(a);
  const auto* loop_b = event_loop_of(b);
  return loop_a != nullptr && loop_b != nullptr && *loop_a == *loop_b;
}

// --- Step spans ------------------------------------------------------------------------------------

// Whether the target shows debug events, and so the spans of its steps.
bool step_span_enabled(const spdlog::logger& target);
// The error-level event of a failed step: the single field `error`.
void log_step_failure(spdlog::logger& target, std::string_view error);

namespace detail {
template <class T> struct is_expected : std::false_type {};
template <class V, class E> struct is_expected<std::expected<V, E>> : std::true_type {};

// Awaits the work and reports its failure, in whatever span the work ran.
template <class T> boost::asio::awaitable<T> recorded_step(spdlog::logger& target, boost::asio::awaitable<T> work) {
  T outcome = co_await std::move(work);
  if (!outcome)
    log_step_failure(target, fmt::format("{}", outcome.error()));
  co_return outcome;
}
template <class Fields> LogSpanPtr step_log_span(std::string_view name, const Fields& fields) {
  if constexpr (std::is_invocable_v<const Fields&>)
    return LogSpan::child(name, fields());
  else
    return LogSpan::child(name, std::string_view(fields));
}
} // namespace detail

// Runs one named step of a service inside a debug-level span `name{fields}` under the span entered
// now; a step whose work answers an expected value logs its failure in that span (an error event
// with the field `error`). When the target does not show debug events the span is not made at all:
// the work is awaited as it is (a failure is still logged), so a step costs one level check. The
// fields are text, or a callable making the text, called only when the span is made.
// Every argument is consumed before the returned work starts. The work is taken by reference, so
// that no parameter object lives in the caller's `co_await` expression: name it and move it in.
template <class T, class Fields>
boost::asio::awaitable<T> step_span(std::string_view name, const Fields& fields, spdlog::logger& target,
                                    boost::asio::awaitable<T>&& work) {
  constexpr bool records = detail::is_expected<T>::value;
  if (!step_span_enabled(target)) {
    if constexpr (records)
      return detail::recorded_step(target, std::move(work));
    else
      return std::move(work);
  }
  LogSpanPtr span = detail::step_log_span(name, fields);
  if constexpr (records)
    return in_log_span(std::move(span), detail::recorded_step(target, std::move(work)));
  else
    return in_log_span(std::move(span), std::move(work));
}

// The form for a step that awaits nothing: its span is entered while the step runs.
template <class Fields, class Step>
std::invoke_result_t<Step&> step_span_now(std::string_view name, const Fields& fields, spdlog::logger& target,
                                          Step&& step) {
  if (!step_span_enabled(target))
    return step();
  LogSpanPtr span = detail::step_log_span(name, fields);
  EnteredLogSpan entered(span.get());
  return step();
}

} // namespace qx::common
