#include "qx/database/serving.hpp"

#include "qx/common/logging.hpp"
#include "qx/database/row_security.hpp"
#include "qx/database/sql_states.hpp"
#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace qx::database {

namespace {
spdlog::logger& serving_log() {
  static spdlog::logger& logger = common::log_target("qx_database::pool::serving");
  return logger;
}
} // namespace

using namespace asio::experimental::awaitable_operators;

namespace {
std::string setting(const PgSettings& settings, std::string_view key) {
  for (const auto& [k, v] : settings)
    if (k == key)
      return v;
  return {};
}

std::string app_role_of(const ServingPoolSettings& s) { return s.app_role.value_or(std::string(default_app_role)); }
} // namespace

std::string ServingPool::debug() const {
  return fmt::format("Postgres {{ ro: {}, rw: {} }}", ro->debug(), rw->debug());
}

asio::awaitable<PgResultOf<std::shared_ptr<PgPool>>> open_pool(const ServingPoolSettings& settings,
                                                               const std::optional<std::string>& schema, bool read_only,
                                                               bool app_role) {
  // Never the user name or the password.
  serving_log().debug("Connecting postgres pool (user/password redacted) read_only={} app_role={} host={} port={} "
                      "database={}",
                      read_only, app_role, setting(settings.connection, "host"), setting(settings.connection, "port"),
                      setting(settings.connection, "dbname"));
  PoolOptions options = settings.pool;
  if (!read_only)
    options.max_connections = options.min_connections = 1;
  std::vector<std::string> after_connect;
  if (schema)
    after_connect.push_back("SET search_path TO " + quote_identifier(*schema));
  if (app_role)
    after_connect.push_back("SET ROLE " + quote_identifier(app_role_of(settings)));
  if (read_only)
    after_connect.emplace_back("SET default_transaction_read_only = on");
  // The catalog's statements are short: compiling one to machine code takes longer than it runs, yet a
  // statement whose estimate a large fan-out grows (a walk of a graph of 100,000 edges for an execute
  // that reads nine pages) passes the threshold and pays it on every call. Given at the connection's
  // start, it is the session's default too, which a statement's own settings put back after it.
  PgSettings connection = settings.connection;
  constexpr std::string_view no_compilation = "-c jit=off";
  auto options_of =
      std::find_if(connection.begin(), connection.end(), [](const auto& kv) { return kv.first == "options"; });
  if (options_of == connection.end())
    connection.emplace_back("options", std::string(no_compilation));
  else
    options_of->second += " " + std::string(no_compilation);
  auto pool = co_await PgPool::open(connection, options, std::move(after_connect));
  if (pool)
    serving_log().debug("Database(read_only:{}, app_role:{}). Pool options: {}", read_only, app_role, (*pool)->debug());
  co_return pool;
}

asio::awaitable<std::expected<std::shared_ptr<ServingPool>, DbError>> open_serving_pool(ServingPoolSettings settings) {
  using V = DbError::Variant;
  serving_log().info("db.pool.connect: opening serving pool");
  auto failed = [](DbError e) {
    serving_log().error("db.pool.connect: error={}", e.message());
    return std::unexpected(std::move(e));
  };

  if (settings.pool.max_connections == 0)
    co_return failed(DbError::with_numbers(V::InvalidMaxConnections, settings.pool.max_connections));
  if (settings.pool.min_connections > settings.pool.max_connections)
    co_return failed(
        DbError::with_numbers(V::InvalidConnections, settings.pool.max_connections, settings.pool.min_connections));
  if (!settings.schema)
    co_return failed(DbError::of(V::MissingSchema));

  const std::string role = app_role_of(settings);
  {
    auto probe = co_await PgConnection::connect(settings.connection, settings.pool.acquire_timeout);
    if (probe) {
      if (auto r = co_await (*probe)->execute_script("SET ROLE " + quote_identifier(role)); !r)
        probe = std::unexpected(std::move(r).error());
    }
    if (!probe) {
      PgError e = std::move(probe).error();
      if (e.sqlstate == sql_states::invalid_parameter_value || e.sqlstate == sql_states::insufficient_privilege)
        co_return failed(DbError::app_role_not_switchable(role, *settings.schema, std::move(e)));
      co_return failed(DbError::with_driver(V::FailedToConnectToDatabase, std::move(e)));
    }
  }

  auto both =
      co_await (open_pool(settings, settings.schema, false, true) && open_pool(settings, settings.schema, true, true));
  auto& [rw, ro] = both;
  if (!rw)
    co_return failed(DbError::with_driver(V::FailedToConnectToDatabase, std::move(rw).error()));
  if (!ro)
    co_return failed(DbError::with_driver(V::FailedToConnectToDatabase, std::move(ro).error()));
  auto writes = std::make_shared<WriteGroups>(*rw, settings.write_groups);
  auto pool = std::make_shared<ServingPool>(ServingPool{std::move(*ro), std::move(*rw), std::move(writes)});
  serving_log().debug("Connected to database pool: {}", pool->debug());
  co_return pool;
}

