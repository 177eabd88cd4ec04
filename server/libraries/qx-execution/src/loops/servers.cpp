// The scheduler and recovery loops and the tick buffer in front of their pipelines.

#include <exception>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/logger.h>

#include "qx/common/logging.hpp"
#include "qx/execution/loops.hpp"
#include "qx/functions/scheduler_notify.hpp"

namespace qx::execution {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

using TickOutcome = std::expected<void, std::string>;
using ReplyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, TickOutcome)>;
using CallChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<ReplyChannel>)>;

spdlog::logger& scheduler_log() {
  static spdlog::logger& logger = common::log_target("qx_apiserver::scheduler");
  return logger;
}
spdlog::logger& recovery_log() {
  static spdlog::logger& logger = common::log_target("qx_apiserver::recovery");
  return logger;
}

// One call of the pipeline, raced against its time-out; the loser is cancelled.
asio::awaitable<TickOutcome> run_pipeline_once(const TickPipeline& pipeline, std::chrono::milliseconds timeout) {
  try {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto raced = co_await (pipeline() || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1)
      co_return std::unexpected(std::string("request timed out"));
    Result<void>& outcome = std::get<0>(raced);
    if (!outcome)
      co_return std::unexpected(outcome.error().display());
    co_return TickOutcome{};
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("buffered service failed: ") + e.what());
  }
}

// Serves the calls one at a time until the channel is closed.
asio::awaitable<void> tick_worker(std::shared_ptr<CallChannel> calls, TickPipeline pipeline,
                                  std::chrono::milliseconds timeout) {
  while (true) {
    auto [error, reply] = co_await calls->async_receive(asio::as_tuple(asio::use_awaitable));
    if (error)
      co_return;
    TickOutcome outcome = co_await run_pipeline_once(pipeline, timeout);
    reply->try_send(boost::system::error_code{}, std::move(outcome));
  }
}

class ChannelTickBuffer final : public TickBuffer {
public:
  explicit ChannelTickBuffer(std::shared_ptr<CallChannel> calls) : calls_(std::move(calls)) {}
  ~ChannelTickBuffer() override { calls_->close(); }

  asio::awaitable<TickOutcome> call() override {
    auto reply = std::make_shared<ReplyChannel>(co_await asio::this_coro::executor, 1);
    auto [sent] = co_await calls_->async_send(boost::system::error_code{}, reply, asio::as_tuple(asio::use_awaitable));
    if (sent)
      co_return std::unexpected(std::string("buffer's worker closed unexpectedly"));
    auto [received, outcome] = co_await reply->async_receive(asio::as_tuple(asio::use_awaitable));
    if (received)
      co_return std::unexpected(std::string("buffer's worker closed unexpectedly"));
    co_return std::move(outcome);
  }

private:
  std::shared_ptr<CallChannel> calls_;
};

struct LoopTexts {
  std::string_view tick;
  std::string_view shutdown;
  std::string_view notify;
  std::string_view timer;
  std::string_view success;
  std::string_view failure;
};

constexpr LoopTexts request_texts{"request",
                                  "Execution plan request scheduler shutting down...",
                                  "Request scheduler: tick (notify)",
                                  "Request scheduler: tick (timer)",
                                  "Execution plan scheduler executed successfully",
                                  "Error executing execution plan request scheduler: "};
constexpr LoopTexts dispatch_texts{"dispatch",
                                   "Execution plan commit scheduler shutting down...",
                                   "Dispatch scheduler: tick (notify)",
                                   "Dispatch scheduler: tick (timer)",
                                   "Execution plan commit scheduler executed successfully",
                                   "Error executing execution plan commit scheduler: "};
constexpr LoopTexts recovery_texts{"recovery",
                                   "Worker recovery shutting down...",
                                   "",
                                   "Worker recovery: tick (timer)",
                                   "Worker recovery executed successfully",
                                   "Error executing worker recovery: "};

asio::awaitable<void> tick_and_log(spdlog::logger& log, const std::shared_ptr<TickBuffer>& service,
                                   std::chrono::milliseconds tick_timeout, const LoopTexts& texts) {
  auto outcome = co_await run_tick(service, tick_timeout, texts.tick);
  if (outcome)
    log.trace("{}", texts.success);
  else
    log.error("{}{}", texts.failure, outcome.error());
}

// The member of the notifier that waits for one loop's signal.
using Notified = asio::awaitable<void> (functions::SchedulerNotify::*)();

