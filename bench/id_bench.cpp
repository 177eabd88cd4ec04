// Identifiers and the record clock: making, writing and reading ids, dated ids and clock readings
// under 8 threads. The references in the same run: reading the system clock, and a 16-byte copy
// written as hexadecimal.

#include <array>
#include <chrono>
#include <cstring>

#include <benchmark/benchmark.h>

#include "qx/objects/clock.hpp"
#include "qx/objects/id.hpp"
#include "qx/objects/types/basic/id.hpp"

namespace {

using qx::objects::Id;

void BM_Reference_SystemClockNow(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(std::chrono::system_clock::now());
}
BENCHMARK(BM_Reference_SystemClockNow);
BENCHMARK(BM_Reference_SystemClockNow)->Threads(8);

void BM_IdNew(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(Id::new_id());
}
BENCHMARK(BM_IdNew);
BENCHMARK(BM_IdNew)->Threads(8);

void BM_Reference_HexEncode16(benchmark::State& state) {
  static constexpr char digits[] = "0123456789abcdef";
  Id id = Id::new_id();
  std::array<char, 32> out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(id);
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), id.bytes().data(), 16);
    for (std::size_t i = 0; i < 16; ++i) {
      out[2 * i] = digits[bytes[i] >> 4];
      out[2 * i + 1] = digits[bytes[i] & 15];
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Reference_HexEncode16);

void BM_IdEncode(benchmark::State& state) {
  Id id = Id::new_id();
  std::array<char, Id::text_length> out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(id);
    qx::objects::fmt_id_base32hex(id, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_IdEncode);

void BM_IdToText(benchmark::State& state) {
  Id id = Id::new_id();
  for (auto _ : state) {
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(id.to_text());
  }
}
BENCHMARK(BM_IdToText);

void BM_IdParse(benchmark::State& state) {
  std::string text = Id::new_id().to_text();
  for (auto _ : state) {
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(qx::objects::parse_id_base32hex(text));
  }
}
BENCHMARK(BM_IdParse);

struct BenchRunMarker {
  static constexpr std::string_view name = "BenchRunId";
  static constexpr std::string_view key = "br";
};
using BenchRunId = qx::objects::LogicId<BenchRunMarker>;

void BM_LogicIdNew(benchmark::State& state) {
  static const bool ready = BenchRunId::init(std::nullopt).has_value();
  benchmark::DoNotOptimize(ready);
  for (auto _ : state)
    benchmark::DoNotOptimize(BenchRunId::new_id());
}
BENCHMARK(BM_LogicIdNew);
BENCHMARK(BM_LogicIdNew)->Threads(8);

void BM_LogicIdParse(benchmark::State& state) {
  std::string text = "ep20250115-42";
  for (auto _ : state) {
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(qx::objects::ExecutionId::parse(text));
  }
}
BENCHMARK(BM_LogicIdParse);

void BM_UniqueUtcNow(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(qx::objects::unique_utc_now());
}
BENCHMARK(BM_UniqueUtcNow);
BENCHMARK(BM_UniqueUtcNow)->Threads(8);

} // namespace
