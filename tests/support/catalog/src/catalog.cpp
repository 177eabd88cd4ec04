/*
 * Sets up a uniquely named schema with its roles on the test PostgreSQL server, and gives tests
 * blocking helpers to run SQL in it. provision comes first, as it fills params_, from which the
 * later connections and settings are built; install then upgrades the schema, and installed does
 * both. sql goes through try_sql, and column through texts and rows, down to connect, which opens
 * a new connection per call, so session settings and open transactions do not carry over from one
 * helper call to the next.
 */
#include "qx/testing/catalog.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <unistd.h>

#include "qx/database/pool.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/postgres.hpp"

namespace qx::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qx::database;

// The ids are fixed so that tests can name them. Only p1 has the full chain down to transaction
// t1; p2 stops at its group. This text does not pass through fmt, so '{}' stays as written.
std::string two_projects_sql() {
  return R"(
      INSERT INTO projects VALUES ('p1', 'one', '', '/p1', now(), 'u', now(), 'u', NULL),
                                  ('p2', 'two', '', '/p2', now(), 'u', now(), 'u', NULL);
      INSERT INTO groups VALUES ('g1', 'p1', 'g', '', now(), 'u', now(), 'u', false),
                                ('g2', 'p2', 'g', '', now(), 'u', now(), 'u', false);
      INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on,
                               modified_by_id, group_id, collection_type)
        VALUES ('c1', 'p1', 'c', '', now(), 'u', now(), 'u', 'g1', 'T');
      INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, function_id,
                             stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, defined_by_id,
                             status)
        VALUES ('fv1', 'p1', 'c1', 'f', '', 'P', '{}', 'f1', 's', '/s', 'v', 'b', 'x', now(), 'u', 'A');
      INSERT INTO executions (id, project_id, collection_id, function_version_id, triggered_on, triggered_by_id)
        VALUES ('e1', 'p1', 'c1', 'fv1', now(), '00000000000000000000000004');
      INSERT INTO transactions VALUES ('t1', 'p1', 'c1', 'e1', 'F', 'k', now(), 'u', 'g1');
    )";
}

TestCatalog TestCatalog::provision(std::string_view prefix) {
  // The process id separates test programs running at once, the counter the catalogs within one.
  // The second call in process 4711 with prefix "runs" gives runs_4711_2, runs_owner_4711_2 and
  // runs_app_4711_2.
  static std::atomic<int> n = 0;
  const std::string suffix = std::to_string(::getpid()) + "_" + std::to_string(++n);
  const std::string p(prefix);
  TestCatalog catalog;
  catalog.params_ = {p + "_" + suffix, p + "_owner_" + suffix, "pw_" + suffix, p + "_app_" + suffix};
  const auto& pg = postgres();
  // run_async blocks until the coroutine ends, so the locals captured by reference outlive it.
  run_async([&]() -> asio::awaitable<int> {
    const PoolOptions options;
    const std::vector<std::string> no_statements;
    // Connects as the superuser, because the owner role of this catalog is not there yet.
    auto server = co_await PgPool::open(pg.settings(pg.superuser, ""), options, no_statements);
    if (!server)
      throw std::runtime_error(server.error().text);
    auto provisioned = co_await provision_component(**server, catalog.params_);
    if (!provisioned)
      throw std::runtime_error(provisioned.error().message());
    // The value is a dummy: run_awaitable keeps the result in a std::optional, which cannot hold
    // void.
    co_return 0;
  });
  return catalog;
}

TestCatalog TestCatalog::installed(std::string_view prefix, const std::string& admin_hash) {
  TestCatalog catalog = provision(prefix);
  auto installed = catalog.install(admin_hash);
  if (!installed)
    throw std::runtime_error(installed.error().message());
  return catalog;
}

