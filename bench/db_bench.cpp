// Database round trips against a real PostgreSQL, each beside a plain libpq reference measured in the
// same run: one-row reads by primary key through the pool, a 1,000-row list read and decoded into
// records (row by row as the rows arrive, and as one whole result), and a request envelope around a one-row read.
// scripts/bench starts the cluster (its details in QX_BENCH_PG_INFO) and prints the ratios; without it these benchmarks
// are skipped.
//
// Everything of ours runs on one io_context thread, as does the reference: a pgbench -S-style loop,
// blocking on one connection and, on several, one thread driving non-blocking connections with one
// statement in flight on each.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/describe.hpp>
#include <libpq-fe.h>
#include <spdlog/spdlog.h>

#include "qx/database/component.hpp"
#include "qx/database/pool.hpp"
#include "qx/database/row.hpp"
#include "qx/database/serving.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx_bench_db {

using namespace qx::objects;

// A row of the key-read table.
struct Item {
  std::int64_t id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(Item, (), (id, name))

// A row of the list table, in the value types the catalog's records use.
struct ListRow {
  RoleId id;
  UserName name;
  std::optional<Description> description;
  RowCount rows;
  AtTime at;
  Fixed fixed;
};
BOOST_DESCRIBE_STRUCT(ListRow, (), (id, name, description, rows, at, fixed))

// The row an envelope reads from the catalog.
struct UserRow {
  UserId id;
  UserName name;
  bool enabled;
};
BOOST_DESCRIBE_STRUCT(UserRow, (), (id, name, enabled))

} // namespace qx_bench_db

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qx::database;
using qx_bench_db::Item;
using qx_bench_db::ListRow;
using qx_bench_db::UserRow;

constexpr int item_count = 10'000;
constexpr int list_count = 1'000;
const std::string key_select = "SELECT id, name FROM bench_items WHERE id = $1";
const std::string list_select = "SELECT id, name, description, rows, at, fixed FROM bench_list ORDER BY id";
const std::string user_select = "SELECT id, name, enabled FROM users WHERE id = $1";

// The keys read, in a fixed order spread over the table.
std::string key(std::uint64_t i) { return std::to_string(static_cast<std::int64_t>((i * 7919) % item_count) + 1); }

std::string random_text(std::size_t n) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::random_device device;
  std::string s;
  for (std::size_t i = 0; i < n; ++i)
    s += alphabet[device() % alphabet.size()];
  return s;
}

// Runs a coroutine to its end on the shared io_context.
template <class T> T run(asio::io_context& io, asio::awaitable<T> work) {
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e)
      result.emplace(std::move(value));
  });
  io.restart();
  io.run();
  if (failure)
    std::rethrow_exception(failure);
  return std::move(*result);
}

template <class T> T value_or_throw(PgResultOf<T> r) {
  if (!r)
    throw std::runtime_error(r.error().text);
  if constexpr (!std::is_void_v<T>)
    return std::move(*r);
}

// The cluster started by scripts/bench, with a catalog schema installed and the bench tables filled.
struct Bench {
  asio::io_context io;
  // Names of this process's own, so that a cluster can serve more than one run.
  std::string suffix = std::to_string(::getpid());
  std::string schema = "qx_bench_" + suffix;
  std::string app_role = "qx_bench_app_" + suffix;
  PgSettings owner;
  ServingPoolSettings serving;
  std::string error; // why the database benchmarks cannot run

  Bench() {
    try {
      setup();
    } catch (const std::exception& e) {
      error = e.what();
    }
  }

  void setup() {
    spdlog::set_level(spdlog::level::warn); // the install and the pools report at info level
    const char* path = std::getenv("QX_BENCH_PG_INFO");
    if (path == nullptr)
      throw std::runtime_error("no PostgreSQL: run the database benchmarks through scripts/bench");
    std::ifstream in(path);
    std::map<std::string, std::string> info;
    for (std::string line; std::getline(in, line);)
      if (auto eq = line.find('='); eq != std::string::npos)
        info[line.substr(0, eq)] = line.substr(eq + 1);
    if (info.empty())
      throw std::runtime_error(std::string("no cluster details in ") + path);
    PgSettings base = {{"host", info["host"]}, {"port", info["port"]}, {"dbname", info["database"]}};
    PgSettings super = base;
    super.emplace_back("user", info["superuser"]);
    const ProvisionParams params{schema, "qx_bench_owner_" + suffix, random_text(24), app_role};
    owner = base;
    owner.emplace_back("user", params.owner);
    owner.emplace_back("password", params.owner_password);
    serving.connection = owner;
    serving.schema = schema;
    serving.app_role = app_role;
    run(io, install(super, params));
  }

