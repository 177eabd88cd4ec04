// Storage paths: parsing, building the location of a table data version and finding its mount,
// as the scheduler does for every run it hands out. The reference in the same run: the same path
// text put together with fmt, without any check.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "qx/storage/location.hpp"
#include "qx/storage/storage.hpp"

namespace {

using qx::objects::CollectionId;
using qx::objects::TableId;
using qx::objects::TableVersionId;

const CollectionId collection = CollectionId::new_id();
const TableId table = TableId::new_id();
const TableVersionId version = TableVersionId::new_id();

void BM_Reference_FormatLocation(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(fmt::format("/data/c/{}/d/{}/t/{}/{}.t", collection.to_text(), "ep20250115-0000000042",
                                         table.to_text(), version.to_text()));
}
BENCHMARK(BM_Reference_FormatLocation);

void BM_SPathParse(benchmark::State& state) {
  std::string text = fmt::format("/data/c/{}/d/{}/t/{}/{}.t", collection.to_text(), "ep20250115-0000000042",
                                 table.to_text(), version.to_text());
  for (auto _ : state)
    benchmark::DoNotOptimize(qx::storage::SPath::parse(text));
}
BENCHMARK(BM_SPathParse);

void BM_V1LocationTableDataVersion(benchmark::State& state) {
  qx::storage::V1LocationBuilder builder({.base_path = "/data",
                                          .collection = collection,
                                          .d_element = "ep20250115-0000000042",
                                          .table = table,
                                          .table_version = version});
  for (auto _ : state)
    benchmark::DoNotOptimize(builder.build(std::nullopt));
}
BENCHMARK(BM_V1LocationTableDataVersion);

void BM_ToExternalUri(benchmark::State& state) {
  std::vector<qx::storage::MountDef> defs = {
      {.id = "root", .path = "/", .uri = "file:///srv/qx/", .options = std::nullopt},
      {.id = "data", .path = "/data", .uri = "s3://bucket/warehouse/", .options = std::nullopt},
      {.id = "lake", .path = "/data/lake", .uri = "gs://lake/", .options = std::nullopt},
  };
  auto storage = qx::storage::Storage::create(defs);
  auto path = qx::storage::V1LocationBuilder({.base_path = "/data",
                                              .collection = collection,
                                              .d_element = "ep20250115-0000000042",
                                              .table = table,
                                              .table_version = version})
                  .build(std::nullopt)
                  .value();
  for (auto _ : state)
    benchmark::DoNotOptimize(storage->to_external_uri(path));
}
BENCHMARK(BM_ToExternalUri);

} // namespace
