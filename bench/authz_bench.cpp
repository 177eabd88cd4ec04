// Authorization hot paths: a permission check with warm caches, reported also as a ratio to a plain
// hash-map lookup measured in the same run, and password hashing at the configured cost.

#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/spdlog.h>

#include "qx/authz/cached_provider.hpp"
#include "qx/authz/rbac/layers.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/security/password.hpp"

namespace {

namespace asio = boost::asio;
using namespace qx::authz;

constexpr int user_count = 1000;

struct Catalog {
  std::vector<UserId> users;
  std::vector<ProjectId> projects;
  std::unordered_map<UserId, std::shared_ptr<const GrantMap>> grants;
  UserGrants cached; // the same, as the grant cache holds them
};

// A thousand users, each managing one of a hundred projects and viewing all of them.
const Catalog& catalog() {
  static const Catalog c = [] {
    Catalog c;
    for (int i = 0; i < 100; ++i)
      c.projects.push_back(ProjectId::new_id());
    for (int i = 0; i < user_count; ++i) {
      auto u = UserId::new_id();
      GrantMap m;
      m.add(ProjectGrant{Entity<ProjectId>::of(c.projects[i % 100]), ProjectPermission::ManageProject});
      m.add(ProjectGrant{Entity<ProjectId>::all(), ProjectPermission::ViewProject});
      m.add(SystemGrant{Entity<SystemEntity>::all(), SystemPermission::CreateProjects});
      c.users.push_back(u);
      auto shared = std::make_shared<const GrantMap>(std::move(m));
      c.cached.emplace(u, shared);
      c.grants.emplace(u, std::move(shared));
    }
    return c;
  }();
  return c;
}

template <class F> void run(F&& f) {
  asio::io_context io;
  asio::co_spawn(io, std::forward<F>(f)(), [](std::exception_ptr e) {
    if (e)
      std::rethrow_exception(e);
  });
  io.run();
}

// Nanoseconds a step since `start`, over `steps` steps.
double ns_each(std::chrono::steady_clock::time_point start, std::size_t steps) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / steps;
}

double hash_lookup_ns(const Catalog& c, int rounds) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto it = c.grants.find(c.users[i % user_count]);
    std::shared_ptr<const GrantMap> copy = it->second;
    benchmark::DoNotOptimize(copy);
  }
  return ns_each(start, rounds);
}

// The reference: one lookup in a hash map of shared grant maps, with the handle copied.
void BM_HashMapLookup(benchmark::State& state) {
  const auto& c = catalog();
  std::size_t i = 0;
  for (auto _ : state) {
    auto it = c.grants.find(c.users[i++ % user_count]);
    std::shared_ptr<const GrantMap> copy = it->second;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_HashMapLookup);

// What a requirement step costs once the grants are cached: the cache's lock, the lookup, the
// check on the role grants (and on the self grant where they fall short).
void BM_PermissionCheckWarm(benchmark::State& state) {
  spdlog::set_level(spdlog::level::info);
  const auto& c = catalog();
  CachedProvider<UserGrants> cache([&]() -> asio::awaitable<qx::Result<UserGrants>> { co_return c.cached; });
  const double reference = hash_lookup_ns(c, 1'000'000);
  double check_ns = 0;
  run([&]() -> asio::awaitable<void> {
    (void)co_await cache.get(); // warm
    std::size_t i = 0, allowed = 0;
    auto start = std::chrono::steady_clock::now();
    std::size_t n = 0;
    for (auto _ : state) {
      const Requester requester{c.users[i % user_count], false};
      const Scope scope = project_scope(c.projects[i % 100]); // the project the user manages
      ++i;
      auto users = co_await cache.get();
      auto it = (*users)->find(requester.user_id);
      allowed += check_requirement(*it->second, requester, requirements::DevelopProject, scope).has_value();
      ++n;
    }
    check_ns = ns_each(start, n);
    benchmark::DoNotOptimize(allowed);
  });
  state.counters["hash_lookup_ns"] = reference;
  state.counters["ratio_to_hash_lookup"] = check_ns / reference;
}
BENCHMARK(BM_PermissionCheckWarm);

// A creator of many projects, such as the administrator: the grants of each of `held` projects.
std::shared_ptr<const GrantMap> managing(std::int64_t held) {
  GrantMap m;
  for (std::int64_t i = 0; i < held; ++i)
    m.add(ProjectGrant{Entity<ProjectId>::of(ProjectId::new_id()), ProjectPermission::ManageProject});
  return std::make_shared<const GrantMap>(std::move(m));
}

// The creator's grants after a creation, as the grant cache rebuilds them: the new project's grant before
// those the creator held, which are shared. Per creation, against merging the held grants into the new
// ones grant by grant ("merge_ns", a rebuild that copies them), both at the same number held.
void BM_CreationSharesTheCreatorsGrants(benchmark::State& state) {
  auto held = managing(state.range(0));
  const int merges = 20;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < merges; ++i) {
    GrantMap created;
    created.add(ProjectGrant{Entity<ProjectId>::of(ProjectId::new_id()), ProjectPermission::ManageProject});
    held->merge_into(created);
    benchmark::DoNotOptimize(created);
  }
  const double merge_ns = ns_each(start, merges);
  std::size_t n = 0;
  start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    GrantMap created;
    created.add(ProjectGrant{Entity<ProjectId>::of(ProjectId::new_id()), ProjectPermission::ManageProject});
    created.append_missing(held);
    held = std::make_shared<const GrantMap>(std::move(created));
    ++n;
  }
  const double share_ns = ns_each(start, n);
  state.counters["merge_ns"] = merge_ns;
  state.counters["ratio_to_merge"] = share_ns / merge_ns;
}
BENCHMARK(BM_CreationSharesTheCreatorsGrants)->Arg(100'000)->Iterations(200'000);

