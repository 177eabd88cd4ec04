#include "qx/common/server_runner.hpp"

#include <atomic>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "qx/common/executors.hpp"
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "qx/common/error_codes.hpp"
#include "qx/common/log_span.hpp"
#include "qx/common/logging.hpp"
#include "qx/common/signal.hpp"

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace qx::common {

namespace {
spdlog::logger& runner_log() {
  static spdlog::logger& logger = log_target("qx_common::server_runner");
  return logger;
}
} // namespace

namespace {

// How one server task ended.
struct TaskExit {
  std::string_view name;
  // Absent when the task ended without an outcome: aborted, or an exception escaped the server.
  std::optional<ServerOutcome> outcome;
  std::string failure;
  // Not a task's exit: the deadline set on the task set has passed.
  bool deadline = false;
};

struct Joined {
  enum Kind { exited, empty, timed_out } kind;
  TaskExit exit;
};

// Task identifiers for the failure texts, unique in the process.
std::atomic<std::uint64_t> next_task_id{1};

// Spawned server tasks whose exits come back in order of completion. Aborting a task cancels whatever it
// is waiting on, so it ends at its next suspension; dropping the set aborts the tasks still in it.
class TaskSet {
public:
  TaskSet(asio::any_io_executor executor, std::size_t capacity)
      : executor_(std::move(executor)), exits_(std::make_shared<ExitChannel>(executor_, capacity + 1)),
        deadline_(executor_) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  void spawn(std::string_view name, asio::awaitable<ServerOutcome> task) {
    // Each task runs on a strand of its own so that an abort, posted there, never races the task.
    auto control = std::make_shared<Control>(fresh_strand(executor_));
    std::uint64_t id = next_task_id.fetch_add(1, std::memory_order_relaxed);
    auto on_exit = [control, id, name, exits = exits_](std::exception_ptr error, ServerOutcome outcome) mutable {
      control->finished = true;
      TaskExit exit{name, std::nullopt, {}};
      if (error)
        exit.failure = task_failure_text(id, error, control->aborted);
      else
        exit.outcome = std::move(outcome);
      // The channel holds one exit per task, so this never fails.
      exits->try_send(error_code{}, std::move(exit));
    };
    asio::co_spawn(
        control->strand, std::move(task),
        asio::bind_cancellation_slot(control->signal.slot(), asio::bind_executor(control->strand, std::move(on_exit))));
    tasks_.push_back(std::move(control));
    ++pending_;
  }

  void abort_all() {
    for (const auto& control : tasks_) {
      asio::post(control->strand, [control] {
        if (control->finished)
          return;
        control->aborted = true;
        control->signal.emit(asio::cancellation_type::terminal);
      });
    }
  }

  // From now on, join_next() reports `timed_out` once `deadline` has passed. The deadline arrives as a
  // message of its own, so that no wait on the exits is ever cancelled: a cancelled receive may swallow
  // the exit sent to it.
  void set_deadline(Clock::time_point deadline) {
    deadline_.expires_at(deadline);
    deadline_.async_wait([exits = exits_](error_code ec) {
      if (ec)
        return;
      TaskExit marker;
      marker.deadline = true;
      exits->try_send(error_code{}, std::move(marker));
    });
  }

  // The next task to end; `empty` when none is left, `timed_out` when the deadline passed first.
  asio::awaitable<Joined> join_next() {
    if (pending_ == 0)
      co_return Joined{Joined::empty, {}};
    // No structured bindings in coroutines: g++ 12 destroys their objects twice.
    std::tuple<error_code, TaskExit> received = co_await exits_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(received))
      throw boost::system::system_error(std::get<0>(received), "TaskSet::join_next");
    if (std::get<1>(received).deadline)
      co_return Joined{Joined::timed_out, {}};
    --pending_;
    co_return Joined{Joined::exited, std::move(std::get<1>(received))};
  }

private:
  using ExitChannel = asio::experimental::concurrent_channel<void(error_code, TaskExit)>;

  struct Control {
    explicit Control(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    // Touched only on the strand.
    bool finished = false;
    bool aborted = false;
  };

  asio::any_io_executor executor_;
  std::shared_ptr<ExitChannel> exits_;
  std::vector<std::shared_ptr<Control>> tasks_;
  asio::steady_timer deadline_;
  std::size_t pending_ = 0;
};

asio::awaitable<ServerOutcome> run_server_task(std::unique_ptr<Server> server, std::string_view name,
                                               ShutdownReceiver shutdown) {
  runner_log().debug("Spawning server '{}'", name);
  // What the server logs while it runs carries the "server" span; these two events do not.
  std::optional<ServerOutcome> outcome;
  if (runner_log().should_log(spdlog::level::info))
    outcome.emplace(
        co_await in_log_span(LogSpan::root("server", fmt::format("name={}", name)), server->run(std::move(shutdown))));
  else
    outcome.emplace(co_await server->run(std::move(shutdown)));
  runner_log().debug("Despawning finished server '{}'", name);
  co_return std::move(*outcome);
}

asio::awaitable<void> stop_signal_task(StopSignalListener listener, ShutdownSender sender) {
  co_await wait_for_stop_signal(std::move(listener));
  runner_log().info("process.shutdown.broadcast: sending shutdown to subscribers");
  sender.send();
}

// now + timeout, or no deadline when the sum does not fit.
std::optional<Clock::time_point> deadline_after(std::chrono::nanoseconds timeout) {
  Clock::time_point now = Clock::now();
  auto room = Clock::time_point::max() - now;
  if (timeout > room)
    return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

// What the runner logs of a task that ends in one phase of the shutdown: one that failed without an
// outcome (with its failure text), one that ended well, and one that ended with an error.
struct ExitTexts {
  std::string_view failed;
  spdlog::level::level_enum graceful_level;
  std::string_view graceful;
  std::string_view with_error;
};

constexpr ExitTexts untimed_exit_texts{"Server failed during shutdown: {}", spdlog::level::info,
                                       "Server '{}' exited gracefully", "Server '{}' exited with error: {}"};
constexpr ExitTexts cancelled_exit_texts{"Server failed during shutdown: {}", spdlog::level::debug,
                                         "Server '{}' exited gracefully after cancellation",
                                         "Server '{}' exited after cancellation with error: {}"};
constexpr ExitTexts aborted_exit_texts{"Server failed after force-abort: {}", spdlog::level::warn,
                                       "Server '{}' completed gracefully after force-abort",
                                       "Server '{}' failed after force-abort with error: {}"};

// Joins the tasks as they end, logging each exit; true once none is left, false when the deadline
// set on the tasks passed first.
asio::awaitable<bool> join_remaining(TaskSet& tasks, const ExitTexts& texts) {
  for (;;) {
    Joined next = co_await tasks.join_next();
    if (next.kind == Joined::empty)
      co_return true;
    if (next.kind == Joined::timed_out)
      co_return false;
    const TaskExit& exit = next.exit;
    if (!exit.outcome)
      runner_log().error(fmt::runtime(texts.failed), exit.failure);
    else if (*exit.outcome)
      runner_log().log(texts.graceful_level, fmt::runtime(texts.graceful), exit.name);
    else
      runner_log().error(fmt::runtime(texts.with_error), exit.name, exit.outcome->error().debug(true));
  }
}

asio::awaitable<void> shutdown_remaining(std::optional<std::chrono::nanoseconds> graceful_timeout, TaskSet& tasks,
                                         const ShutdownSender& sender, bool& cancellation_triggered) {
  if (!cancellation_triggered) {
    runner_log().debug("Triggering cancellation for remaining tasks...");
    sender.send();
    cancellation_triggered = true;
  }

  if (!graceful_timeout) {
    co_await join_remaining(tasks, untimed_exit_texts);
    runner_log().debug("All remaining tasks exited gracefully");
    co_return;
  }

  if (std::optional<Clock::time_point> deadline = deadline_after(*graceful_timeout))
    tasks.set_deadline(*deadline);
  if (co_await join_remaining(tasks, cancelled_exit_texts)) {
    runner_log().info("All remaining tasks exited gracefully after cancellation");
    co_return;
  }

  runner_log().warn("Graceful shutdown timed out after {}, force-aborting remaining tasks...",
                    duration_text(*graceful_timeout));
  tasks.abort_all();
  co_await join_remaining(tasks, aborted_exit_texts);
  runner_log().warn("All remaining tasks force-aborted");
}

std::string decimal_text(std::uint64_t whole, std::uint64_t fraction, int fraction_digits, std::string_view unit) {
  std::string text = fmt::format("{}", whole);
  if (fraction != 0) {
    std::string digits = fmt::format("{:0{}}", fraction, fraction_digits);
    while (digits.back() == '0')
      digits.pop_back();
    text += '.';
    text += digits;
  }
  text += unit;
  return text;
}

} // namespace

ServerRunner& ServerRunner::add_server(std::unique_ptr<Server> server) & {
  servers_.push_back(std::move(server));
  return *this;
}

asio::awaitable<Result<void>> ServerRunner::run() && {
  // Moved out now, so that the coroutine owns everything it uses.
  return run_servers(std::move(servers_), graceful_timeout_);
}

asio::awaitable<Result<void>> ServerRunner::run_servers(std::vector<std::unique_ptr<Server>> servers,
                                                        std::optional<std::chrono::nanoseconds> graceful_timeout) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  ShutdownChannel channel = ShutdownChannel::create();
  const ShutdownSender& sender = channel.sender;

  // The listeners are registered before any server starts, so no stop request finds the process without
  // them. The task is never joined: it may outlive the runner.
  asio::co_spawn(executor, stop_signal_task(StopSignalListener(executor), sender), asio::detached);

  TaskSet tasks(executor, servers.size());
  for (std::unique_ptr<Server>& server : servers) {
    std::string_view name = server->type_name();
    tasks.spawn(name, run_server_task(std::move(server), name, channel.receiver));
  }

  bool had_errors = false;
  bool cancellation_triggered = false;
  for (;;) {
    Joined next = co_await tasks.join_next();
    if (next.kind == Joined::empty)
      break;
    const TaskExit& exit = next.exit;
    if (exit.outcome && *exit.outcome) {
      runner_log().debug("Server '{}' finished normally", exit.name);
      continue;
    }
    had_errors = true;
    if (exit.outcome)
      runner_log().error("Server '{}' failed with error: {}", exit.name, exit.outcome->error().debug(true));
    else
      runner_log().error("Server panicked: {}", exit.failure);
    co_await shutdown_remaining(graceful_timeout, tasks, sender, cancellation_triggered);
    break;
  }

  if (had_errors) {
    runner_log().error("Server runner finished with errors");
    co_return fail(
        InlineError::at(ApiError::InternalError, "Server runner finished with errors", codes::server_runner_failed));
  }
  runner_log().info("Server runner finished successfully");
  co_return Result<void>{};
}

std::string duration_text(std::chrono::nanoseconds duration) {
  std::string sign = duration.count() < 0 ? "-" : "";
  // The magnitude, computed unsigned so that the most negative count does not overflow.
  std::uint64_t n = duration.count() < 0 ? 0 - static_cast<std::uint64_t>(duration.count())
                                         : static_cast<std::uint64_t>(duration.count());
  constexpr std::uint64_t second = 1'000'000'000;
  std::uint64_t whole_seconds = n / second;
  std::uint64_t sub = n % second;
  if (whole_seconds > 0)
    return sign + decimal_text(whole_seconds, sub, 9, "s");
  if (sub >= 1'000'000)
    return sign + decimal_text(sub / 1'000'000, sub % 1'000'000, 6, "ms");
  if (sub >= 1'000)
    return sign + decimal_text(sub / 1'000, sub % 1'000, 3, "µs");
  return sign + decimal_text(sub, 0, 0, "ns");
}

std::string task_failure_text(std::uint64_t id, const std::exception_ptr& error, bool aborted) {
  if (aborted)
    return fmt::format("task {} was cancelled", id);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return fmt::format("task {} panicked with message {:?}", id, e.what());
  } catch (...) {
    return fmt::format("task {} panicked", id);
  }
}

} // namespace qx::common
