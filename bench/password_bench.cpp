// Password hashing at the default cost: the server's hashing against the library's raw hash with the
// same parameters, on the same number of threads. The difference is what the server adds around the
// library (its memory handling, the PHC string).

#include <chrono>
#include <ctime>
#include <future>
#include <thread>

#include <argon2.h>
#include <benchmark/benchmark.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "qx/security/hashing_pool.hpp"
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
BENCHMARK(BM_PasswordHashRaw)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

} // namespace

namespace {

double thread_cpu_ms() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// One login at a time, as a single client sends them: a hash, 3 ms of other work, the next hash, on
// seven threads. The server's hashing threads (the one idle last takes the next hash) against a pool
// that wakes its threads in turn; "cpu_ms" is the CPU of one hash.
template <class Pool> void hash_one_at_a_time(benchmark::State& state, Pool& pool) {
  const qx::security::PasswordHashingConfig config;
  double cpu = 0;
  for (auto _ : state) {
    std::promise<double> hashed;
    boost::asio::post(pool, [&] {
      const double before = thread_cpu_ms();
      benchmark::DoNotOptimize(qx::security::hash_password(config, "correct horse battery staple"));
      hashed.set_value(thread_cpu_ms() - before);
    });
    cpu += hashed.get_future().get();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
}

void BM_PasswordHashOneAtATimeHashingPool(benchmark::State& state) {
  qx::security::HashingPool pool(7, 0);
  auto executor = pool.get_executor();
  hash_one_at_a_time(state, executor);
}
BENCHMARK(BM_PasswordHashOneAtATimeHashingPool)->Iterations(60)->UseRealTime();

void BM_PasswordHashOneAtATimeThreadsInTurn(benchmark::State& state) {
  boost::asio::thread_pool pool(7);
  hash_one_at_a_time(state, pool);
}
BENCHMARK(BM_PasswordHashOneAtATimeThreadsInTurn)->Iterations(60)->UseRealTime();

} // namespace