// A check on the grants of a creator after a thousand creations (a chain of shared lists), against the same
// check on the same grants in one list ("flat_ns"): half on a project they manage, half on one they don't.
void BM_CheckOnSharedGrants(benchmark::State& state) {
  auto held = managing(state.range(0));
  std::vector<ProjectId> probes;
  for (const ProjectGrant& g : held->project)
    if (probes.size() < 512)
      probes.push_back(g.on.id());
  for (int i = 0; i < 1000; ++i) {
    GrantMap created;
    const ProjectId project = ProjectId::new_id();
    created.add(ProjectGrant{Entity<ProjectId>::of(project), ProjectPermission::ManageProject});
    if (i % 4 == 0)
      probes.push_back(project);
    created.append_missing(held);
    held = std::make_shared<const GrantMap>(std::move(created));
  }
  for (std::size_t i = 0, held_probes = probes.size(); i < held_probes; ++i)
    probes.push_back(ProjectId::new_id()); // not held
  GrantMap flat;
  held->merge_into(flat);
  auto check = [&](const GrantMap& grants, std::size_t i) {
    return project_grants_satisfy(grants, ProjectPermission::DevelopProject,
                                  Entity<ProjectId>::of(probes[(i * 7919) % probes.size()]));
  };
  const std::size_t rounds = 1'000'000;
  std::size_t allowed = 0;
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < rounds; ++i)
    allowed += check(flat, i);
  const double flat_ns = ns_each(start, rounds);
  std::size_t n = 0;
  start = std::chrono::steady_clock::now();
  for (auto _ : state)
    allowed += check(*held, n++);
  const double shared_ns = ns_each(start, n);
  benchmark::DoNotOptimize(allowed);
  state.counters["flat_ns"] = flat_ns;
  state.counters["ratio_to_flat"] = shared_ns / flat_ns;
}
BENCHMARK(BM_CheckOnSharedGrants)->Arg(100'000);

// Hashing one password with the default settings (Argon2id, 19 MiB, two passes, one lane).
void BM_Argon2HashConfiguredCost(benchmark::State& state) {
  const qx::security::PasswordHashingConfig config;
  for (auto _ : state) {
    auto h = qx::security::hash_password(config, "correct horse battery staple");
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_Argon2HashConfiguredCost)->Unit(benchmark::kMillisecond);

// The same through the hashing threads, as a request awaits it.
void BM_Argon2HashOnBlockingPool(benchmark::State& state) {
  qx::security::HashingPool pool(2, 0);
  const qx::security::PasswordHashingConfig config;
  run([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      qx::security::PasswordCopy password(std::string_view("correct horse battery staple"));
      auto h = co_await qx::security::hash_password_on(pool, config, std::move(password));
      benchmark::DoNotOptimize(h);
    }
  });
  pool.join();
}
BENCHMARK(BM_Argon2HashOnBlockingPool)->Unit(benchmark::kMillisecond);

} // namespace