namespace {
// The BEGIN goes out with the transaction's first statement.
asio::awaitable<PgResultOf<PgTransaction>> begin_on(PgPool& pool) {
  QX_CO_TRY(auto conn, co_await pool.acquire());
  co_return PgTransaction::begin_deferred(std::move(conn));
}
} // namespace

asio::awaitable<PgResultOf<PgTransaction>> begin_read(const ServingPool& pool) { return begin_on(*pool.ro); }

namespace {
// A write waits for the one read-write connection: a long wait is worth a line.
void warn_if_slow_write_start(std::chrono::steady_clock::time_point started) {
  auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (elapsed_ms > 100)
    serving_log().warn("db.pool.begin: slow transaction start elapsed_ms={}", elapsed_ms);
}
} // namespace

asio::awaitable<PgResultOf<PgTransaction>> begin_write(const ServingPool& pool) {
  const auto started = std::chrono::steady_clock::now();
  // Two awaits in one conditional expression are not safe with g++ 12: its result is destroyed twice.
  if (!pool.writes) {
    auto tx = co_await begin_on(*pool.rw);
    warn_if_slow_write_start(started);
    co_return tx;
  }
  auto tx = co_await pool.writes->begin();
  warn_if_slow_write_start(started);
  co_return tx;
}

// A transaction without a project bypasses the row security and has no project either: a turn after
// another's in the same transaction would otherwise keep its project for the defaults of the rows it
// inserts.

asio::awaitable<std::expected<PgTransaction, ScopedBeginError>> begin_scoped(const ServingPool& pool, bool write,
                                                                             const std::string* project_id) {
  const auto started = std::chrono::steady_clock::now();
  if (write && pool.writes) {
    // The turn's scope goes out with its opening, in its first statement's round trip.
    std::vector<PgParam> values;
    if (project_id != nullptr)
      values.emplace_back(*project_id);
    auto tx = co_await pool.writes->begin(project_id != nullptr ? project_scope_statement() : bypass_scope_statement(),
                                          std::move(values));
    warn_if_slow_write_start(started);
    if (!tx)
      co_return std::unexpected(ScopedBeginError{false, std::move(tx).error()});
    co_return std::move(*tx);
  }
  auto conn = co_await (write ? pool.rw : pool.ro)->acquire();
  if (!conn)
    co_return std::unexpected(ScopedBeginError{false, std::move(conn).error()});
  if (write)
    warn_if_slow_write_start(started);
  // The BEGIN and the scope go out with the transaction's first statement.
  PgTransaction tx = PgTransaction::begin_deferred(std::move(*conn));
  if (project_id != nullptr)
    tx.connection().defer(project_scope_statement(), {*project_id});
  else
    tx.connection().defer(bypass_scope_statement());
  co_return std::move(tx);
}

// A transaction not yet begun on the server takes its scope with its BEGIN, in its first statement's
// round trip; in one under way the scope is set at once, so that a refusal is the scope's. The value
// is bound rather than written into the text, so no identifier can change the statement.
asio::awaitable<PgResultOf<void>> set_project_scope(PgConnection& conn, std::string_view project_id) {
  std::vector<PgParam> params{std::string(project_id)};
  if (conn.opening_deferred()) {
    conn.defer(project_scope_statement(), std::move(params));
    co_return PgResultOf<void>{};
  }
  QX_CO_CHECK(co_await conn.query(project_scope_statement(), params));
  co_return PgResultOf<void>{};
}

asio::awaitable<PgResultOf<void>> bypass_project_scope(PgConnection& conn) {
  if (conn.opening_deferred()) {
    conn.defer(bypass_scope_statement());
    co_return PgResultOf<void>{};
  }
  QX_CO_CHECK(co_await conn.query(bypass_scope_statement()));
  co_return PgResultOf<void>{};
}

} // namespace qx::database