  asio::awaitable<int> install(PgSettings super, ProvisionParams params) {
    const PoolOptions options;
    const std::vector<std::string> none;
    auto server = value_or_throw(co_await PgPool::open(super, options, none));
    if (auto r = co_await provision_component(*server, params); !r)
      throw std::runtime_error(r.error().message());

    const std::vector<std::string> on_schema{"SET search_path TO " + quote_identifier(schema)};
    auto pool = value_or_throw(co_await PgPool::open(owner, options, on_schema));
    ComponentConnection component{app_role, schema, pool};
    auto tx = value_or_throw(co_await PgTransaction::begin(value_or_throw(co_await pool->acquire())));
    // A password hash nobody knows the password of.
    const std::string hash = "$argon2id$v=19$m=19456,t=2,p=1$" + random_text(22) + "$" + random_text(43);
    std::vector<PgParam> setting{std::string(qx::schema::admin_password_hash_setting), hash};
    value_or_throw(co_await tx.connection().query("SELECT set_config($1, $2, true)", setting));
    if (auto r =
            co_await upgrade_component(component, tx.connection(), qx::schema::apiserver_component().schema_source());
        !r)
      throw std::runtime_error(r.error().message());
    value_or_throw(co_await tx.commit());

    auto conn = value_or_throw(co_await pool->acquire());
    value_or_throw(co_await conn->execute_script(
        "CREATE TABLE bench_items (id int8 PRIMARY KEY, name text NOT NULL);"
        "INSERT INTO bench_items SELECT i, 'item ' || i FROM generate_series(1, " +
        std::to_string(item_count) +
        ") AS i;"
        "CREATE TABLE bench_list (id text PRIMARY KEY, name text NOT NULL, description text, rows int8 NOT NULL, "
        "at timestamptz NOT NULL, fixed bool NOT NULL);"
        "INSERT INTO bench_list SELECT lpad(i::text, 25, '0') || '0', 'user_' || i, "
        "CASE WHEN i % 3 = 0 THEN NULL ELSE 'a list row of the benchmark, number ' || i END, i * 1000, "
        "timestamptz '2025-01-15 10:00:00Z' + i * interval '1 second', i % 2 = 0 FROM generate_series(1, " +
        std::to_string(list_count) + ") AS i;" + "GRANT SELECT ON bench_items, bench_list TO " +
        quote_identifier(app_role) + "; ANALYZE bench_items; ANALYZE bench_list"));
    pool->close();
    server->close();
    co_return 0;
  }

