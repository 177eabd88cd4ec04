// The cost of failing: a module error converted into QxError and carried out through two QX_TRY
// levels, against the success path of the same calls.

#include <benchmark/benchmark.h>

#include "qx/error.hpp"

namespace {

struct LookupError {
  static constexpr std::string_view type_name = "LookupError";
  std::uint16_t code() const { return 1000; }
  std::string message() const { return "Not found"; }
};

[[gnu::noinline]] std::expected<int, LookupError> lookup(int key) {
  if (key < 0)
    return std::unexpected(LookupError{});
  return key * 2;
}

[[gnu::noinline]] qx::Result<int> service(int key) {
  int v = QX_TRY(lookup(key));
  return v + 1;
}

[[gnu::noinline]] qx::Result<int> handler(int key) {
  int v = QX_TRY(service(key));
  return v;
}

void BM_ResultSuccess(benchmark::State& state) {
  int key = 21;
  for (auto _ : state) {
    benchmark::DoNotOptimize(key);
    auto r = handler(key);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResultSuccess);

void BM_ResultFailure(benchmark::State& state) {
  int key = -1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(key);
    auto r = handler(key);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResultFailure);

void BM_QxErrorDisplay(benchmark::State& state) {
  qx::QxError e = LookupError{};
  for (auto _ : state)
    benchmark::DoNotOptimize(e.display());
}
BENCHMARK(BM_QxErrorDisplay);

} // namespace
