// The work of a list request before the database: reading filters, the order and cursors, and writing
// the keyset statement.

#include <benchmark/benchmark.h>

#include "qx/queries/lists/definitions.hpp"
#include "qx/queries/lists/params.hpp"

namespace {

using namespace qx::objects;

ListParams typical_params() {
  ListParams p;
  p.filter = {"status:eq:R", "status:eq:C", "collection:lk:sales_*", "ended_on:btw:1700000000000::1800000000000"};
  p.order_by = "ended_on-";
  p.next = "1736935200000";
  p.pagination_id = "tx20250115-42";
  return p;
}

void BM_ListQueryBuild(benchmark::State& state) {
  const ListParams p = typical_params();
  for (auto _ : state) {
    auto q = ListQueryParams::build(p, transaction_list_definition);
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_ListQueryBuild);

void BM_ListStatement(benchmark::State& state) {
  const auto q = ListQueryParams::build(typical_params(), transaction_list_definition).value();
  for (auto _ : state) {
    SqlStatement s = q.select();
    auto texts = s.param_texts();
    benchmark::DoNotOptimize(texts);
  }
}
BENCHMARK(BM_ListStatement);

} // namespace