  // The connection parameters as libpq's connection string, for the reference.
  std::string conninfo() const {
    std::string s;
    for (const auto& [k, v] : owner) {
      std::string quoted;
      for (char c : v) {
        if (c == '\'' || c == '\\')
          quoted += '\\';
        quoted += c;
      }
      s += k + "='" + quoted + "' ";
    }
    return s;
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

bool skipped(benchmark::State& state) {
  if (bench().error.empty())
    return false;
  state.SkipWithError(bench().error.c_str());
  return true;
}

// ---- the reference: libpq on its own ---------------------------------------------------------------

// A connection set up as the pool sets up its own: the schema, the application role, read-only.
PGconn* reference_connection(bool prepare_key_select) {
  PGconn* c = PQconnectdb(bench().conninfo().c_str());
  if (PQstatus(c) != CONNECTION_OK)
    throw std::runtime_error(PQerrorMessage(c));
  const std::string setup = "SET search_path TO " + quote_identifier(bench().schema) + "; SET ROLE " +
                            quote_identifier(bench().app_role) + "; SET default_transaction_read_only = on";
  PQclear(PQexec(c, setup.c_str()));
  if (prepare_key_select)
    PQclear(PQprepare(c, "key", key_select.c_str(), 1, nullptr));
  return c;
}

struct ReferenceConnections {
  std::vector<PGconn*> conns;
  explicit ReferenceConnections(int n, bool prepare) {
    for (int i = 0; i < n; ++i)
      conns.push_back(reference_connection(prepare));
  }
  ~ReferenceConnections() {
    for (auto* c : conns)
      PQfinish(c);
  }
};

// Reads `total` keys: blocking on one connection, else one statement in flight on each connection.
std::size_t reference_key_reads(ReferenceConnections& rc, std::uint64_t& next, int total) {
  std::size_t bytes = 0;
  auto consume = [&](PGresult* r) {
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1)
      throw std::runtime_error("reference read failed");
    bytes += static_cast<std::size_t>(PQgetlength(r, 0, 1));
    PQclear(r);
  };
  if (rc.conns.size() == 1) {
    for (int i = 0; i < total; ++i) {
      const std::string k = key(next++);
      const char* values[] = {k.c_str()};
      consume(PQexecPrepared(rc.conns[0], "key", 1, values, nullptr, nullptr, 0));
    }
    return bytes;
  }
  const auto n = rc.conns.size();
  std::vector<pollfd> fds(n);
  int sent = 0, done = 0;
  auto send = [&](std::size_t i) {
    const std::string k = key(next++);
    const char* values[] = {k.c_str()};
    if (PQsendQueryPrepared(rc.conns[i], "key", 1, values, nullptr, nullptr, 0) != 1)
      throw std::runtime_error(PQerrorMessage(rc.conns[i]));
    ++sent;
    fds[i] = {PQsocket(rc.conns[i]), POLLIN, 0};
  };
  for (std::size_t i = 0; i < n && sent < total; ++i)
    send(i);
  for (std::size_t i = static_cast<std::size_t>(sent); i < n; ++i)
    fds[i] = {-1, 0, 0};
  while (done < total) {
    if (::poll(fds.data(), fds.size(), -1) < 0)
      throw std::runtime_error("poll failed");
    for (std::size_t i = 0; i < n; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & POLLIN) == 0)
        continue;
      PGconn* c = rc.conns[i];
      PQconsumeInput(c);
      bool finished = false;
      while (!finished && PQisBusy(c) == 0) {
        PGresult* r = PQgetResult(c);
        if (r == nullptr) {
          finished = true;
          break;
        }
        consume(r);
        ++done;
      }
      if (finished) {
        fds[i].fd = -1;
        if (sent < total)
          send(i);
      }
    }
  }
  return bytes;
}

// ---- one-row reads by primary key ------------------------------------------------------------------

// Reads per iteration on each connection.
constexpr int reads_per_connection = 64;

asio::awaitable<std::size_t> pool_key_reader(std::shared_ptr<PgPool> pool, std::uint64_t first, int count,
                                             std::uint64_t stride) {
  std::size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    auto conn = co_await pool->acquire();
    if (!conn)
      throw std::runtime_error(conn.error().text);
    std::vector<PgParam> params{key(first + static_cast<std::uint64_t>(i) * stride)};
    auto item = co_await fetch_optional_row<Item>(**conn, key_select, params);
    if (!item || !*item)
      throw std::runtime_error("pool read failed");
    bytes += (*item)->name.size();
  }
  co_return bytes;
}

// Runs n readers to their end on the io_context, reader w reading the keys from next + w on, every nth;
// the bytes they read. `reader(first)` makes each, in order.
template <class Reader> std::size_t run_key_readers(asio::io_context& io, int n, std::uint64_t next, Reader reader) {
  std::size_t bytes = 0;
  for (int w = 0; w < n; ++w)
    asio::co_spawn(io, reader(next + static_cast<std::uint64_t>(w)), [&](std::exception_ptr e, std::size_t got) {
      if (e)
        std::rethrow_exception(e);
      bytes += got;
    });
  io.restart();
  io.run();
  return bytes;
}

