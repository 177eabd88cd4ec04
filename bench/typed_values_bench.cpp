// Checked construction of typed values on the paths requests take: a name through its pattern, a
// bounded length, and a version expression or table dependency through its patterns. A plain copy
// of the same text is the reference for what the check itself adds.

#include <benchmark/benchmark.h>

#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/versions.hpp"

namespace {

using namespace qx::objects;

void BM_CopyText(benchmark::State& state) {
  std::string_view text = "sales_by_region_2025";
  for (auto _ : state) {
    std::string copy(text);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyText);

void BM_UserNameTryFrom(benchmark::State& state) {
  std::string_view text = "sales_by_region_2025";
  for (auto _ : state) {
    auto name = UserName::try_from(text);
    benchmark::DoNotOptimize(name);
  }
}
BENCHMARK(BM_UserNameTryFrom);

void BM_UserNameTryFromRejected(benchmark::State& state) {
  std::string_view text = "1 not a name";
  for (auto _ : state) {
    auto name = UserName::try_from(text);
    benchmark::DoNotOptimize(name);
  }
}
BENCHMARK(BM_UserNameTryFromRejected);

void BM_DescriptionTryFrom(benchmark::State& state) {
  std::string_view text = "Daily sales, by region";
  for (auto _ : state) {
    auto description = Description::try_from(text);
    benchmark::DoNotOptimize(description);
  }
}
BENCHMARK(BM_DescriptionTryFrom);

void BM_ParseVersionsExpression(benchmark::State& state) {
  const char* texts[] = {"HEAD", "HEAD^^,INITIAL~3,HEAD~12", "INITIAL..HEAD^"};
  std::string_view text = texts[state.range(0)];
  for (auto _ : state) {
    auto versions = parse_versions_expression(text);
    benchmark::DoNotOptimize(versions);
  }
}
BENCHMARK(BM_ParseVersionsExpression)->DenseRange(0, 2);

void BM_ParseVersion(benchmark::State& state) {
  for (auto _ : state) {
    auto version = parse_version("HEAD^^");
    benchmark::DoNotOptimize(version);
  }
}
BENCHMARK(BM_ParseVersion);

void BM_ParseTableDependency(benchmark::State& state) {
  for (auto _ : state) {
    auto dependency = parse_table_dependency_dto("sales/orders@HEAD~1");
    benchmark::DoNotOptimize(dependency);
  }
}
BENCHMARK(BM_ParseTableDependency);

} // namespace
