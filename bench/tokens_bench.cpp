// The per-request cost of tokens: every API call decodes one, every login issues two.

#include <benchmark/benchmark.h>

#include "qx/common/tokens.hpp"

namespace {

const qx::common::JwtConfig config = qx::common::jwt_config_from_secret("bench-secret-0123456789", 3600);

void BM_IssueAccessToken(benchmark::State& state) {
  qx::common::TokenClaims claims{qx::objects::Id::new_id(), 4'000'000'000};
  for (auto _ : state)
    benchmark::DoNotOptimize(qx::common::issue_access_token(config, claims));
}
BENCHMARK(BM_IssueAccessToken);

void BM_DecodeAccessToken(benchmark::State& state) {
  std::string token = *qx::common::issue_access_token(config, {qx::objects::Id::new_id(), 4'000'000'000});
  for (auto _ : state)
    benchmark::DoNotOptimize(qx::common::decode_access_token(config, token));
}
BENCHMARK(BM_DecodeAccessToken);

void BM_DecodeInternalToken(benchmark::State& state) {
  std::array params{qx::common::PathParam{"worker_id", qx::objects::Id::new_id().to_text()}};
  auto request = qx::common::issue_internal_token(config, "127.0.0.1:2458", qx::common::HttpMethod::get(),
                                                  "/internal/workers/{worker_id}/message", params, {}, false);
  std::string token = request->headers.at("authorization").substr(7);
  for (auto _ : state)
    benchmark::DoNotOptimize(qx::common::decode_internal_token(config, token));
}
BENCHMARK(BM_DecodeInternalToken);

} // namespace