void BM_DbKeyReadPool(benchmark::State& state) {
  if (skipped(state))
    return;
  auto& b = bench();
  const int n = static_cast<int>(state.range(0));
  ServingPoolSettings settings = b.serving;
  settings.pool.max_connections = static_cast<std::uint32_t>(n);
  settings.pool.min_connections = static_cast<std::uint32_t>(n);
  settings.pool.test_before_acquire = state.range(1) != 0;
  auto pool = run(b.io, open_pool(settings, settings.schema, true, true));
  if (!pool) {
    state.SkipWithError(pool.error().text.c_str());
    return;
  }
  std::uint64_t next = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes += run_key_readers(b.io, n, next, [&](std::uint64_t first) {
      return pool_key_reader(*pool, first, reads_per_connection, static_cast<std::uint64_t>(n));
    });
    next += static_cast<std::uint64_t>(n) * reads_per_connection;
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * n * reads_per_connection);
  (*pool)->close();
}
// With the liveness test on (the default: a round trip only for a connection that may have gone stale)
// and off.
BENCHMARK(BM_DbKeyReadPool)
    ->ArgNames({"conns", "tested"})
    ->ArgsProduct({{1, 32}, {1, 0}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_DbKeyReadLibpq(benchmark::State& state) {
  if (skipped(state))
    return;
  const int n = static_cast<int>(state.range(0));
  ReferenceConnections rc(n, true);
  std::uint64_t next = 0;
  std::size_t bytes = 0;
  for (auto _ : state)
    bytes += reference_key_reads(rc, next, n * reads_per_connection);
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * n * reads_per_connection);
}
BENCHMARK(BM_DbKeyReadLibpq)->ArgName("conns")->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same reads, each connection driven by a coroutine of its own on one io_context: libpq without
// blocking under Asio, the socket's readiness awaited, and nothing else (no pool, no decoding into a
// record). The least that the stack the pool is built on costs, between the pool and plain libpq.
asio::awaitable<std::size_t> asio_libpq_reader(PGconn* c, std::uint64_t first, int count, std::uint64_t stride) {
  asio::posix::stream_descriptor socket(co_await asio::this_coro::executor, PQsocket(c));
  std::size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    const std::string k = key(first + static_cast<std::uint64_t>(i) * stride);
    const char* values[] = {k.c_str()};
    if (PQsendQueryPrepared(c, "key", 1, values, nullptr, nullptr, 0) != 1)
      throw std::runtime_error(PQerrorMessage(c));
    for (bool finished = false; !finished;) {
      co_await socket.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
      PQconsumeInput(c);
      while (!finished && PQisBusy(c) == 0) {
        PGresult* r = PQgetResult(c);
        if (r == nullptr) {
          finished = true;
          break;
        }
        if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1)
          throw std::runtime_error("asio libpq read failed");
        bytes += static_cast<std::size_t>(PQgetlength(r, 0, 1));
        PQclear(r);
      }
    }
  }
  socket.release(); // libpq's own
  co_return bytes;
}

void BM_DbKeyReadAsioLibpq(benchmark::State& state) {
  if (skipped(state))
    return;
  auto& b = bench();
  const int n = static_cast<int>(state.range(0));
  ReferenceConnections rc(n, true);
  for (auto* c : rc.conns)
    PQsetnonblocking(c, 1);
  std::uint64_t next = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::size_t w = 0;
    bytes += run_key_readers(b.io, n, next, [&](std::uint64_t first) {
      return asio_libpq_reader(rc.conns[w++], first, reads_per_connection, static_cast<std::uint64_t>(n));
    });
    next += static_cast<std::uint64_t>(n) * reads_per_connection;
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * n * reads_per_connection);
}
BENCHMARK(BM_DbKeyReadAsioLibpq)->ArgName("conns")->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same reads with as many threads as connections on both sides, spread as the server spreads its
// work: each reader on a thread of its own running an io_context of its own (the server's connection
// threads), the connections shared through the pool, against plain libpq with one thread blocking on
// each connection. Here the database and the client threads share the machine's cores, so the ratio
// says what the pool costs when the work is spread over threads.
void BM_DbKeyReadPoolThreads(benchmark::State& state) {
  if (skipped(state))
    return;
  auto& b = bench();
  const int n = static_cast<int>(state.range(0));
  ServingPoolSettings settings = b.serving;
  settings.pool.max_connections = static_cast<std::uint32_t>(n);
  settings.pool.min_connections = static_cast<std::uint32_t>(n);
  auto pool = run(b.io, open_pool(settings, settings.schema, true, true));
  if (!pool) {
    state.SkipWithError(pool.error().text.c_str());
    return;
  }
  // Kept from one iteration to the next, as the server keeps its threads' loops.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int t = 0; t < n; ++t)
    loops.push_back(std::make_unique<asio::io_context>(1));
  std::uint64_t next = 0;
  std::atomic<std::size_t> bytes = 0;
  for (auto _ : state) {
    for (int w = 0; w < n; ++w)
      asio::co_spawn(*loops[static_cast<std::size_t>(w)],
                     pool_key_reader(*pool, next + static_cast<std::uint64_t>(w), reads_per_connection,
                                     static_cast<std::uint64_t>(n)),
                     [&](std::exception_ptr e, std::size_t got) {
                       if (e)
                         std::rethrow_exception(e);
                       bytes += got;
                     });
    std::vector<std::jthread> threads;
    for (auto& loop : loops)
      threads.emplace_back([&loop] {
        loop->restart();
        loop->run();
      });
    threads.clear();
    next += static_cast<std::uint64_t>(n) * reads_per_connection;
  }
  benchmark::DoNotOptimize(bytes.load());
  state.SetItemsProcessed(state.iterations() * n * reads_per_connection);
  (*pool)->close();
  pool->reset(); // its connections are watched from the loops, which go first otherwise
}
BENCHMARK(BM_DbKeyReadPoolThreads)->ArgName("conns")->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DbKeyReadLibpqThreads(benchmark::State& state) {
  if (skipped(state))
    return;
  const int n = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<ReferenceConnections>> conns;
  for (int t = 0; t < n; ++t)
    conns.push_back(std::make_unique<ReferenceConnections>(1, true));
  std::uint64_t next = 0;
  std::atomic<std::size_t> bytes = 0;
  for (auto _ : state) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < n; ++t)
      threads.emplace_back([&, t] {
        std::uint64_t mine = next + static_cast<std::uint64_t>(t) * reads_per_connection;
        bytes += reference_key_reads(*conns[static_cast<std::size_t>(t)], mine, reads_per_connection);
      });
    threads.clear();
    next += static_cast<std::uint64_t>(n) * reads_per_connection;
  }
  benchmark::DoNotOptimize(bytes.load());
  state.SetItemsProcessed(state.iterations() * n * reads_per_connection);
}
BENCHMARK(BM_DbKeyReadLibpqThreads)->ArgName("conns")->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- a 1,000-row list read and decoded -----------------------------------------------------------

