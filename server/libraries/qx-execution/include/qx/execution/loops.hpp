#pragma once
// The three background servers beside the HTTP servers: the request scheduler, the dispatch scheduler
// and the worker recovery. Each waits for a reason to work, runs one tick through its tick buffer,
// logs the outcome and waits again; a failed tick never ends the loop.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qx/common/server_runner.hpp"
#include "qx/error.hpp"

namespace qx::functions {
class SchedulerNotify;
}

namespace qx::execution {

// One tick's work; its request carries nothing.
using TickPipeline = std::function<boost::asio::awaitable<Result<void>>()>;

// The front of a tick pipeline: a queue with room for one pending call, served by a worker task of its
// own that runs one call at a time and abandons a call running longer than the time-out ("request
// timed out"). Failures are the texts the loops log: the pipeline error's display, or the buffer's own.
class TickBuffer {
public:
  // Spawns the worker task on `executor`; it ends when the last handle is gone.
  static std::shared_ptr<TickBuffer> create(boost::asio::any_io_executor executor, TickPipeline pipeline,
                                            std::chrono::milliseconds timeout);
  virtual ~TickBuffer() = default;

  // Runs one tick and waits for its outcome.
  virtual boost::asio::awaitable<std::expected<void, std::string>> call() = 0;
};

// Runs one tick through the buffer; a tick that takes at least half its time-out is logged as
// "slow scheduler tick" with the tick's name.
boost::asio::awaitable<std::expected<void, std::string>>
run_tick(std::shared_ptr<TickBuffer> service, std::chrono::milliseconds tick_timeout, std::string_view tick_name);

// The two scheduler loops: the one that requests execution plans and the one that dispatches them.
enum class SchedulerLoopKind : bool { Request, Dispatch };

// Ticks on a notification of its own or `period` after the previous tick ended.
template <SchedulerLoopKind Kind> class SchedulerLoop final : public common::Server {
public:
  SchedulerLoop(std::shared_ptr<TickBuffer> service, std::shared_ptr<functions::SchedulerNotify> notify,
                std::chrono::milliseconds period, std::chrono::milliseconds tick_timeout)
      : service_(std::move(service)), notify_(std::move(notify)), period_(period), tick_timeout_(tick_timeout) {}
  std::string_view type_name() const override;
  boost::asio::awaitable<common::ServerOutcome> run(common::ShutdownReceiver shutdown) override;

private:
  std::shared_ptr<TickBuffer> service_;
  std::shared_ptr<functions::SchedulerNotify> notify_;
  std::chrono::milliseconds period_;
  std::chrono::milliseconds tick_timeout_;
};

extern template class SchedulerLoop<SchedulerLoopKind::Request>;
extern template class SchedulerLoop<SchedulerLoopKind::Dispatch>;

using FunctionRequester = SchedulerLoop<SchedulerLoopKind::Request>;
using FunctionDispatcher = SchedulerLoop<SchedulerLoopKind::Dispatch>;

// Ticks once at start, then `period` after each tick ended; nothing else wakes it.
class WorkerRecoverer final : public common::Server {
public:
  WorkerRecoverer(std::shared_ptr<TickBuffer> service, std::chrono::milliseconds period,
                  std::chrono::milliseconds tick_timeout)
      : service_(std::move(service)), period_(period), tick_timeout_(tick_timeout) {}
  std::string_view type_name() const override { return "qx_apiserver::recovery::WorkerRecoverer"; }
  boost::asio::awaitable<common::ServerOutcome> run(common::ShutdownReceiver shutdown) override;

private:
  std::shared_ptr<TickBuffer> service_;
  std::chrono::milliseconds period_;
  std::chrono::milliseconds tick_timeout_;
};

} // namespace qx::execution
