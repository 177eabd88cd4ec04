// Printing and reading stored codes: the hot path of row decoding, list filters and JSON output.

#include <benchmark/benchmark.h>

#include <string_view>

#include "qx/objects/enums.hpp"

namespace {

using qx::objects::LogicalFunctionRunStatus;
using qx::objects::WorkerStatus;

void BM_EnumCode(benchmark::State& state) {
  auto status = WorkerStatus::StopRequested;
  for (auto _ : state) {
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(qx::objects::code(status));
  }
}
BENCHMARK(BM_EnumCode);

void BM_EnumFromCodeLastVariant(benchmark::State& state) {
  std::string_view text = "X";
  for (auto _ : state) {
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(qx::objects::from_code<WorkerStatus>(text));
  }
}
BENCHMARK(BM_EnumFromCodeLastVariant);

void BM_EnumParseCode(benchmark::State& state) {
  std::string_view text = "RR";
  for (auto _ : state) {
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(qx::objects::parse_code<LogicalFunctionRunStatus>(text));
  }
}
BENCHMARK(BM_EnumParseCode);

void BM_EnumParseCodeFailure(benchmark::State& state) {
  std::string_view text = "Z";
  for (auto _ : state) {
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(qx::objects::parse_code<LogicalFunctionRunStatus>(text));
  }
}
BENCHMARK(BM_EnumParseCodeFailure);

void BM_EnumFormat(benchmark::State& state) {
  auto status = LogicalFunctionRunStatus::Committed;
  for (auto _ : state)
    benchmark::DoNotOptimize(fmt::format("{}", status));
}
BENCHMARK(BM_EnumFormat);

void BM_EnumSqlValue(benchmark::State& state) {
  auto status = LogicalFunctionRunStatus::ReScheduled;
  for (auto _ : state)
    benchmark::DoNotOptimize(qx::objects::to_sql_value(status));
}
BENCHMARK(BM_EnumSqlValue);

} // namespace