// Every row's record of the statement, decoded as the rows arrive.
template <class Record>
asio::awaitable<PgResultOf<std::vector<Record>>> fetch_all(PgConnection& conn, std::string_view sql,
                                                           const std::vector<PgParam>& params) {
  qx::database::detail::Collect<Record> collect;
  auto opened = co_await conn.stream(sql, params, PgFormat::Binary);
  QX_CO_CHECK(co_await qx::database::detail::read_rows(std::move(opened), collect));
  co_return std::move(collect.out);
}

void BM_DbListReadDecode(benchmark::State& state) {
  if (skipped(state))
    return;
  auto& b = bench();
  ServingPoolSettings settings = b.serving;
  settings.pool.max_connections = 1;
  auto pool = run(b.io, open_pool(settings, settings.schema, true, true));
  if (!pool) {
    state.SkipWithError(pool.error().text.c_str());
    return;
  }
  // Held for the whole run: this measures the statement and the decoding, not the pool.
  auto conn = value_or_throw(run(b.io, (*pool)->acquire()));
  std::size_t rows = 0;
  for (auto _ : state) {
    auto list = run(b.io, fetch_all<ListRow>(*conn, list_select, {}));
    if (!list || list->size() != list_count) {
      state.SkipWithError(list ? "short list" : list.error().text.c_str());
      break;
    }
    rows += list->size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
  conn = PooledConnection{};
  (*pool)->close();
}
BENCHMARK(BM_DbListReadDecode)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same list taken as one whole result and then decoded: what reading row by row costs.
void BM_DbListReadWhole(benchmark::State& state) {
  if (skipped(state))
    return;
  auto& b = bench();
  ServingPoolSettings settings = b.serving;
  settings.pool.max_connections = 1;
  auto pool = run(b.io, open_pool(settings, settings.schema, true, true));
  if (!pool) {
    state.SkipWithError(pool.error().text.c_str());
    return;
  }
  auto conn = value_or_throw(run(b.io, (*pool)->acquire()));
  const std::vector<PgParam> none;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto result = run(b.io, conn->query(list_select, none, PgFormat::Binary));
    auto list = result ? decode_rows<ListRow>(*result) : std::unexpected(result.error());
    if (!list || list->size() != list_count) {
      state.SkipWithError(list ? "short list" : list.error().text.c_str());
      break;
    }
    rows += list->size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
  conn = PooledConnection{};
  (*pool)->close();
}
BENCHMARK(BM_DbListReadWhole)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DbListReadLibpq(benchmark::State& state) {
  if (skipped(state))
    return;
  ReferenceConnections rc(1, false);
  std::size_t bytes = 0, rows = 0;
  for (auto _ : state) {
    PGresult* r = PQexecParams(rc.conns[0], list_select.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != list_count) {
      PQclear(r);
      state.SkipWithError("reference list read failed");
      break;
    }
    const int columns = PQnfields(r);
    for (int row = 0; row < PQntuples(r); ++row)
      for (int col = 0; col < columns; ++col)
        if (PQgetisnull(r, row, col) == 0)
          bytes +=
              static_cast<std::size_t>(PQgetlength(r, row, col)) + static_cast<unsigned char>(*PQgetvalue(r, row, col));
    rows += static_cast<std::size_t>(PQntuples(r));
    PQclear(r);
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
}
BENCHMARK(BM_DbListReadLibpq)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- a request envelope around a one-row read ------------------------------------------------------

using qx::tower::ContextService;
using qx::tower::ProjectScopeService;
using qx::tower::ProvideService;
using qx::tower::TransactionService;
using qx::tower::Unit;
using ReadUser = ContextService<Unit, UserRow, ProvideService<>, TransactionService, ProjectScopeService>;

constexpr int envelopes_per_iteration = 32;
const std::string project_text = "0123456789abcdefghijklmno0";

asio::awaitable<qx::Result<UserRow>> read_admin(ReadUser::Ctx& ctx) {
  std::vector<PgParam> params{std::string(qx::schema::admin_user_id)};
  auto user = co_await fetch_optional_row<UserRow>(*ctx.connection->connection(), user_select, params);
  if (!user)
    co_return qx::fail(std::move(user).error());
  if (!*user)
    co_return qx::fail(PgError{PgError::Kind::RowNotFound, "no administrator", {}});
  co_return std::move(**user);
}

asio::awaitable<int> envelope_round_trips(const ReadUser& service, qx::objects::ProjectId project, int count) {
  for (int i = 0; i < count; ++i) {
    ReadUser::Request request{Unit{}, project};
    auto response = co_await service.call(std::move(request));
    if (!response)
      throw std::runtime_error(response.error().message());
  }
  co_return count;
}

// The same statements without the envelope: begin on the read-write pool, scope, read, commit.
asio::awaitable<int> direct_round_trips(std::shared_ptr<ServingPool> pool, std::string project, int count) {
  for (int i = 0; i < count; ++i) {
    auto tx = value_or_throw(co_await begin_write(*pool));
    value_or_throw(co_await set_project_scope(tx.connection(), project));
    std::vector<PgParam> params{std::string(qx::schema::admin_user_id)};
    auto user = value_or_throw(co_await fetch_optional_row<UserRow>(tx.connection(), user_select, params));
    if (!user)
      throw std::runtime_error("no administrator");
    value_or_throw(co_await tx.commit());
  }
  co_return count;
}

void BM_DbEnvelopeRead(benchmark::State& state) {
  if (skipped(state))
    return;
  auto& b = bench();
  auto pool = run(b.io, open_serving_pool(b.serving));
  if (!pool) {
    state.SkipWithError(pool.error().message().c_str());
    return;
  }
  const ReadUser service(*pool, read_admin);
  const auto project = qx::objects::ProjectId::parse(project_text).value();
  for (auto _ : state)
    run(b.io, envelope_round_trips(service, project, envelopes_per_iteration));
  state.SetItemsProcessed(state.iterations() * envelopes_per_iteration);
  (*pool)->ro->close();
  (*pool)->rw->close();
}
BENCHMARK(BM_DbEnvelopeRead)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DbEnvelopeDirect(benchmark::State& state) {
  if (skipped(state))
    return;
  auto& b = bench();
  auto pool = run(b.io, open_serving_pool(b.serving));
  if (!pool) {
    state.SkipWithError(pool.error().message().c_str());
    return;
  }
  for (auto _ : state)
    run(b.io, direct_round_trips(*pool, project_text, envelopes_per_iteration));
  state.SetItemsProcessed(state.iterations() * envelopes_per_iteration);
  (*pool)->ro->close();
  (*pool)->rw->close();
}
BENCHMARK(BM_DbEnvelopeDirect)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
