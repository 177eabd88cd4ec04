// Serving pools, domain connections and project scope against the test cluster.

#include "qx/common/executors.hpp"
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "qx/common/logging.hpp"
#include "qx/database/serving.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/postgres.hpp"

namespace serving_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals; // g++ 12 rejects array operands in coroutine frames
using qx::database::DbError;
using qx::database::DomainConnection;
using qx::database::PgConnection;
using qx::database::ServingPool;
using qx::database::ServingPoolSettings;
using qx::testing::run_async;

// A schema of the test's own, with one project-scoped table behind the row-level policy.
class Serving : public ::testing::Test {
protected:
  // The owner role runs this script, while the pools' statements run as the app role. PostgreSQL
  // does not hold a table's owner to its row policies, so the seed rows a1 and b1 go in without a
  // scope, but the app role sees rows through the policy. The process id in the name keeps
  // concurrent runs apart, and the leading DROP clears what a killed run with the same id left
  // behind.
  static void SetUpTestSuite() {
    const auto& pg = qx::testing::postgres();
    schema_ = "serving_" + std::to_string(::getpid());
    std::string app = pg.app_role;
    // With its second argument true, current_setting gives NULL instead of an error for a setting
    // that was never made. The policy's comparison is then not true, which hides the row, and the
    // project_id default is NULL, which NOT NULL refuses. The policy has no WITH CHECK, so its
    // USING condition is applied to inserted rows too.
    script("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE; CREATE SCHEMA " + schema_ + "; GRANT USAGE ON SCHEMA " +
           schema_ + " TO " + app + "; CREATE TABLE " + schema_ +
           ".items (project_id text NOT NULL DEFAULT current_setting('app.project_id', true), name text); "
           "ALTER TABLE " +
           schema_ + ".items ENABLE ROW LEVEL SECURITY; CREATE POLICY scope ON " + schema_ +
           ".items USING (current_setting('app.bypass_rls', true) = 'on' OR project_id = "
           "current_setting('app.project_id', true)); GRANT SELECT, INSERT ON " +
           schema_ + ".items TO " + app + "; INSERT INTO " + schema_ + ".items VALUES ('a', 'a1'), ('b', 'b1')");
  }
  static void TearDownTestSuite() { script("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE"); }

  // Runs on a connection of its own, outside any pool. A failure is thrown out of the coroutine
  // with the server's text, so a broken setup does not pass for an empty schema.
  static void script(const std::string& sql) {
    const auto& pg = qx::testing::postgres();
    run_async([&]() -> asio::awaitable<int> {
      auto c = co_await PgConnection::connect(pg.settings(pg.owner_role, pg.owner_password), 5s);
      if (!c)
        throw std::runtime_error(c.error().text);
      auto r = co_await (*c)->execute_script(sql);
      if (!r)
        throw std::runtime_error(r.error().text);
      co_return 0;
    });
  }

  // The login is the owner's and app_role names the role to switch to, so a pool that failed to
  // switch would escape the row policy. The limit of 3 connections is what the read-only pool
  // gets; the read-write pool stays at one whatever is set here.
  static ServingPoolSettings settings() {
    const auto& pg = qx::testing::postgres();
    ServingPoolSettings s;
    s.connection = pg.settings(pg.owner_role, pg.owner_password);
    s.pool.max_connections = 3;
    s.pool.acquire_timeout = 2s;
    s.schema = schema_;
    s.app_role = pg.app_role;
    return s;
  }

  // For tests where opening is not the subject: a refused opening becomes an exception with the
  // error's message.
  static asio::awaitable<std::shared_ptr<ServingPool>> must_open(ServingPoolSettings s) {
    auto p = co_await qx::database::open_serving_pool(std::move(s));
    if (!p)
      throw std::runtime_error(p.error().message());
    co_return *p;
  }

  // The names visible to the connection under its current scope, sorted so that they can be
  // compared as one text, such as "a1,b1". string_agg over no rows is NULL, which coalesce turns
  // into an empty text. The table name carries no schema, so it is found through the connection's
  // own schema setting.
  static asio::awaitable<std::string> names(PgConnection& c) {
    auto r = co_await c.query("SELECT coalesce(string_agg(name, ',' ORDER BY name), '') FROM items");
    if (!r)
      throw std::runtime_error(r.error().text);
    co_return std::string(r->value(0, 0));
  }

