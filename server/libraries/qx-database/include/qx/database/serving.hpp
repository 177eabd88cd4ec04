#pragma once
// The pools of one database component, the handle through which a request reaches them, and the
// project scope set on a request's transaction.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "qx/database/db_error.hpp"
#include "qx/database/pool.hpp"
#include "qx/database/write_groups.hpp"

namespace qx::database {

// What opening a component's pools needs of its configuration entry.
struct ServingPoolSettings {
  PgSettings connection;               // host, port, user, password, dbname, sslmode, ...
  PoolOptions pool;                    // the read-only pool's sizes and timings
  std::optional<std::string> schema;   // the component's schema; required for serving
  std::optional<std::string> app_role; // "qx_app" when absent
  GroupLimits write_groups = {};       // how the writer's turns are grouped into commits
};

constexpr std::string_view default_app_role = "qx_app";

// The read-only pool and the one-connection read-write pool of a component, and the turns its writes
// take on that connection (begin_write, begin_scoped); without them, a write takes the connection alone.
struct ServingPool {
  std::shared_ptr<PgPool> ro;
  std::shared_ptr<PgPool> rw;
  std::shared_ptr<WriteGroups> writes = {};
  std::string debug() const;
};

// Checks the entry, probes the application role, then opens both pools.
asio::awaitable<std::expected<std::shared_ptr<ServingPool>, DbError>> open_serving_pool(ServingPoolSettings settings);

// One pool of a component; every new connection takes the schema as search path, switches to the
// application role when `app_role` is set, and defaults to read-only transactions when `read_only` is.
asio::awaitable<PgResultOf<std::shared_ptr<PgPool>>>
open_pool(const ServingPoolSettings& settings, const std::optional<std::string>& schema, bool read_only, bool app_role);

// A transaction on the read-only pool; its BEGIN goes out with its first statement.
asio::awaitable<PgResultOf<PgTransaction>> begin_read(const ServingPool& pool);
// The same on the read-write pool: a turn of the writer (WriteGroups::begin). Logs "db.pool.begin:
// slow transaction start" when the wait for the writer took more than 100 ms.
asio::awaitable<PgResultOf<PgTransaction>> begin_write(const ServingPool& pool);

// The catalog's domain, which a request's handle is typed by (the agent store keeps connections of its
// own, outside the request's handle).
struct Apiserver {};

// A transaction begun together with its scope statement (set_project_scope or bypass_project_scope):
// both go out with its first statement, in its round trip. On the read-only pool, or on the
// read-write pool with begin_write's slow-start log. `project_id` scopes it to that project, none
// lets it see every project. What can fail here is getting the connection; a BEGIN or a scope the
// server refuses fails the first statement.
struct ScopedBeginError {
  bool scoping; // false: no connection; true: the scope statement failed
  PgError error;
};
asio::awaitable<std::expected<PgTransaction, ScopedBeginError>> begin_scoped(const ServingPool& pool, bool write,
                                                                             const std::string* project_id);

// A request's way to its domain's database: a pooled connection, a borrowed one, an open transaction,
// or only the pool, in which case the first statement begins a read transaction.
template <class Domain> class DomainConnection {
public:
  enum class Kind : std::uint8_t { Pooled = 0, Borrowed = 1, Transaction = 2, Pool = 3 };

  explicit DomainConnection(PooledConnection c) : held_(std::move(c)) {}
  explicit DomainConnection(PgConnection& borrowed) : held_(&borrowed) {}
  explicit DomainConnection(PgTransaction tx) : held_(std::move(tx)) {}
  explicit DomainConnection(std::shared_ptr<ServingPool> pool) : held_(std::move(pool)) {}

  Kind kind() const { return static_cast<Kind>(held_.index()); }

  // The live connection, or null while only the pool is held.
  PgConnection* connection() {
    switch (kind()) {
    case Kind::Pooled: return &*std::get<0>(held_);
    case Kind::Borrowed: return std::get<1>(held_);
    case Kind::Transaction: return &std::get<2>(held_).connection();
    case Kind::Pool: return nullptr;
    }
    return nullptr;
  }

  PgTransaction* transaction() { return std::get_if<PgTransaction>(&held_); }

  // A handle holding only its pool begins a read transaction; others are left as they are.
  asio::awaitable<PgResultOf<void>> materialise() {
    if (kind() != Kind::Pool)
      co_return PgResultOf<void>{};
    QX_CO_TRY(auto tx, co_await begin_read(*std::get<3>(held_)));
    held_ = std::move(tx);
    co_return PgResultOf<void>{};
  }

  // The connection check of the server status: materialises the handle and sends its BEGIN, which
  // reaches the server.
  asio::awaitable<Result<void>> check_connection() {
    // Each step awaited only where it has something to do: a coroutine awaited costs a frame.
    PgResultOf<void> r;
    if (kind() == Kind::Pool)
      r = co_await materialise();
    if (r && connection()->has_deferred())
      r = co_await connection()->send_deferred();
    if (!r)
      co_return fail(DbError::with_driver(DbError::Variant::CannotGetDomainConnection, std::move(r).error()));
    co_return Result<void>{};
  }

private:
  std::variant<PooledConnection, PgConnection*, PgTransaction, std::shared_ptr<ServingPool>> held_;
};

// Scopes the transaction to one project: only its rows are visible and new rows belong to it. In a
// transaction (or a turn) whose opening is still deferred the statement joins it (PgConnection::defer),
// going out with the first statement; otherwise it runs at once.
asio::awaitable<PgResultOf<void>> set_project_scope(PgConnection& conn, std::string_view project_id);
// Lets system work see every project's rows, for the rest of the transaction; deferred the same way.
asio::awaitable<PgResultOf<void>> bypass_project_scope(PgConnection& conn);

// A setting for one statement of a transaction: its name and its value until the statement ends.
struct LocalSetting {
  std::string_view name;
  std::string_view value;
};

// Runs the statement (not started until awaited here) with the settings, sent in its round trip, and
// puts their defaults back for the transaction's next statement, in that one's round trip. Settings
// held back together go out as one statement (PgConnection::defer_setting). Outside a transaction
// nothing is set.
template <class Domain, class T>
asio::awaitable<T> with_local_settings(DomainConnection<Domain>& db, std::span<const LocalSetting> settings,
                                       asio::awaitable<T> statement) {
  PgConnection* conn = db.connection();
  const bool in_transaction = conn != nullptr && conn->state() == PgConnection::State::InTransaction;
  if (in_transaction)
    for (const LocalSetting& setting : settings)
      conn->defer_setting(setting.name, setting.value);
  T result = co_await std::move(statement);
  if (in_transaction && result)
    for (const LocalSetting& setting : settings)
      conn->defer_setting(setting.name, std::nullopt);
  co_return result;
}

// For a statement of a transaction whose plan depends on none of its values, but which the database
// plans for them on every call because it judges the generic plan costlier: planning it took longer
// than running it. The statement (not started until awaited here) goes out with a setting, in its
// round trip, that puts it on the one generic plan the connection keeps for it, without compiling it
// to machine code and without parallel workers: the generic plan's estimates hold for any values (a
// bound LIMIT counts as a tenth of the rows), and as the tables grow they pass the compilation
// threshold (the commit round of an execution of 4,000 runs: 130 ms of compilation on every call for
// 8 ms of work) and make a parallel scan look worth its start (a list page of 51 keys among 1,000,000
// runs: 13 ms, 4 ms without). The transaction's next statement plans as usual again. Outside a
// transaction the statement is planned as usual.
template <class Domain, class T>
asio::awaitable<T> on_generic_plan(DomainConnection<Domain>& db, asio::awaitable<T> statement) {
  static constexpr LocalSetting settings[] = {
      {"plan_cache_mode", "force_generic_plan"}, {"jit", "off"}, {"max_parallel_workers_per_gather", "0"}};
  return with_local_settings(db, settings, std::move(statement));
}

// For a statement whose every read has an index, on tables whose statistics can say that any key has
// thousands of rows because one key has them all (a fan-out's producer holds every edge, one
// execution every run): planned from them, a read by key looks no cheaper than a scan of the whole
// table, which then runs for every key asked about. Likewise for a plan kept from while the tables
// were small (a generic plan made in a fan-out's first seconds): a scan was the cheapest read then,
// and stays the plan while the table grows. The statement (not started until awaited here)
// goes out with sequential scans off, in its round trip; the transaction's next statement plans as
// usual again. Outside a transaction nothing is set.
template <class Domain, class T>
asio::awaitable<T> by_index(DomainConnection<Domain>& db, asio::awaitable<T> statement) {
  static constexpr LocalSetting settings[] = {{"enable_seqscan", "off"}};
  return with_local_settings(db, settings, std::move(statement));
}

// For a statement whose reads stop at their first row in an index's order (the next entry past a key,
// LIMIT 1; a NOT EXISTS): planned from statistics that say the rows are few (Done runs, while the
// catalog's runs were mostly waiting or committed), reading them all, then sorting them or testing
// them in a bitmap, looks as cheap as the index walk that stops at once, and the planner may take it;
// a fan-out's one transaction then holds thousands of Done runs, all read at every step (the commit
// rounds of an 8,000-run fan-out: up to 1.8 ms each on average, 15 s of the writer's time, growing
// with the runs). The statement goes out with sorts and bitmap scans off, so that a read in the
// index's order is always the cheaper; a sort that nothing can spare is still made. Merge joins go
// off with them: with sorts off, a join of every row in index order looks cheap too, where each row
// asked about has a few. The transaction's next statement plans as usual again.
template <class Domain, class T>
asio::awaitable<T> in_index_order(DomainConnection<Domain>& db, asio::awaitable<T> statement) {
  static constexpr LocalSetting settings[] = {{"enable_sort", "off"},
                                              {"enable_incremental_sort", "off"},
                                              {"enable_bitmapscan", "off"},
                                              {"enable_mergejoin", "off"}};
  return with_local_settings(db, settings, std::move(statement));
}

// As on_generic_plan, and with sequential scans off (as by_index): a generic plan sees no values,
// only the statistics, and in a fan-out they say that the transaction of any run, or the consumers of
// any version, are thousands of rows; a scan then looks as cheap as the index to find the first of
// them, while the run asked about has none and the scan reads the whole table (a callback's commit
// round at the end of an 8,000-run fan-out read every run twice: 9 ms a callback).
template <class Domain, class T>
asio::awaitable<T> on_generic_plan_by_index(DomainConnection<Domain>& db, asio::awaitable<T> statement) {
  return on_generic_plan(db, by_index(db, std::move(statement)));
}

// For a statement of a transaction whose cost the database estimates from the rows it may read, not
// the rows it does read (a walk that stops at a LIMIT, filtered by a subquery per row): as the tables
// grow, the estimate passes the thresholds that compile the statement to machine code and that start
// parallel workers, and the compilation takes longer than the work (the scheduler's readiness query
// among 20,000 waiting runs: 500 ms of compilation on every tick for 300 ms of work). The statement
// (not started until awaited here) goes out with settings, in its round trip, that turn both off for
// it; the transaction's next statement runs as usual again. Outside a transaction nothing is set.
template <class Domain, class T>
asio::awaitable<T> without_compilation(DomainConnection<Domain>& db, asio::awaitable<T> statement) {
  static constexpr LocalSetting settings[] = {{"jit", "off"}, {"max_parallel_workers_per_gather", "0"}};
  return with_local_settings(db, settings, std::move(statement));
}

} // namespace qx::database
