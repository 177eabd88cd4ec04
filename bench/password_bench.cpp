// Password hashing at the default cost: the server's hashing against the library's raw hash with the
// same parameters, on the same number of threads. The difference is what the server adds around the
// library (its memory handling, the PHC string).

#include <argon2.h>
#include <benchmark/benchmark.h>

#include "qx/security/password.hpp"

namespace {

void BM_PasswordHashServer(benchmark::State& state) {
  const qx::security::PasswordHashingConfig config;
  for (auto _ : state)
    benchmark::DoNotOptimize(qx::security::hash_password(config, "correct horse battery staple"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PasswordHashServer)->Threads(1)->Threads(8)->UseRealTime();

void BM_PasswordHashRaw(benchmark::State& state) {
  const qx::security::PasswordHashingConfig config;
  const qx::security::Argon2Params p = *config.hasher();
  const std::string password = "correct horse battery staple";
  const std::string salt(qx::security::salt_len, 's');
  std::vector<std::uint8_t> out(p.output_len);
  for (auto _ : state)
    benchmark::DoNotOptimize(argon2id_hash_raw(p.iterations, p.memory_kib, p.lanes, password.data(), password.size(),
                                               salt.data(), salt.size(), out.data(), out.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PasswordHashRaw)->Threads(1)->Threads(8)->UseRealTime();

} // namespace
