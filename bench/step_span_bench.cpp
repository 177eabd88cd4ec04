// The cost of running a service's step in its log span: 100 small steps awaited one after the other
// on an event loop and, as a request runs, on a scoped executor. The reference in the same run: the
// same steps awaited directly. With debug events off for the step's target the span must cost no more
// than a level check and the failure check; with them on it enters a span per step.

#include <expected>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "qx/common/log_span.hpp"

namespace step_span_bench {

namespace asio = boost::asio;
using StepOutcome = std::expected<int, std::string>;

enum class StepMode { Direct, Span };

asio::awaitable<StepOutcome> tiny_step(int i) { co_return i; }

asio::awaitable<void> run_steps(spdlog::logger& log, StepMode mode, long& sum) {
  for (int i = 0; i < 100; ++i) {
    auto work = tiny_step(i);
    StepOutcome outcome;
    if (mode == StepMode::Direct)
      outcome = co_await std::move(work);
    else
      outcome = co_await qx::common::step_span("scheduler.tiny_step", "", log, std::move(work));
    sum += *outcome;
  }
}

void run_bench(benchmark::State& state, StepMode mode, spdlog::level::level_enum level, bool scoped) {
  spdlog::logger log("qx_services::scheduler::layers::request::function_runner",
                     std::make_shared<spdlog::sinks::null_sink_mt>());
  log.set_level(level);
  asio::io_context io;
  asio::any_io_executor executor = io.get_executor();
  if (scoped)
    executor = qx::common::ScopedExecutor<asio::io_context::executor_type>(io.get_executor(),
                                                                           std::make_shared<qx::common::TaskScope>());
  long sum = 0;
  for (auto _ : state) {
    asio::co_spawn(executor, run_steps(log, mode, sum), asio::detached);
    io.restart();
    io.run();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * 100);
}

void BM_Reference_StepsAwaitedDirectly(benchmark::State& state) {
  run_bench(state, StepMode::Direct, spdlog::level::info, false);
}
BENCHMARK(BM_Reference_StepsAwaitedDirectly);

void BM_StepSpansDebugOff(benchmark::State& state) { run_bench(state, StepMode::Span, spdlog::level::info, false); }
BENCHMARK(BM_StepSpansDebugOff);

void BM_StepSpansDebugOn(benchmark::State& state) { run_bench(state, StepMode::Span, spdlog::level::debug, false); }
BENCHMARK(BM_StepSpansDebugOn);

void BM_Reference_StepsAwaitedDirectlyScoped(benchmark::State& state) {
  run_bench(state, StepMode::Direct, spdlog::level::info, true);
}
BENCHMARK(BM_Reference_StepsAwaitedDirectlyScoped);

void BM_StepSpansDebugOffScoped(benchmark::State& state) {
  run_bench(state, StepMode::Span, spdlog::level::info, true);
}
BENCHMARK(BM_StepSpansDebugOffScoped);

void BM_StepSpansDebugOnScoped(benchmark::State& state) {
  run_bench(state, StepMode::Span, spdlog::level::debug, true);
}
BENCHMARK(BM_StepSpansDebugOnScoped);

} // namespace step_span_bench