  // Set once in SetUpTestSuite, before settings() reads it, and used again to drop the schema at
  // the end.
  static inline std::string schema_;
};

TEST_F(Serving, PoolSizesAreCheckedBeforeConnecting) {
  struct Case {
    std::uint32_t max, min;
    std::string code;
  };
  // A maximum of 0 is refused by itself, and a minimum of 5 over a maximum of 4 is refused for the
  // pair. Since the host cannot be reached, a check made after connecting would show up as a
  // connection failure with another code.
  for (const auto& c : {Case{0, 0, "DbError::0001"}, Case{4, 5, "DbError::0002"}}) {
    auto s = settings();
    s.connection = {{"host", "/nonexistent"}}; // never reached
    s.pool.max_connections = c.max;
    s.pool.min_connections = c.min;
    auto r = run_async([&]() { return qx::database::open_serving_pool(s); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(qx::QxError(std::move(r).error()).code(), c.code);
  }
  // Here the connection settings are good, so the absent schema is the one thing left to refuse.
  auto no_schema = settings();
  no_schema.schema.reset();
  auto r = run_async([&]() { return qx::database::open_serving_pool(no_schema); });
  EXPECT_EQ(r.error().variant, DbError::Variant::MissingSchema);
}

// The role is tried while the pool opens, so a wrong name is reported there and not by the first
// query. The message has to name both the role and the schema.
TEST_F(Serving, UnknownAppRoleFailsTheProbe) {
  auto s = settings();
  s.app_role = "no_such_role";
  auto r = run_async([&]() { return qx::database::open_serving_pool(s); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().variant, DbError::Variant::AppRoleNotSwitchable);
  EXPECT_NE(r.error().message().find("'no_such_role'"), std::string::npos);
  EXPECT_NE(r.error().message().find(schema_), std::string::npos);

  // The same call with a good role but no server gives a different variant, so the two causes can
  // be told apart.
  auto unreachable = settings();
  unreachable.connection = {{"host", "/nonexistent"}, {"port", "1"}};
  auto down = run_async([&]() { return qx::database::open_serving_pool(unreachable); });
  EXPECT_EQ(down.error().variant, DbError::Variant::FailedToConnectToDatabase);
}

TEST_F(Serving, OpeningLogsNeitherUserNorPassword) {
  // The capture has to exist before the pool is opened, because the lines checked below are
  // written during opening.
  qx::testing::LogCapture log({&qx::common::log_target("qx_database::pool::serving")});
  run_async([&]() -> asio::awaitable<int> {
    auto pool = co_await must_open(settings());
    co_return 0;
  });
  const auto& pg = qx::testing::postgres();
  EXPECT_TRUE(log.contains("db.pool.connect: opening serving pool"));
  EXPECT_TRUE(log.contains("Connecting postgres pool (user/password redacted)"));
  // The two positive checks above come first for a reason: with nothing captured, these absence
  // checks would pass without proving anything. The role name is looked for in its "user=" form,
  // so the bare name elsewhere in the log does not fail the test.
  EXPECT_FALSE(log.contains(pg.owner_password));
  EXPECT_FALSE(log.contains("user=" + pg.owner_role));
}

TEST_F(Serving, ReadPoolRefusesWritesAndWritePoolHasOneConnection) {
  run_async([&]() -> asio::awaitable<int> {
    auto pool = co_await must_open(settings());
    // The settings ask for 3 connections and the read-write pool still has 1. Many tests below
    // rely on this: a second write transaction waits until the first has given the connection
    // back.
    EXPECT_EQ(pool->rw->options().max_connections, 1u);
    EXPECT_EQ(pool->ro->options().max_connections, 3u);

    // The scope is bypassed before the insert so that the row policy has no ground to refuse it.
    // What remains is SQLSTATE 25006, a write in a read-only transaction.
    auto read = (co_await qx::database::begin_read(*pool)).value();
    (co_await qx::database::bypass_project_scope(read.connection())).value();
    auto refused = co_await read.connection().query("INSERT INTO items (project_id, name) VALUES ('a', 'x')");
    EXPECT_EQ(refused.error().sqlstate, "25006"s);

    auto write = (co_await qx::database::begin_write(*pool)).value();
    // The connection logged in as the owner, so seeing the app role here proves that the switch
    // took place and that the row policy binds the statements of the pool.
    auto who = (co_await write.connection().query("SELECT current_user")).value();
    EXPECT_EQ(std::string(who.value(0, 0)), qx::testing::postgres().app_role);
    co_return 0;
  });
}

TEST_F(Serving, ProjectScopeShowsOnlyThatProjectAndEndsWithTheTransaction) {
  run_async([&]() -> asio::awaitable<int> {
    auto pool = co_await must_open(settings());
    {
      // This transaction must end with its block, since the one below needs the same connection
      // and would otherwise wait for it until the acquire timeout.
      auto tx = (co_await qx::database::begin_write(*pool)).value();
      (co_await qx::database::set_project_scope(tx.connection(), "a")).value();
      auto a = co_await names(tx.connection());
      EXPECT_EQ(a, "a1"s);
      (co_await tx.connection().query("INSERT INTO items (name) VALUES ('a2')")).value(); // project from the scope
      (co_await qx::database::bypass_project_scope(tx.connection())).value();
      // The bypass replaces the scope within the same transaction. It shows b1 from the other
      // project and also a2, whose project came from the column default while the scope was "a".
      auto all = co_await names(tx.connection());
      EXPECT_EQ(all, "a1,a2,b1"s);
      (co_await qx::database::set_project_scope(tx.connection(), "it's")).value(); // quotes are only data
      // An empty result says two things: the quote did not break the statement, and setting a
      // scope ended the bypass made before it, which would have shown all three rows.
      auto none = co_await names(tx.connection());
      EXPECT_EQ(none, ""s);
    }                                                              // rolled back: a2 was never stored
    auto tx = (co_await qx::database::begin_write(*pool)).value(); // the same single connection
    // Neither the scope nor the bypass of the previous transaction may survive on the reused
    // connection. With no scope the policy matches no row, so forgetting the scope hides data
    // instead of exposing it.
    auto unscoped = co_await names(tx.connection());
    EXPECT_EQ(unscoped, ""s);
    (co_await qx::database::bypass_project_scope(tx.connection())).value();
    // The bypass shows what is really stored: a2 is gone, since the first transaction was dropped
    // without a commit.
    auto all = co_await names(tx.connection());
    EXPECT_EQ(all, "a1,b1"s);
    co_return 0;
  });
}

TEST_F(Serving, ScopedBeginOpensTheTransactionWithItsScope) {
  run_async([&]() -> asio::awaitable<int> {
    auto pool = co_await must_open(settings());
    const std::string project = "a";
    const std::array<bool, 2> writes{false, true};
    for (bool write : writes) {
      {
        // The project is passed by pointer, where null has a meaning of its own, tested below. The
        // inner block gives the connection back before the next begin, which the one-connection
        // write pool needs.
        auto tx = (co_await qx::database::begin_scoped(*pool, write, &project)).value();
        EXPECT_EQ(tx.connection().state(), PgConnection::State::InTransaction);
        auto a = co_await names(tx.connection());
        EXPECT_EQ(a, "a1"s);
        // The same call serves both pools, so the server is asked which kind of transaction was
        // opened: "on" for write false, "off" for write true.
        auto read_only = (co_await tx.connection().query("SHOW transaction_read_only")).value();
        EXPECT_EQ(std::string(read_only.value(0, 0)), write ? "off"s : "on"s);
        // No statement of either pool is compiled to machine code.
        auto jit = (co_await tx.connection().query("SHOW jit")).value();
        EXPECT_EQ(std::string(jit.value(0, 0)), "off"s);
      }
      // A null project means a bypass and not a missing scope: both projects' rows appear, where a
      // transaction without any scope would see none.
      auto tx = (co_await qx::database::begin_scoped(*pool, write, nullptr)).value();
      auto all = co_await names(tx.connection());
      EXPECT_EQ(all, "a1,b1"s);
    }
    // Without a connection the failure is the begin's, not the scope's.
    pool->ro->close();
    // The error carries a scoping flag next to the driver's error. With the pool closed there is
    // no connection on which a scope could fail, so the flag must be false and the kind
    // PoolClosed.
    auto closed = co_await qx::database::begin_scoped(*pool, false, &project);
    EXPECT_FALSE(closed.has_value());
    EXPECT_FALSE(closed.error().scoping);
    EXPECT_EQ(closed.error().error.kind, qx::database::PgError::Kind::PoolClosed);
    co_return 0;
  });
}

// The server's view of a backend's session: "idle", "idle in transaction", ...
asio::awaitable<std::string> session_state(PgConnection& observer, const std::string& pid) {
  // The question goes through a separate connection, because a backend asked about itself would
  // report the running query. max() returns a row even when no session has this pid, and its NULL
  // then reads as 'gone'. The pid travels as text and is cast on the server.
  std::vector<qx::database::PgParam> params{pid};
  auto r =
      (co_await observer.query("SELECT coalesce(max(state), 'gone') FROM pg_stat_activity WHERE pid = $1::int", params))
          .value();
  co_return std::string(r.value(0, 0));
}

TEST_F(Serving, ATransactionBeginsOnTheServerWithItsFirstStatement) {
  run_async([&]() -> asio::awaitable<int> {
    const auto& pg = qx::testing::postgres();
    auto observer = (co_await PgConnection::connect(pg.settings(pg.owner_role, pg.owner_password), 5s)).value();
    auto s = settings();
    // One connection in the read-only pool as well, so that each begin in the loop gets the same
    // backend and the pid recorded first stays the one to watch.
    s.pool.max_connections = 1;
    auto pool = co_await must_open(s);
    const std::string project = "a";
    const std::array<bool, 2> writes{false, true};
    for (bool write : writes) {
      std::string pid;
      {
        auto tx = (co_await qx::database::begin_scoped(*pool, write, &project)).value();
        // This is the client's own view: the connection counts as in a transaction from the begin
        // on, although the server has not been told yet.
        EXPECT_EQ(tx.connection().state(), PgConnection::State::InTransaction);
        // The first statement of the transaction, and so the one that carries the held-back BEGIN
        // and scope with it. The pid is copied into a string because it is used after this
        // transaction has ended.
        pid = std::string((co_await tx.connection().query("SELECT pg_backend_pid()::text")).value().value(0, 0));
        // The BEGIN and the scope went out with that statement.
        EXPECT_EQ(co_await session_state(*observer, pid), "idle in transaction"s);
        // The scope must have arrived together with the BEGIN, or the policy would hide a1.
        auto a = co_await names(tx.connection());
        EXPECT_EQ(a, "a1"s);
        auto read_only = (co_await tx.connection().query("SHOW transaction_read_only")).value();
        EXPECT_EQ(std::string(read_only.value(0, 0)), write ? "off"s : "on"s);
      }
      // A transaction that runs nothing never reaches the server, and leaves nothing behind.
      {
        auto tx = (co_await qx::database::begin_scoped(*pool, write, &project)).value();
        // The server still shows the session as idle after the begin. The commit that follows has
        // nothing to commit and must succeed all the same.
        EXPECT_EQ(co_await session_state(*observer, pid), "idle"s);
        EXPECT_TRUE((co_await tx.commit()).has_value());
      }
      { auto tx = (co_await qx::database::begin_scoped(*pool, write, &project)).value(); } // dropped unused
      // The pool's only connection comes back here after both unused transactions. Its client
      // state and the server's view must agree on idle; a BEGIN still held back would otherwise go
      // out with the next user's statement.
      auto c = (co_await (write ? pool->rw : pool->ro)->acquire()).value();
      EXPECT_EQ(c->state(), PgConnection::State::Idle);
      EXPECT_EQ(co_await session_state(*observer, pid), "idle"s);
    }

    // A failing first statement fails the transaction it began, which is rolled back: on the
    // read-only pool a write is refused, on the read-write pool a write that fails leaves no row.
    {
      // The INSERT is the first statement, so the BEGIN leaves with it. The reported error must be
      // the statement's own, and the state must turn to Failed although the transaction was begun
      // in the same step.
      auto tx = (co_await qx::database::begin_read(*pool)).value();
      auto refused = co_await tx.connection().query("INSERT INTO items (project_id, name) VALUES ('a', 'ro')");
      EXPECT_EQ(refused.error().sqlstate, "25006"s);
      EXPECT_EQ(tx.connection().state(), PgConnection::State::Failed);
    }
    {
      auto tx = (co_await qx::database::begin_scoped(*pool, true, &project)).value();
      // RETURNING is computed after the row is inserted, so 1 / 0 fails a statement that has
      // already written. SQLSTATE 22012 is division by zero.
      auto failed = co_await tx.connection().query("INSERT INTO items (name) VALUES ('rw') RETURNING 1 / 0");
      EXPECT_EQ(failed.error().sqlstate, "22012"s);
    }
    {
      auto tx = (co_await qx::database::begin_scoped(*pool, true, nullptr)).value();
      // Read through a bypass on the same connection: neither 'ro' nor 'rw' was stored.
      auto all = co_await names(tx.connection());
      EXPECT_EQ(all, "a1,b1"s);
      // A written row takes its project from the scope that went out before it.
      (co_await qx::database::set_project_scope(tx.connection(), "b")).value();
      (co_await tx.connection().query("INSERT INTO items (name) VALUES ('b2')")).value();
      (co_await qx::database::bypass_project_scope(tx.connection())).value();
      // The bypass is requested after the insert, so a project of b shows that the scope in force
      // when the row was written was the one set just before it.
      auto projects = (co_await tx.connection().query("SELECT project_id FROM items WHERE name = 'b2'")).value();
      EXPECT_EQ(std::string(projects.value(0, 0)), "b"s);
    } // rolled back
    {
      // The server status check reaches the server: its BEGIN goes out on its own.
      DomainConnection<qx::database::Apiserver> handle(pool);
      EXPECT_TRUE((co_await handle.check_connection()).has_value());
      auto pid = (co_await handle.connection()->query("SELECT pg_backend_pid()::text")).value();
      EXPECT_EQ(co_await session_state(*observer, std::string(pid.value(0, 0))), "idle in transaction"s);
      // Within a transaction now() stays at its start, while statement_timestamp() moves on with
      // each statement sent. Outside one the two would be equal, so "true" means that the
      // transaction opened by the check is still running and began before this statement.
      auto started = (co_await handle.connection()->query("SELECT (now() < statement_timestamp())::text")).value();
      EXPECT_EQ(std::string(started.value(0, 0)), "true"s);
    }
    co_return 0;
  });
}

TEST_F(Serving, PoolHandleBeginsOneReadTransactionOnFirstUse) {
  run_async([&]() -> asio::awaitable<int> {
    auto pool = co_await must_open(settings());
    DomainConnection<qx::database::Apiserver> handle(pool);
    // A handle made from a pool holds no connection, and connection() is null until materialise()
    // or another first use has begun the transaction. Code that dereferences it earlier would
    // fail.
    EXPECT_EQ(handle.kind(), decltype(handle)::Kind::Pool);
    EXPECT_EQ(handle.connection(), nullptr);
    (co_await handle.materialise()).value();
    EXPECT_EQ(handle.kind(), decltype(handle)::Kind::Transaction);
    auto first =
        (co_await handle.connection()->query("SELECT txid_current_if_assigned() IS NULL, pg_backend_pid()")).value();
    (co_await handle.materialise()).value(); // nothing more to do
    // The same backend answers before and after the second materialise(), so the handle kept its
    // transaction instead of taking another connection from the pool.
    auto second = (co_await handle.connection()->query("SELECT pg_backend_pid()")).value();
    EXPECT_EQ(std::string(first.value(0, 1)), std::string(second.value(0, 0)));

    auto check = co_await handle.check_connection();
    EXPECT_TRUE(check.has_value());
    co_return 0;
  });
}

TEST_F(Serving, SlowWriteStartIsLogged) {
  // Captured from the start so that the first, quick begin can be shown to log nothing.
  qx::testing::LogCapture log({&qx::common::log_target("qx_database::pool::serving")});
  run_async(
      [&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        auto patient = settings();
        patient.pool.acquire_timeout = 20s; // the commit below may come late on a loaded machine
        auto pool = co_await must_open(patient);
        auto first = (co_await qx::database::begin_write(*pool)).value();
        EXPECT_FALSE(log.contains("slow transaction start"));
        // The holder runs on a strand of its own, so its timer and commit go on while this
        // coroutine waits for the connection. The lambda itself is handed to co_spawn, not the
        // result of calling it, so the closure that owns the transaction lives as long as its
        // coroutine.
        asio::co_spawn(
            qx::common::fresh_strand(ex),
            [&, tx = std::move(first)]() mutable -> asio::awaitable<void> {
              // Holding the only write connection for 150 ms makes the second begin wait about
              // that long, which is enough to be logged as slow.
              asio::steady_timer hold(co_await asio::this_coro::executor, 150ms);
              co_await hold.async_wait(asio::use_awaitable);
              (co_await tx.commit()).value();
            },
            asio::detached);
        auto second = co_await qx::database::begin_write(*pool); // waits for the one connection
        EXPECT_TRUE(second.has_value());
        co_return 0;
      },
      2);
  EXPECT_TRUE(log.contains("db.pool.begin: slow transaction start elapsed_ms=")) << log.text();
}

// The plan cache mode, the compilation, the parallel workers and the sequential scans a statement of
// the connection runs with, as one text.
asio::awaitable<qx::database::PgResultOf<qx::database::PgRows>> settings_seen(PgConnection& conn) {
  // The tests cut this text at its spaces, so the order is fixed: plan mode first, sequential
  // scans last. With "auto off 2 on", the plan mode is "auto" and the last word is "on".
  co_return co_await conn.query("SELECT current_setting('plan_cache_mode') || ' ' || current_setting('jit') || ' ' || "
                                "current_setting('max_parallel_workers_per_gather') || ' ' || "
                                "current_setting('enable_seqscan')");
}

// The statement run on the generic plan sees the settings (the generic plan, no compilation, no
// parallel workers), the transaction's next statement does not, and outside a transaction nothing is
// set. A statement that fails leaves a connection the pool takes back and hands out clean.
TEST_F(Serving, AGenericPlanHoldsForItsStatementOnlyAndOnlyInATransaction) {
  run_async([&]() -> asio::awaitable<int> {
    auto pool = co_await must_open(settings());
    // The awaitable returned here does not start until it is awaited, so a helper given mode(db)
    // can apply its settings before the probe runs. connection() is evaluated at once, however, so
    // the handle must already hold a connection.
    const auto mode = [&](DomainConnection<qx::database::Apiserver>& db) { return settings_seen(*db.connection()); };
    std::string usual; // the cluster's own setting
    {
      // Read outside any transaction, in a block that returns the connection before begin_write
      // needs it.
      auto conn = (co_await pool->rw->acquire()).value();
      usual = std::string((co_await settings_seen(*conn)).value().value(0, 0));
    }
    // If the cluster already ran with these values, the comparisons below could not tell a set
    // value from a usual one.
    EXPECT_NE(usual, "force_generic_plan off 0 on"s);
    {
      DomainConnection<qx::database::Apiserver> db((co_await qx::database::begin_write(*pool)).value());
      auto first = (co_await qx::database::on_generic_plan(db, mode(db))).value();
      EXPECT_EQ(std::string(first.value(0, 0)), "force_generic_plan off 0 on"s);
      auto next = (co_await mode(db)).value();
      EXPECT_EQ(std::string(next.value(0, 0)), usual);
      // A second use in the same transaction must set everything again after the first was put
      // back.
      auto again = (co_await qx::database::on_generic_plan(db, mode(db))).value();
      EXPECT_EQ(std::string(again.value(0, 0)), "force_generic_plan off 0 on"s);
      // count(*) over no rows is 0, and because the divisor comes from a subquery the division
      // fails while the statement runs, not while it is planned. The transaction is left failed
      // with the helper's settings in play.
      auto failed = co_await qx::database::on_generic_plan(
          db, db.connection()->query("SELECT 1 / (SELECT count(*) FROM items WHERE false)"));
      EXPECT_FALSE(failed.has_value());
    }
    // The write pool has one connection, so this is the one whose transaction just failed. It must
    // come back idle and without leftover settings.
    DomainConnection<qx::database::Apiserver> outside((co_await pool->rw->acquire()).value());
    EXPECT_EQ(outside.connection()->state(), PgConnection::State::Idle);
    auto plain = (co_await qx::database::on_generic_plan(outside, mode(outside))).value();
    EXPECT_EQ(std::string(plain.value(0, 0)), usual);
    // Still idle after the helper: it did not open a transaction in order to have somewhere to put
    // its settings.
    EXPECT_EQ(outside.connection()->state(), PgConnection::State::Idle);
    co_return 0;
  });
}

// A statement run without compilation sees neither compilation nor parallel workers but keeps the
// plans the database chooses per call; the transaction's next statement runs with the usual settings,
// and outside a transaction nothing is set.
TEST_F(Serving, NoCompilationHoldsForItsStatementOnlyAndOnlyInATransaction) {
  run_async([&]() -> asio::awaitable<int> {
    auto pool = co_await must_open(settings());
    const auto mode = [&](DomainConnection<qx::database::Apiserver>& db) { return settings_seen(*db.connection()); };
    std::string usual;
    {
      auto conn = (co_await pool->rw->acquire()).value();
      usual = std::string((co_await settings_seen(*conn)).value().value(0, 0));
    }
    // The part before the first space, for example "auto" from "auto off 2 on". The helper must
    // leave it alone, so the expected text becomes "auto off 0 on".
    const std::string plan_mode = usual.substr(0, usual.find(' '));
    // Guards the test's meaning: compilation, workers or scans must usually differ from what the
    // helper sets, or its effect could not be seen.
    EXPECT_NE(usual, plan_mode + " off 0 on");
    {
      DomainConnection<qx::database::Apiserver> db((co_await qx::database::begin_write(*pool)).value());
      auto first = (co_await qx::database::without_compilation(db, mode(db))).value();
      EXPECT_EQ(std::string(first.value(0, 0)), plan_mode + " off 0 on");
      auto next = (co_await mode(db)).value();
      EXPECT_EQ(std::string(next.value(0, 0)), usual);
    }
    DomainConnection<qx::database::Apiserver> outside((co_await pool->rw->acquire()).value());
    auto plain = (co_await qx::database::without_compilation(outside, mode(outside))).value();
    EXPECT_EQ(std::string(plain.value(0, 0)), usual);
    EXPECT_EQ(outside.connection()->state(), PgConnection::State::Idle);
    co_return 0;
  });
}

// Settings held back one after another leave as one statement, each with the value given last, so
// that a statement's settings put back and the next one's make one statement; a statement held back
// between settings keeps its place among them: a setting made before a savepoint survives a rollback
// to it, and one made after it does not.
TEST_F(Serving, SettingsHeldBackTogetherLeaveAsOneStatementInTheirPlace) {
  run_async([&]() -> asio::awaitable<int> {
    auto pool = co_await must_open(settings());
    auto conn = (co_await pool->rw->acquire()).value();
    const std::string usual((co_await settings_seen(*conn)).value().value(0, 0));
    const std::string plan_mode = usual.substr(0, usual.find(' '));
    // An acquired connection is in no transaction, so one is opened by hand. The settings deferred
    // below last no longer than it does.
    EXPECT_TRUE((co_await conn->query("BEGIN")).has_value());

    conn->defer_setting("jit", "off");
    conn->defer_setting("enable_seqscan", "off");
    conn->defer_setting("max_parallel_workers_per_gather", "0");
    // No value means putting the setting back to its usual one. It replaces the "off" given for
    // jit above, and the three settings stay merged in one held-back statement.
    conn->defer_setting("jit", std::nullopt);
    EXPECT_EQ(conn->deferred_count(), 1U);
    // The second word of the text. For "auto off 2 on" the search starts at 5 and finds the space
    // at 8, so the length is 8 - 4 - 1 = 3 and the result is "off".
    const std::string jit =
        usual.substr(plan_mode.size() + 1, usual.find(' ', plan_mode.size() + 1) - plan_mode.size() - 1);
    // This query sends what was held back before it runs, so it already sees 0 workers and scans
    // off, with jit at its usual value.
    EXPECT_EQ(std::string((co_await settings_seen(*conn)).value().value(0, 0)), plan_mode + " " + jit + " 0 off");

    conn->defer_setting("enable_seqscan", std::nullopt);
    conn->defer("SAVEPOINT held_back");
    conn->defer_setting("enable_seqscan", "off");
    // Three statements: a setting, the savepoint, a setting. Merging the two enable_seqscan values
    // across the savepoint would give a smaller count and lose the value that a rollback to it
    // must restore.
    EXPECT_EQ(conn->deferred_count(), 3U);
    EXPECT_EQ(std::string((co_await settings_seen(*conn)).value().value(0, 0)), plan_mode + " " + jit + " 0 off");
    EXPECT_TRUE((co_await conn->query("ROLLBACK TO SAVEPOINT held_back")).has_value());
    // The rollback undoes the "off" made after the savepoint and returns to the "on" made before
    // it. The 0 workers were set earlier still and remain.
    EXPECT_EQ(std::string((co_await settings_seen(*conn)).value().value(0, 0)), plan_mode + " " + jit + " 0 on");
    EXPECT_TRUE((co_await conn->query("ROLLBACK")).has_value());
    // The end of the transaction takes all the settings with it, leaving the text read at the
    // start.
    EXPECT_EQ(std::string((co_await settings_seen(*conn)).value().value(0, 0)), usual);
    co_return 0;
  });
}

// The sorts, bitmap scans and merge joins a statement of the connection runs with, as one text.
asio::awaitable<qx::database::PgResultOf<qx::database::PgRows>> order_seen(PgConnection& conn) {
  // Four planner switches in a fixed order: sort, incremental sort, bitmap scan, merge join.
  // Usually this reads "on on on on".
  co_return co_await conn.query("SELECT current_setting('enable_sort') || ' ' || "
                                "current_setting('enable_incremental_sort') || ' ' || "
                                "current_setting('enable_bitmapscan') || ' ' || current_setting('enable_mergejoin')");
}

// A statement read by index sees sequential scans off (and, on the generic plan, that plan's
// settings too); one read in index order sees sorts, plain and incremental, bitmap scans and merge
// joins off. The transaction's next statement runs with the usual settings, and outside a transaction
// nothing is set.
TEST_F(Serving, ReadsByIndexOrInIndexOrderHoldForTheirStatementOnlyAndOnlyInATransaction) {
  run_async([&]() -> asio::awaitable<int> {
    auto pool = co_await must_open(settings());
    using Db = DomainConnection<qx::database::Apiserver>;
    using Probe = std::function<asio::awaitable<qx::database::PgResultOf<qx::database::PgRows>>(Db&)>;
    // Both probes have the same std::function type, so the table below can hold them side by side
    // with the helpers that run them.
    const Probe mode = [&](Db& db) { return settings_seen(*db.connection()); };
    const Probe order = [&](Db& db) { return order_seen(*db.connection()); };
    std::string usual;
    {
      auto conn = (co_await pool->rw->acquire()).value();
      usual = std::string((co_await settings_seen(*conn)).value().value(0, 0));
    }
    // Everything before the last space, for example "auto off 2" from "auto off 2 on". by_index
    // may change the last word alone, so its expected text is this plus " off".
    const std::string untouched = usual.substr(0, usual.rfind(' '));
    EXPECT_EQ(usual, untouched + " on");
    // run sends the probe through the helper under test and must give seen; probe sends it plainly
    // and must give usual.
    struct Case {
      std::string name;
      Probe probe;
      Probe run;
      std::string seen;
      std::string usual;
    };
    // The run lambdas refer to mode and order by reference, so both must outlive this table. The
    // generic plan case replaces all four words, while the index order case is read with the other
    // probe, since it changes other switches.
    const std::vector<Case> cases = {
        {"by_index", mode, [&](Db& db) { return qx::database::by_index(db, mode(db)); }, untouched + " off", usual},
        {"generic_plan_by_index", mode, [&](Db& db) { return qx::database::on_generic_plan_by_index(db, mode(db)); },
         "force_generic_plan off 0 off", usual},
        {"in_index_order", order, [&](Db& db) { return qx::database::in_index_order(db, order(db)); },
         "off off off off", "on on on on"},
    };
    for (const Case& c : cases) {
      {
        // Built from a begun transaction, so connection() is already set when a case's probe
        // dereferences it.
        Db db((co_await qx::database::begin_write(*pool)).value());
        auto first = (co_await c.run(db)).value();
        EXPECT_EQ(std::string(first.value(0, 0)), c.seen) << c.name;
        auto next = (co_await c.probe(db)).value();
        EXPECT_EQ(std::string(next.value(0, 0)), c.usual) << c.name;
      }
      // Declared after the block above, whose end frees the single write connection, and released
      // at the end of the iteration for the next case's transaction.
      Db outside((co_await pool->rw->acquire()).value());
      auto plain = (co_await c.run(outside)).value();
      EXPECT_EQ(std::string(plain.value(0, 0)), c.usual) << c.name;
      EXPECT_EQ(outside.connection()->state(), PgConnection::State::Idle) << c.name;
    }
    co_return 0;
  });
}

} // namespace serving_test