// The loop of the request and dispatch schedulers: shutdown, the loop's own notifier or a fresh
// one-shot timer, whichever comes first. The notifier is passed as its owner and the member that
// waits for this loop's signal, not as a lambda capturing it: built with g++ 12, that closure
// argument released the notifier once more than it took it, and AddressSanitizer found the notifier
// freed at every shutdown while the scheduler's services still held it.
asio::awaitable<common::ServerOutcome> scheduler_loop(common::ShutdownReceiver shutdown,
                                                      std::shared_ptr<TickBuffer> service,
                                                      std::shared_ptr<functions::SchedulerNotify> notify,
                                                      Notified notified, std::chrono::milliseconds period,
                                                      std::chrono::milliseconds tick_timeout, const LoopTexts& texts) {
  spdlog::logger& log = scheduler_log();
  while (true) {
    asio::steady_timer timer(co_await asio::this_coro::executor, period);
    // The stop is waited for on a copy, and asked of `shutdown`, which no wait touches: a wait that
    // lost the race may still have taken the signal as seen. In `a || b || c` the inner race can end on
    // the signal while the outer one goes to the timer, and the loop would then wait for a signal
    // that is never sent again.
    common::ShutdownReceiver waiting = shutdown;
    std::size_t woken = 0;
    try {
      auto raced = co_await (waiting.changed() || ((*notify).*notified)() || timer.async_wait(asio::use_awaitable));
      woken = raced.index();
    } catch (const std::exception&) {
      woken = 0; // the shutdown source is gone
    }
    if (woken == 0 || shutdown.has_changed()) {
      log.debug("{}", texts.shutdown);
      co_return common::ServerOutcome{};
    }
    log.debug("{}", woken == 1 ? texts.notify : texts.timer);
    co_await tick_and_log(log, service, tick_timeout, texts);
  }
}

} // namespace

std::shared_ptr<TickBuffer> TickBuffer::create(asio::any_io_executor executor, TickPipeline pipeline,
                                               std::chrono::milliseconds timeout) {
  auto calls = std::make_shared<CallChannel>(executor, 1);
  asio::co_spawn(executor, tick_worker(calls, std::move(pipeline), timeout), asio::detached);
  return std::make_shared<ChannelTickBuffer>(std::move(calls));
}

asio::awaitable<std::expected<void, std::string>>
run_tick(std::shared_ptr<TickBuffer> service, std::chrono::milliseconds tick_timeout, std::string_view tick_name) {
  const auto start = std::chrono::steady_clock::now();
  auto outcome = co_await service->call();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (elapsed * 2 >= tick_timeout)
    scheduler_log().warn("slow scheduler tick tick={} elapsed_ms={} tick_timeout_ms={}", tick_name, elapsed.count(),
                         tick_timeout.count());
  co_return outcome;
}

template <SchedulerLoopKind Kind> std::string_view SchedulerLoop<Kind>::type_name() const {
  return Kind == SchedulerLoopKind::Request ? "qx_apiserver::scheduler::FunctionRequester"
                                            : "qx_apiserver::scheduler::FunctionDispatcher";
}

template <SchedulerLoopKind Kind>
asio::awaitable<common::ServerOutcome> SchedulerLoop<Kind>::run(common::ShutdownReceiver shutdown) {
  constexpr bool requests = Kind == SchedulerLoopKind::Request;
  co_return co_await scheduler_loop(std::move(shutdown), service_, notify_,
                                    requests ? &functions::SchedulerNotify::scheduler_notified
                                             : &functions::SchedulerNotify::dispatcher_notified,
                                    period_, tick_timeout_, requests ? request_texts : dispatch_texts);
}

template class SchedulerLoop<SchedulerLoopKind::Request>;
template class SchedulerLoop<SchedulerLoopKind::Dispatch>;

asio::awaitable<common::ServerOutcome> WorkerRecoverer::run(common::ShutdownReceiver shutdown) {
  spdlog::logger& log = recovery_log();
  co_await tick_and_log(log, service_, tick_timeout_, recovery_texts);
  while (true) {
    if (co_await common::stopped_within(shutdown, period_)) {
      log.debug("{}", recovery_texts.shutdown);
      co_return common::ServerOutcome{};
    }
    log.debug("{}", recovery_texts.timer);
    co_await tick_and_log(log, service_, tick_timeout_, recovery_texts);
  }
}

} // namespace qx::execution