DbResult<void> TestCatalog::install(const std::string& admin_hash) const {
  return run_async([&]() -> asio::awaitable<DbResult<void>> {
    const PoolOptions options;
    Statements on_schema = {search_path()};
    auto pool = (co_await PgPool::open(owner(), options, on_schema)).value();
    ComponentConnection conn{params_.app_role, params_.schema, pool};
    auto tx = (co_await PgTransaction::begin((co_await pool->acquire()).value())).value();
    // The last argument, true, limits the setting to the current transaction. It must therefore be
    // made on the connection of `tx` before the upgrade, which runs in that same transaction.
    std::vector<PgParam> setting{std::string(qx::schema::admin_password_hash_setting), admin_hash};
    (co_await tx.connection().query("SELECT set_config($1, $2, true)", setting)).value();
    auto upgraded = co_await qx::schema::apiserver_component().upgrade(conn, tx.connection());
    // Only a successful upgrade is committed; otherwise the error goes back to the caller and the
    // transaction ends uncommitted.
    if (upgraded)
      (co_await tx.commit()).value();
    co_return upgraded;
  });
}

PgSettings TestCatalog::owner() const { return postgres().settings(params_.owner, params_.owner_password); }

ServingPoolSettings TestCatalog::serving(std::uint32_t max_connections) const {
  ServingPoolSettings s;
  s.connection = owner();
  s.pool.max_connections = max_connections;
  s.pool.acquire_timeout = 5s;
  s.schema = params_.schema;
  s.app_role = params_.app_role;
  return s;
}

asio::awaitable<std::shared_ptr<ServingPool>> TestCatalog::open_serving(std::uint32_t max_connections) const {
  auto pool = co_await open_serving_pool(serving(max_connections));
  if (!pool)
    throw std::runtime_error(pool.error().message());
  co_return std::move(*pool);
}

// Quoting keeps the name exact: PostgreSQL folds unquoted names to lower case, so a prefix with
// capitals would miss its schema.
std::string TestCatalog::search_path() const { return "SET search_path TO " + quote_identifier(params_.schema); }

// Here the last argument is false, so the setting lasts for the whole session and covers every
// later statement on the connection.
std::string TestCatalog::bypass() const { return search_path() + "; SELECT set_config('app.bypass_rls', 'on', false)"; }

asio::awaitable<std::unique_ptr<PgConnection>> TestCatalog::connect(bool bypass_rls) const {
  auto c = co_await PgConnection::connect(owner(), 5s);
  if (!c)
    throw std::runtime_error(c.error().text);
  // Run before the connection is handed out, so callers can use unqualified table names at once.
  const std::string setup = bypass_rls ? bypass() : search_path();
  auto set = co_await (*c)->execute_script(setup);
  if (!set)
    throw std::runtime_error(set.error().text);
  co_return std::move(*c);
}

// An error in the statements is returned, for tests that expect one; a failure to connect still
// throws.
PgResultOf<std::uint64_t> TestCatalog::try_sql(const std::string& statements) const {
  return run_async([&]() -> asio::awaitable<PgResultOf<std::uint64_t>> {
    auto c = co_await connect();
    co_return co_await c->execute_script(statements);
  });
}

void TestCatalog::sql(const std::string& statements) const {
  auto done = try_sql(statements);
  // The statements are added to the message, as the server's text alone may not tell which seeding
  // call failed.
  if (!done)
    throw std::runtime_error(done.error().text + " in " + statements);
}

PgRows TestCatalog::rows(const std::string& query, const std::vector<PgParam>& params, PgFormat format) const {
  return run_async([&]() -> asio::awaitable<PgRows> {
    auto c = co_await connect();
    auto result = co_await c->query(query, params, format);
    if (!result)
      throw std::runtime_error(result.error().text + " in " + query);
    co_return std::move(*result);
  });
}

std::vector<std::vector<std::string>> TestCatalog::texts(const std::string& query,
                                                         const std::vector<PgParam>& params) const {
  // A query without rows gives an empty outer vector, so callers that use at(0) need a row to
  // exist.
  const PgRows found = rows(query, params);
  std::vector<std::vector<std::string>> out;
  for (int i = 0; i < found.rows(); ++i) {
    std::vector<std::string> row;
    // NULL becomes "<null>" to tell it from an empty string; a column holding that very text would
    // look the same.
    for (int j = 0; j < found.columns(); ++j)
      row.push_back(found.is_null(i, j) ? "<null>" : std::string(found.value(i, j)));
    out.push_back(std::move(row));
  }
  return out;
}

// Takes the first column of each row and drops the others.
std::vector<std::string> TestCatalog::column(const std::string& query) const {
  std::vector<std::string> out;
  for (auto& row : texts(query))
    out.push_back(std::move(row.front()));
  return out;
}

} // namespace qx::testing
