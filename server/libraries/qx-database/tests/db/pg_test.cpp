// The driver against the test cluster: statements, failures, pools and transactions.

#include "qx/common/executors.hpp"
#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "qx/common/logging.hpp"
#include "qx/database/pool.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/postgres.hpp"

namespace pg_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals; // g++ 12 rejects array operands in coroutine frames
using qx::database::PgConnection;
using qx::database::PgError;
using qx::database::PgPool;
using qx::database::PgSettings;
using qx::database::PgTransaction;
using qx::database::PoolOptions;
using qx::testing::run_async;

// Braced lists inside a co_await expression trip g++ 12; these build the vectors instead.
template <class... A> std::vector<qx::database::PgParam> params(A&&... a) {
  std::vector<qx::database::PgParam> v;
  (v.emplace_back(std::forward<A>(a)), ...);
  return v;
}
template <class... A> std::vector<std::string> statements(A&&... a) { return {std::string(std::forward<A>(a))...}; }

PgSettings app() {
  const auto& pg = qx::testing::postgres();
  return pg.settings(pg.app_role, pg.app_password);
}
PgSettings owner() {
  const auto& pg = qx::testing::postgres();
  return pg.settings(pg.owner_role, pg.owner_password);
}
PgSettings superuser() {
  const auto& pg = qx::testing::postgres();
  return pg.settings(pg.superuser, "");
}

asio::awaitable<std::unique_ptr<PgConnection>> must_connect(PgSettings s) {
  auto c = co_await PgConnection::connect(s, 5s);
  if (!c)
    throw std::runtime_error(c.error().text);
  co_return std::move(*c);
}

asio::awaitable<std::string> scalar(PgConnection& c, std::string sql, std::vector<qx::database::PgParam> params = {}) {
  auto r = co_await c.query(sql, params);
  if (!r)
    throw std::runtime_error(r.error().text);
  co_return std::string(r->value(0, 0));
}

TEST(PgConnection, RunsStatementsWithBoundValues) {
  run_async([]() -> asio::awaitable<int> {
    auto c = co_await must_connect(app());
    auto r = co_await c->query("SELECT $1::int + $2::int AS sum, $3::text IS NULL AS missing, $4::text AS quoted",
                               params("2", "3", std::nullopt, "O'Brien; DROP TABLE x --"));
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(r->rows(), 1);
    EXPECT_EQ(r->value(0, r->column("sum")), "5"s);
    EXPECT_EQ(r->value(0, r->column("missing")), "t"s);
    EXPECT_EQ(r->value(0, r->column("quoted")), "O'Brien; DROP TABLE x --"s);
    EXPECT_EQ(r->column("nope"), -1);
    // The same text again runs the statement prepared the first time.
    {
      auto awaited = co_await scalar(*c, "SELECT $1::int + $2::int AS sum", params("40", "2"));
      EXPECT_EQ(awaited, "42"s);
    }
    {
      auto awaited = co_await scalar(*c, "SELECT $1::int + $2::int AS sum", params("1", "1"));
      EXPECT_EQ(awaited, "2"s);
    }
    co_return 0;
  });
}

TEST(PgConnection, RefusedStatementCarriesItsSqlstateAndLeavesTheConnectionUsable) {
  run_async([]() -> asio::awaitable<int> {
    auto c = co_await must_connect(app());
    auto missing = co_await c->query("SELECT * FROM no_such_table");
    EXPECT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, PgError::Kind::Statement);
    EXPECT_EQ(missing.error().sqlstate, "42P01"s);
    EXPECT_NE(missing.error().text.find("no_such_table"), std::string::npos);

    auto bad_value = co_await c->query("SELECT $1::int", params("twelve"));
    EXPECT_EQ(bad_value.error().sqlstate, "22P02"s);

    EXPECT_EQ(c->state(), PgConnection::State::Idle);
    {
      auto awaited = co_await scalar(*c, "SELECT 1");
      EXPECT_EQ(awaited, "1"s);
    }
    co_return 0;
  });
}

TEST(PgConnection, ScriptsSumTheRowsOfEveryStatement) {
  run_async([]() -> asio::awaitable<int> {
    auto c = co_await must_connect(app());
    auto n = co_await c->execute_script("CREATE TEMP TABLE t (v int); INSERT INTO t VALUES (1), (2); "
                                        "UPDATE t SET v = v + 1; DELETE FROM t WHERE v = 99");
    EXPECT_EQ(n.value(), 4u);
    auto failed = co_await c->execute_script("INSERT INTO t VALUES (3); SELECT 1/0; INSERT INTO t VALUES (4)");
    EXPECT_EQ(failed.error().sqlstate, "22012"s);
    auto count = co_await scalar(*c, "SELECT count(*) FROM t");
    EXPECT_EQ(count, "2"s); // the script ran as one transaction
    co_return 0;
  });
}

TEST(PgConnection, PingIsAnEmptyExchangeAndFailsOnADeadConnection) {
  run_async([]() -> asio::awaitable<int> {
    auto c = co_await must_connect(app());
    auto idle = co_await c->ping();
    EXPECT_TRUE(idle.has_value());
    EXPECT_EQ(c->state(), PgConnection::State::Idle);
    // Inside a transaction, even a failed one, the ping runs nothing that touches it.
    (void)co_await c->execute_script("BEGIN");
    auto in_transaction = co_await c->ping();
    EXPECT_TRUE(in_transaction.has_value());
    EXPECT_EQ(c->state(), PgConnection::State::InTransaction);
    (void)co_await c->execute_script("SELECT 1/0");
    auto in_failed = co_await c->ping();
    EXPECT_TRUE(in_failed.has_value());
    EXPECT_EQ(c->state(), PgConnection::State::Failed);
    (void)co_await c->execute_script("ROLLBACK");

    std::string pid = co_await scalar(*c, "SELECT pg_backend_pid()::text");
    auto admin = co_await must_connect(superuser());
    {
      auto awaited = co_await scalar(*admin, "SELECT pg_terminate_backend($1::int, 5000)::text", params(pid));
      EXPECT_EQ(awaited, "true"s);
    }
    auto dead = co_await c->ping();
    EXPECT_FALSE(dead.has_value());
    if (!dead) {
      EXPECT_FALSE(dead.error().text.empty());
    }
    EXPECT_EQ(c->state(), PgConnection::State::Broken);
    co_return 0;
  });
}

TEST(PgConnection, ConnectFailuresAreValues) {
  const auto& pg = qx::testing::postgres();
  run_async([&]() -> asio::awaitable<int> {
    auto wrong = co_await PgConnection::connect(pg.settings(pg.app_role, "wrong"), 5s);
    EXPECT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().kind, PgError::Kind::Connect);
    EXPECT_NE(wrong.error().text.find("password authentication failed"), std::string::npos) << wrong.error().text;

    // A peer that accepts and never answers: the time-out ends the attempt.
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor silent(ex, {asio::ip::make_address("127.0.0.1"), 0});
    PgSettings hanging = {{"host", "127.0.0.1"},
                          {"port", std::to_string(silent.local_endpoint().port())},
                          {"user", "x"},
                          {"dbname", "x"}};
    auto started = std::chrono::steady_clock::now();
    auto timed = co_await PgConnection::connect(hanging, 200ms);
    EXPECT_FALSE(timed.has_value());
    EXPECT_EQ(timed.error().kind, PgError::Kind::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    co_return 0;
  });
}

// A statement streamed row by row on its own leaves the rows of the next exchange whole: a batch, and a
// query after a statement held back whose plan is kept (the first of the pipeline to have rows), and a
// script after them read their rows as usual.
TEST(PgConnection, RowsReadOneByOneLeaveTheNextExchangeWhole) {
  using qx::database::PgStatement;
  run_async([]() -> asio::awaitable<int> {
    auto c = co_await must_connect(app());
    const std::string none = "SELECT generate_series(1, 0) AS v";
    const auto stream_all = [&]() -> asio::awaitable<std::size_t> {
      auto streamed = co_await c->stream(none);
      std::size_t rows = 0;
      while (streamed)
        if (auto row = (co_await streamed->next()).value(); row)
          ++rows;
        else
          break;
      co_return rows;
    };
    EXPECT_EQ(co_await stream_all(), 0u); // prepared in this exchange
    EXPECT_EQ(co_await stream_all(), 0u); // sent on its own, row by row
    const std::vector<PgStatement> batch{PgStatement{"SELECT 'a' AS v UNION ALL SELECT 'b'"},
                                         PgStatement{"SELECT 'c' AS v"}};
    c->defer("SELECT 'held back'");
    auto done = co_await c->batch(batch);
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().error.text);
    if (done) {
      EXPECT_EQ((*done)[0].rows(), 2);
      EXPECT_EQ((*done)[1].value(0, 0), "c"s);
    }
    EXPECT_EQ(co_await stream_all(), 0u);
    c->defer("SELECT 'held back'");
    auto after = co_await c->query("SELECT 'd' AS v");
    EXPECT_TRUE(after.has_value()) << (after ? "" : after.error().text);
    EXPECT_EQ(after ? std::string(after->value(0, 0)) : "", "d"s);
    EXPECT_EQ(co_await stream_all(), 0u);
    EXPECT_EQ((co_await c->execute_script("SELECT 1; SELECT 2")).value(), 2u);
    EXPECT_EQ(c->state(), PgConnection::State::Idle);
    co_return 0;
  });
}

TEST(PgConnection, BatchRunsItsStatementsInOrderAndStopsAtTheFirstFailure) {
  using qx::database::PgStatement;
  run_async([]() -> asio::awaitable<int> {
    auto c = co_await must_connect(app());
    auto two = params("2");
    {
      const std::vector<PgStatement> batch{PgStatement{"BEGIN"}, PgStatement{"SELECT $1::int * 21 AS v", &two},
                                           PgStatement{"SELECT 'b' AS v"}};
      auto done = co_await c->batch(batch);
      EXPECT_TRUE(done.has_value());
      EXPECT_EQ(done->size(), 3u);
      EXPECT_EQ((*done)[1].value(0, 0), "42"s);
      EXPECT_EQ((*done)[2].value(0, 0), "b"s);
      EXPECT_EQ(c->state(), PgConnection::State::InTransaction); // the batch's BEGIN holds after it
      (co_await c->execute_script("ROLLBACK")).value();
    }
    {
      // Outside a transaction the batch is one implicit transaction: nothing after the failure runs.
      const std::vector<PgStatement> batch{PgStatement{"SELECT $1::text * 2 AS v", &two}, PgStatement{"SELECT 1/0"},
                                           PgStatement{"SELECT 'never'"}};
      auto failed = co_await c->batch(batch);
      EXPECT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().index, 0u);
      EXPECT_EQ(failed.error().error.kind, PgError::Kind::Statement);
      EXPECT_EQ(failed.error().error.sqlstate, "42883"s);
      EXPECT_EQ(c->state(), PgConnection::State::Idle);
    }
    {
      const std::vector<PgStatement> batch{PgStatement{"BEGIN"}, PgStatement{"SELECT $1::int * 21 AS v", &two},
                                           PgStatement{"SELECT 1/0"}, PgStatement{"SELECT 'never'"}};
      auto failed = co_await c->batch(batch);
      EXPECT_EQ(failed.error().index, 2u);
      EXPECT_EQ(failed.error().error.sqlstate, "22012"s);
      // What ran before the failure comes with it.
      EXPECT_EQ(failed.error().before.size(), 2u);
      EXPECT_EQ(failed.error().before.at(1).value(0, 0), "42"s);
      EXPECT_EQ(c->state(), PgConnection::State::Failed);
      (co_await c->execute_script("ROLLBACK")).value();
    }
    // Statements prepared by batches, skipped ones included, run again by query() and by batches.
    {
      auto awaited = co_await scalar(*c, "SELECT $1::int * 21 AS v", params("1"));
      EXPECT_EQ(awaited, "21"s);
    }
    {
      const std::vector<PgStatement> batch{PgStatement{"SELECT 1/0"}};
      EXPECT_EQ((co_await c->batch(batch)).error().index, 0u);
      const std::vector<PgStatement> again{PgStatement{"SELECT 'b' AS v"},
                                           PgStatement{"SELECT $1::int * 21 AS v", &two}};
      auto done = co_await c->batch(again);
      EXPECT_EQ((*done)[1].value(0, 0), "42"s);
    }
    co_return 0;
  });
}

TEST(PgConnection, BatchResultsComeInOrderWithTheirOwnFormsAndAFailureRollsTheBatchBack) {
  using qx::database::PgFormat;
  using qx::database::PgStatement;
  run_async([]() -> asio::awaitable<int> {
    auto c = co_await must_connect(app());
    (co_await c->execute_script("CREATE TEMP TABLE b (v int)")).value();
    // More than the socket buffers hold either way: the statements go out while their results come in.
    constexpr int count = 2000;
    const std::string pad(1024, 'p');
    std::vector<std::vector<qx::database::PgParam>> values;
    for (int i = 0; i < count; ++i)
      values.push_back(params(std::to_string(i), pad));
    std::vector<PgStatement> many;
    for (int i = 0; i < count; ++i)
      many.push_back(PgStatement{"SELECT $1::int AS i, repeat('r', 4000) || length($2::text) AS tail", &values[i],
                                 i % 2 == 0 ? PgFormat::Text : PgFormat::Binary});
    auto done = co_await c->batch(many);
    EXPECT_TRUE(done.has_value());
    if (done) {
      int in_order = 0;
      for (int i = 0; i < count; ++i) {
        const auto& rows = (*done)[static_cast<std::size_t>(i)];
        std::string_view v = rows.value(0, 0);
        const bool ok = i % 2 == 0 ? v == std::to_string(i)
                                   : v.size() == 4 && static_cast<unsigned char>(v[3]) == (i & 0xff) &&
                                         static_cast<unsigned char>(v[2]) == ((i >> 8) & 0xff);
        in_order += ok && rows.value(0, 1).size() == 4004 ? 1 : 0;
      }
      EXPECT_EQ(in_order, count);
    }

    // A failing statement in the middle: its index, nothing of the batch stays, the connection serves on.
    const std::vector<PgStatement> failing{PgStatement{"INSERT INTO b VALUES (1)"},
                                           PgStatement{"INSERT INTO b VALUES (2)"}, PgStatement{"SELECT 1/0"},
                                           PgStatement{"INSERT INTO b VALUES (3)"}};
    auto failed = co_await c->batch(failing);
    EXPECT_EQ(failed.error().index, 2u);
    EXPECT_EQ(failed.error().error.sqlstate, "22012"s);
    EXPECT_EQ(c->state(), PgConnection::State::Idle);
    {
      auto awaited = co_await scalar(*c, "SELECT count(*)::text FROM b");
      EXPECT_EQ(awaited, "0"s);
    }
    // Inside a transaction the failure fails the transaction, whose earlier rows go with its rollback.
    c->defer_begin();
    auto in_transaction = co_await c->batch(failing);
    EXPECT_EQ(in_transaction.error().index, 2u);
    EXPECT_EQ(c->state(), PgConnection::State::Failed);
    (co_await c->execute_script("ROLLBACK")).value();
    {
      auto awaited = co_await scalar(*c, "SELECT count(*)::text FROM b");
      EXPECT_EQ(awaited, "0"s);
    }
    co_return 0;
  });
}

PoolOptions small(std::uint32_t max, std::chrono::milliseconds timeout = 2s);
asio::awaitable<std::shared_ptr<PgPool>> must_open(PgSettings s, PoolOptions o, std::vector<std::string> setup = {});
asio::awaitable<int> reads_through(std::shared_ptr<PgPool> pool, int count);

// ---- the prepared statements of a connection ----

// The names under which the connection holds statements of this text, as the server reports them.
asio::awaitable<std::vector<std::string>> prepared_as(PgConnection& c, const std::string& text) {
  auto r =
      (co_await c.query("SELECT name FROM pg_prepared_statements WHERE statement = $1 ORDER BY name", params(text)))
          .value();
  std::vector<std::string> names;
  for (int i = 0; i < r.rows(); ++i)
    names.emplace_back(r.value(i, 0));
  co_return names;
}

TEST(PgConnection, ACachedStatementIsPreparedAgainWhenTheServerNoLongerTakesIt) {
  run_async([]() -> asio::awaitable<int> {
    auto o = co_await must_connect(owner());
    const auto& pg = qx::testing::postgres();
    const std::string table = "public.reprepared_" + std::to_string(::getpid());
    (co_await o->execute_script("DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table + " (a int); INSERT INTO " +
                                table + " VALUES (1); GRANT SELECT ON " + table + " TO " + pg.app_role))
        .value();
    const std::string all = "SELECT * FROM " + table;
    auto add_column = [&](const std::string& column) -> asio::awaitable<void> {
      (co_await o->execute_script("ALTER TABLE " + table + " ADD COLUMN " + column + " int DEFAULT 0")).value();
    };
    auto pool = co_await must_open(app(), small(1));
    auto c = (co_await pool->acquire()).value();
    EXPECT_EQ((co_await c->query(all)).value().columns(), 1);

    // The result type changed with the schema: outside a transaction the statement runs again at once.
    co_await add_column("b");
    auto alone = co_await c->query(all);
    EXPECT_TRUE(alone.has_value());
    EXPECT_EQ(alone ? alone->columns() : 0, 2);
    // As the first statement of a transaction it began, too: the transaction begins again with it.
    co_await add_column("c");
    c->defer_begin();
    auto first = co_await c->query(all);
    EXPECT_EQ(first ? first->columns() : 0, 3);
    EXPECT_EQ(c->state(), PgConnection::State::InTransaction);
    {
      auto awaited = co_await scalar(*c, "SELECT (now() < statement_timestamp())::text"); // begun earlier
      EXPECT_EQ(awaited, "true"s);
    }
    (co_await c->execute_script("COMMIT")).value();
    // Later in a transaction the failure stands and fails it; the next use prepares it again.
    (co_await c->execute_script("BEGIN")).value();
    (void)co_await scalar(*c, "SELECT 1");
    co_await add_column("d");
    auto later = co_await c->query(all);
    EXPECT_EQ(later.error().sqlstate, "0A000"s);
    EXPECT_EQ(c->state(), PgConnection::State::Failed);
    (co_await c->execute_script("ROLLBACK")).value();
    EXPECT_EQ((co_await c->query(all)).value().columns(), 4);
    // The stale plans stay on the server until the connection goes back to its pool, which
    // deallocates them before anyone gets the connection again.
    EXPECT_EQ((co_await prepared_as(*c, all)).size(), 4u);
    c = qx::database::PooledConnection{};
    c = (co_await pool->acquire()).value();
    EXPECT_EQ((co_await prepared_as(*c, all)).size(), 1u);
    EXPECT_EQ((co_await c->query(all)).value().columns(), 4);

    // A statement the server forgot (deallocated behind the driver's back) is prepared again, for
    // a query and for a stream, inside a transaction it began as well.
    const std::string one = "SELECT $1::int + 1";
    EXPECT_EQ(co_await scalar(*c, one, params("1")), "2"s);
    (co_await c->execute_script("DEALLOCATE ALL")).value();
    EXPECT_EQ(co_await scalar(*c, one, params("2")), "3"s);
    (co_await c->execute_script("DEALLOCATE ALL")).value();
    c->defer_begin();
    auto streamed = co_await c->stream(one, params("3"));
    EXPECT_TRUE(streamed.has_value()) << (streamed ? "" : streamed.error().text);
    if (streamed) {
      auto row = (co_await streamed->next()).value();
      EXPECT_EQ(row ? std::string(row->value(0, 0)) : "", "4"s);
      EXPECT_FALSE((co_await streamed->next()).value().has_value());
    }
    EXPECT_EQ(c->state(), PgConnection::State::InTransaction);
    (co_await c->execute_script("ROLLBACK")).value();
    EXPECT_EQ((co_await prepared_as(*c, one)).size(), 1u);
    c = qx::database::PooledConnection{};
    (co_await o->execute_script("DROP TABLE " + table)).value();
    co_return 0;
  });
}

// A batch whose later statement is stale runs again whole: the rows its first statement wrote went
// with the failed attempt's rollback, so they are written once.
TEST(PgConnection, ABatchRunsAgainWholeWhenOneOfItsCachedStatementsIsStale) {
  run_async([]() -> asio::awaitable<int> {
    using qx::database::PgStatement;
    auto o = co_await must_connect(owner());
    const auto& pg = qx::testing::postgres();
    const std::string table = "public.rebatched_" + std::to_string(::getpid());
    const std::string log = "public.rebatched_log_" + std::to_string(::getpid());
    (co_await o->execute_script("DROP TABLE IF EXISTS " + table + ", " + log + "; CREATE TABLE " + table +
                                " (a int); INSERT INTO " + table + " VALUES (1); CREATE TABLE " + log +
                                " (n int); GRANT SELECT ON " + table + " TO " + pg.app_role +
                                "; GRANT SELECT, INSERT ON " + log + " TO " + pg.app_role))
        .value();
    const std::string all = "SELECT * FROM " + table;
    const std::string write = "INSERT INTO " + log + " VALUES ($1::int)";
    const std::string written = "SELECT count(*)::text FROM " + log + " WHERE n = $1::int";
    auto add_column = [&](const std::string& column) -> asio::awaitable<void> {
      (co_await o->execute_script("ALTER TABLE " + table + " ADD COLUMN " + column + " int DEFAULT 0")).value();
    };
    auto pool = co_await must_open(app(), small(1));
    auto c = (co_await pool->acquire()).value();
    auto run =
        [&](int n) -> asio::awaitable<std::expected<std::vector<qx::database::PgRows>, qx::database::PgBatchError>> {
      const auto value = params(std::to_string(n));
      const std::vector<PgStatement> both{PgStatement{write, &value}, PgStatement{all}};
      co_return co_await c->batch(both);
    };
    auto columns_of = [](const auto& ran) { return ran && ran->size() == 2u ? (*ran)[1].columns() : 0; };
    EXPECT_EQ(columns_of(co_await run(1)), 1);

    struct Case {
      const char* name;
      bool in_begun_transaction;
    };
    const Case cases[] = {{"on its own", false}, {"opening a transaction", true}};
    int n = 2;
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      co_await add_column("c" + std::to_string(n));
      if (k.in_begun_transaction)
        c->defer_begin();
      auto ran = co_await run(n);
      EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error().error.text);
      EXPECT_EQ(columns_of(ran), n);
      if (k.in_begun_transaction) {
        EXPECT_EQ(c->state(), PgConnection::State::InTransaction);
        (co_await c->execute_script("COMMIT")).value();
      }
      EXPECT_EQ(co_await scalar(*c, written, params(std::to_string(n))), "1"s);
      ++n;
    }

    // Later in a transaction the failure stands, and fails the transaction with the batch's rows.
    (co_await c->execute_script("BEGIN")).value();
    (void)co_await scalar(*c, "SELECT 1");
    co_await add_column("c" + std::to_string(n));
    auto later = co_await run(n);
    EXPECT_FALSE(later.has_value());
    if (!later) {
      EXPECT_EQ(later.error().index, 1u);
      EXPECT_EQ(later.error().error.sqlstate, "0A000"s);
    }
    EXPECT_EQ(c->state(), PgConnection::State::Failed);
    (co_await c->execute_script("ROLLBACK")).value();
    EXPECT_EQ(co_await scalar(*c, written, params(std::to_string(n))), "0"s);
    EXPECT_EQ(columns_of(co_await run(n)), n);
    c = qx::database::PooledConnection{};
    (co_await o->execute_script("DROP TABLE " + table + ", " + log)).value();
    co_return 0;
  });
}

TEST(PgConnection, TheCacheKeepsWhatIsInUseWithinItsBound) {
  run_async([]() -> asio::awaitable<int> {
    auto pool = co_await must_open(app(), small(1));
    auto c = (co_await pool->acquire()).value();
    const std::string hot = "SELECT 'hot'::text";
    EXPECT_EQ(co_await scalar(*c, hot), "hot"s);
    const auto named = co_await prepared_as(*c, hot);
    EXPECT_EQ(named.size(), 1u);
    // Statements built per request (a literal in the text) go through; the one in use stays prepared.
    const int distinct = static_cast<int>(PgConnection::default_max_prepared) + 100;
    for (int i = 0; i < distinct; ++i) {
      (void)co_await scalar(*c, "SELECT " + std::to_string(i) + "::int");
      if (i % 50 == 0) {
        EXPECT_EQ(co_await scalar(*c, hot), "hot"s);
      }
    }
    // What the server holds on this connection counts the names waiting to be deallocated as well,
    // and the count's own statement.
    const auto on_server = co_await scalar(*c, "SELECT count(*)::text FROM pg_prepared_statements");
    EXPECT_LE(std::stoul(on_server), PgConnection::default_max_prepared);
    EXPECT_EQ(co_await prepared_as(*c, hot), named);
    // Back in the pool, what the cache let go of is deallocated: the server holds no more than the cache.
    c = qx::database::PooledConnection{};
    c = (co_await pool->acquire()).value();
    auto held = co_await scalar(*c, "SELECT count(*)::text FROM pg_prepared_statements");
    EXPECT_LE(std::stoul(held), PgConnection::default_max_prepared + 1);
    EXPECT_EQ(co_await prepared_as(*c, hot), named);
    co_return 0;
  });
}

TEST(PgConnection, APoolsStatementCacheCapacityBoundsWhatItsConnectionsKeepPrepared) {
  run_async([]() -> asio::awaitable<int> {
    for (const std::size_t capacity : {std::size_t{0}, std::size_t{1}, std::size_t{8}}) {
      SCOPED_TRACE(capacity);
      PoolOptions options = small(1);
      options.statement_cache_capacity = capacity;
      auto pool = co_await must_open(app(), options);
      auto c = (co_await pool->acquire()).value();
      const std::string hot = "SELECT 'hot'::text";
      for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(co_await scalar(*c, "SELECT " + std::to_string(i) + "::int"), std::to_string(i));
        EXPECT_EQ(co_await scalar(*c, hot), "hot"s);
      }
      const auto on_server = co_await scalar(*c, "SELECT count(*)::text FROM pg_prepared_statements");
      // As many as the capacity allows are kept; with room to spare, the statement in constant use.
      EXPECT_LE(std::stoul(on_server), capacity);
      EXPECT_GE(std::stoul(on_server), std::min<std::size_t>(capacity, 1));
      if (capacity == 0 || capacity >= 8) {
        EXPECT_EQ((co_await prepared_as(*c, hot)).size(), capacity == 0 ? 0u : 1u);
      }
      c = qx::database::PooledConnection{};
      c = (co_await pool->acquire()).value();
      const auto held = co_await scalar(*c, "SELECT count(*)::text FROM pg_prepared_statements");
      EXPECT_LE(std::stoul(held), capacity);
    }
    co_return 0;
  });
}

TEST(PgConnection, AStatementPastItsLifetimeIsPreparedAgainAndItsOldNameDeallocated) {
  run_async([]() -> asio::awaitable<int> {
    using qx::database::PgStatement;
    const std::string text = "SELECT $1::int * 5";
    {
      // Within its lifetime every use runs under the same name.
      auto pool = co_await must_open(app(), small(1));
      auto c = (co_await pool->acquire()).value();
      EXPECT_EQ(co_await scalar(*c, text, params("1")), "5"s);
      const auto first = co_await prepared_as(*c, text);
      EXPECT_EQ(first.size(), 1u);
      EXPECT_EQ(co_await scalar(*c, text, params("2")), "10"s);
      EXPECT_EQ(co_await prepared_as(*c, text), first);
    }
    // A pool whose statements outlive no use: each use prepares its statement again, under a new name;
    // the old one stays on the server until the connection goes back to its pool.
    PoolOptions options = small(1);
    options.prepared_lifetime = std::chrono::steady_clock::duration::zero();
    auto pool = co_await must_open(app(), options);
    auto c = (co_await pool->acquire()).value();
    EXPECT_EQ(co_await scalar(*c, text, params("1")), "5"s);
    const auto first = co_await prepared_as(*c, text);
    if (first.size() != 1u) {
      ADD_FAILURE() << "prepared under " << first.size() << " names";
      co_return 1;
    }
    EXPECT_EQ(co_await scalar(*c, text, params("3")), "15"s);
    const auto both = co_await prepared_as(*c, text);
    if (both.size() != 2u) {
      ADD_FAILURE() << "prepared under " << both.size() << " names";
      co_return 1;
    }
    EXPECT_NE(std::find(both.begin(), both.end(), first.front()), both.end());
    const std::string second = both.front() == first.front() ? both.back() : both.front();

    // A pipeline that runs the statement twice, the first run preparing it again, runs both under the
    // new name: the second does not prepare it a fourth time while the first is using it.
    const auto four = params("4");
    const auto six = params("6");
    const std::vector<PgStatement> twice{PgStatement{text, &four}, PgStatement{text, &six}};
    auto ran = co_await c->batch(twice);
    if (!ran) {
      ADD_FAILURE() << ran.error().error.text;
      co_return 1;
    }
    EXPECT_EQ(std::string((*ran)[0].value(0, 0)), "20");
    EXPECT_EQ(std::string((*ran)[1].value(0, 0)), "30");
    EXPECT_EQ((co_await prepared_as(*c, text)).size(), 3u);

    // Back in the pool the names let go of are deallocated: one remains, the newest.
    c = qx::database::PooledConnection{};
    c = (co_await pool->acquire()).value();
    const auto kept = co_await prepared_as(*c, text);
    if (kept.size() != 1u) {
      ADD_FAILURE() << "prepared under " << kept.size() << " names";
      co_return 1;
    }
    EXPECT_NE(kept.front(), first.front());
    EXPECT_NE(kept.front(), second);
    EXPECT_EQ(co_await scalar(*c, text, params("7")), "35"s);
    co_return 0;
  });
}

TEST(PgConnection, EachConnectionHoldsItsOwnPreparedStatements) {
  run_async([]() -> asio::awaitable<int> {
    auto first = co_await must_connect(app());
    auto second = co_await must_connect(app());
    const std::string text = "SELECT $1::int * 3";
    EXPECT_EQ(co_await scalar(*first, text, params("1")), "3"s);
    EXPECT_EQ(co_await scalar(*second, text, params("2")), "6"s);
    auto on_second = co_await prepared_as(*second, text);
    EXPECT_EQ(on_second.size(), 1u);
    // What the first connection loses, the second keeps: it runs on under the same name.
    (co_await first->execute_script("DEALLOCATE ALL")).value();
    EXPECT_EQ(co_await scalar(*second, text, params("3")), "9"s);
    EXPECT_EQ(co_await prepared_as(*second, text), on_second);
    EXPECT_EQ(co_await scalar(*first, text, params("4")), "12"s);
    EXPECT_EQ((co_await prepared_as(*first, text)).size(), 1u);
    co_return 0;
  });
}

TEST(PgConnection, AStatementThatFailedToPrepareInATransactionIsPreparedWhenItCan) {
  run_async([]() -> asio::awaitable<int> {
    auto o = co_await must_connect(owner());
    const auto& pg = qx::testing::postgres();
    const std::string table = "public.later_" + std::to_string(::getpid());
    (co_await o->execute_script("DROP TABLE IF EXISTS " + table)).value();
    const std::string count = "SELECT count(*)::text FROM " + table;
    auto c = co_await must_connect(app());
    c->defer_begin();
    auto missing = co_await c->query(count);
    EXPECT_EQ(missing.error().sqlstate, "42P01"s);
    EXPECT_EQ(c->state(), PgConnection::State::Failed);
    (co_await c->execute_script("ROLLBACK")).value();
    (co_await o->execute_script("CREATE TABLE " + table + " (v int); GRANT SELECT ON " + table + " TO " + pg.app_role))
        .value();
    EXPECT_EQ(co_await scalar(*c, count), "0"s);
    EXPECT_EQ((co_await prepared_as(*c, count)).size(), 1u);
    (co_await o->execute_script("DROP TABLE " + table)).value();
    co_return 0;
  });
}

PoolOptions small(std::uint32_t max, std::chrono::milliseconds timeout) {
  PoolOptions o;
  o.max_connections = max;
  o.acquire_timeout = timeout;
  return o;
}

asio::awaitable<std::shared_ptr<PgPool>> must_open(PgSettings s, PoolOptions o, std::vector<std::string> setup) {
  auto p = co_await PgPool::open(std::move(s), o, std::move(setup));
  if (!p)
    throw std::runtime_error(p.error().text);
  co_return *p;
}

TEST(PgPool, RunsTheSetUpOnEveryNewConnection) {
  const auto& pg = qx::testing::postgres();
  run_async([&]() -> asio::awaitable<int> {
    auto pool = co_await must_open(owner(), small(2),
                                   statements("SET ROLE " + qx::database::quote_identifier(pg.app_role),
                                              "SET default_transaction_read_only = on"));
    auto c = (co_await pool->acquire()).value();
    {
      auto awaited = co_await scalar(*c, "SELECT current_user");
      EXPECT_EQ(awaited, pg.app_role);
    }
    auto write = co_await c->execute_script("BEGIN; CREATE TEMP TABLE w (v int); COMMIT");
    EXPECT_EQ(write.error().sqlstate, "25006"s); // read-only transaction

    auto refused = co_await PgPool::open(owner(), small(2), statements("SET ROLE no_such_role"));
    EXPECT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().sqlstate, "22023"s);
    co_return 0;
  });
}

TEST(PgPool, WaitsInArrivalOrderAndTimesOut) {
  run_async(
      []() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        auto pool = co_await must_open(app(), small(1, 300ms));
        auto held = (co_await pool->acquire()).value();

        auto started = std::chrono::steady_clock::now();
        auto late = co_await pool->acquire();
        EXPECT_FALSE(late.has_value());
        EXPECT_EQ(late.error().kind, PgError::Kind::Timeout);
        EXPECT_GE(std::chrono::steady_clock::now() - started, 290ms);

        // Three waiters queue up; each gets the one connection in turn. This pool waits long, so
        // a loaded machine slows the hand-offs without timing a waiter out.
        held = qx::database::PooledConnection{};
        pool = co_await must_open(app(), small(1, 60s));
        held = (co_await pool->acquire()).value();
        std::vector<int> order;
        std::atomic<int> queued = 0;
        std::atomic<int> done = 0;
        for (int i = 0; i < 3; ++i) {
          asio::co_spawn(
              qx::common::fresh_strand(ex),
              [&, i]() -> asio::awaitable<void> {
                ++queued; // the acquire below joins the queue before it first suspends
                auto c = co_await pool->acquire();
                EXPECT_TRUE(c.has_value());
                order.push_back(i);
                ++done;
              },
              asio::detached);
          while (queued <= i) {
            asio::steady_timer tick(ex, 1ms);
            co_await tick.async_wait(asio::use_awaitable);
          }
          asio::steady_timer gap(ex, 10ms);
          co_await gap.async_wait(asio::use_awaitable);
        }
        held = qx::database::PooledConnection{};
        while (done < 3) {
          asio::steady_timer tick(ex, 5ms);
          co_await tick.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(pool->stats().size, 1u);
        co_return 0;
      },
      2);
}

// Every acquisition is logged at its level with the time it took, and one that waited longer than the
// threshold also at the slow level; a level left off logs nothing.
TEST(PgPool, AcquisitionsAreLoggedAtTheirLevelsAndSlowOnesAlsoAtTheirOwn) {
  using qx::common::LogLevel;
  struct Case {
    LogLevel time, slow;
    std::vector<std::string> fast, waited; // the events' levels and texts
  };
  const std::string acquired = "db.pool.acquire: connection acquired elapsed_ms=";
  const std::string slow = "db.pool.acquire: slow acquisition elapsed_ms=";
  const Case cases[] = {
      {LogLevel::Off, LogLevel::Off, {}, {}},
      {LogLevel::Debug, LogLevel::Warn, {"debug " + acquired}, {"debug " + acquired, "warning " + slow}},
      {LogLevel::Off, LogLevel::Error, {}, {"error " + slow}},
      {LogLevel::Info, LogLevel::Off, {"info " + acquired}, {"info " + acquired}},
  };
  // The events without their times; the times of the waited acquisition, which are the same.
  auto events = [](const std::vector<std::string>& lines, std::set<long>& times) {
    std::vector<std::string> out;
    for (const std::string& line : lines)
      if (auto at = line.find("elapsed_ms="); line.find("db.pool.acquire") != std::string::npos) {
        out.push_back(line.substr(0, at + 11));
        times.insert(std::stol(line.substr(at + 11)));
      }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", static_cast<int>(c.time), static_cast<int>(c.slow)));
    PoolOptions options = small(1, 20s);
    options.acquire_time_level = c.time;
    options.acquire_slow_level = c.slow;
    options.acquire_slow_threshold = 300ms;
    std::vector<std::string> fast_lines, waited_lines;
    run_async(
        [&]() -> asio::awaitable<int> {
          auto ex = co_await asio::this_coro::executor;
          auto pool = co_await must_open(app(), options);
          auto held = std::make_shared<qx::database::PooledConnection>();
          {
            qx::testing::LogCapture log({&qx::common::log_target("qx_database::pool")});
            *held = (co_await pool->acquire()).value();
            fast_lines = log.lines();
          }
          qx::testing::LogCapture log({&qx::common::log_target("qx_database::pool")});
          asio::co_spawn(
              qx::common::fresh_strand(ex),
              [held]() -> asio::awaitable<void> {
                asio::steady_timer hold(co_await asio::this_coro::executor, 500ms);
                co_await hold.async_wait(asio::use_awaitable);
                *held = qx::database::PooledConnection{};
              },
              asio::detached);
          auto waited = co_await pool->acquire();
          EXPECT_TRUE(waited.has_value());
          waited_lines = log.lines();
          co_return 0;
        },
        2);
    std::set<long> fast_times, waited_times;
    EXPECT_EQ(events(fast_lines, fast_times), c.fast);
    EXPECT_EQ(events(waited_lines, waited_times), c.waited);
    if (!c.waited.empty()) {
      ASSERT_EQ(waited_times.size(), 1u);
      EXPECT_GE(*waited_times.begin(), 300);
    }
  }
}

TEST(PgPool, DroppedTransactionIsRolledBackBeforeReuse) {
  run_async([]() -> asio::awaitable<int> {
    auto o = co_await must_connect(owner());
    std::string table = "pool_rollback_" + std::to_string(::getpid());
    const auto& pg = qx::testing::postgres();
    (co_await o->execute_script("DROP TABLE IF EXISTS public." + table + "; CREATE TABLE public." + table +
                                " (v int); GRANT SELECT, INSERT ON public." + table + " TO " + pg.app_role))
        .value();

    auto pool = co_await must_open(app(), small(1));
    {
      auto tx = (co_await PgTransaction::begin((co_await pool->acquire()).value())).value();
      (co_await tx.connection().query("INSERT INTO public." + table + " VALUES (1)")).value();
    } // dropped open
    {
      auto tx = (co_await PgTransaction::begin((co_await pool->acquire()).value())).value();
      (co_await tx.connection().query("INSERT INTO public." + table + " VALUES (2)")).value();
      EXPECT_TRUE((co_await tx.commit()).has_value());
    }
    auto c = (co_await pool->acquire()).value();
    EXPECT_EQ(c->state(), PgConnection::State::Idle);
    {
      auto awaited = co_await scalar(*c, "SELECT string_agg(v::text, ',') FROM public." + table);
      EXPECT_EQ(awaited, "2"s);
    }
    (co_await o->execute_script("DROP TABLE public." + table)).value();
    co_return 0;
  });
}

TEST(PgPool, ADroppedTransactionEndsAtOnceEvenWhileItsConnectionSitsIdle) {
  run_async([]() -> asio::awaitable<int> {
    auto o = co_await must_connect(owner());
    std::string table = "pool_lock_" + std::to_string(::getpid());
    const auto& pg = qx::testing::postgres();
    (co_await o->execute_script("DROP TABLE IF EXISTS public." + table + "; CREATE TABLE public." + table +
                                " (v int); GRANT SELECT ON public." + table + " TO " + pg.app_role))
        .value();
    auto pool = co_await must_open(app(), small(1));
    {
      auto tx = (co_await PgTransaction::begin((co_await pool->acquire()).value())).value();
      (co_await tx.connection().execute_script("LOCK TABLE public." + table + " IN ACCESS SHARE MODE")).value();
    } // dropped open, and nobody takes the connection afterwards
    // Its lock is gone: an exclusive lock is granted without waiting.
    auto locked = co_await o->execute_script("BEGIN; SET LOCAL lock_timeout = '2s'; LOCK TABLE public." + table +
                                             " IN ACCESS EXCLUSIVE MODE; ROLLBACK");
    EXPECT_TRUE(locked.has_value());
    auto c = (co_await pool->acquire()).value();
    EXPECT_EQ(c->state(), PgConnection::State::Idle);
    (co_await o->execute_script("DROP TABLE public." + table)).value();
    co_return 0;
  });
}

// How many server processes of the application run a statement now.
asio::awaitable<int> running_statements(PgConnection& admin, const std::string& application) {
  auto counted = co_await scalar(admin,
                                 "SELECT count(*)::text FROM pg_stat_activity WHERE application_name = $1 "
                                 "AND state = 'active'",
                                 params(application));
  co_return std::stoi(counted);
}

// Polls until the application has `count` statements running, for at most ten seconds.
asio::awaitable<bool> statements_come_to(PgConnection& admin, const std::string& application, int count) {
  auto ex = co_await asio::this_coro::executor;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (co_await running_statements(admin, application) == count)
      co_return true;
    asio::steady_timer tick(ex, 20ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
  co_return false;
}

// A transaction on a pool of one connection takes a lock on a table of its own and then runs `work`,
// which sleeps for a minute in the server; its caller is cut off while it sleeps. Not a minute later the
// server was told: the statement and its transaction are gone, the lock is free, and the pool's
// connection serves the next reads.
asio::awaitable<void> expect_cut_off_to_stop(const std::string& name,
                                             std::function<asio::awaitable<void>(PgConnection&)> work) {
  auto ex = co_await asio::this_coro::executor;
  auto o = co_await must_connect(owner());
  auto admin = co_await must_connect(superuser());
  const std::string table = "pool_" + name + "_" + std::to_string(::getpid());
  const std::string application = name + "_" + std::to_string(::getpid());
  const auto& pg = qx::testing::postgres();
  (co_await o->execute_script("DROP TABLE IF EXISTS public." + table + "; CREATE TABLE public." + table +
                              " (v int); GRANT SELECT ON public." + table + " TO " + pg.app_role))
      .value();
  PgSettings settings = app();
  settings.emplace_back("application_name", application);
  auto pool = co_await must_open(settings, small(1));

  asio::cancellation_signal cut;
  std::atomic<bool> ended = false;
  asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        auto tx = (co_await PgTransaction::begin((co_await pool->acquire()).value())).value();
        (co_await tx.connection().execute_script("LOCK TABLE public." + table + " IN ACCESS SHARE MODE")).value();
        co_await work(tx.connection());
        ADD_FAILURE() << name << ": the work was not cut off";
      },
      asio::bind_cancellation_slot(cut.slot(), [&](std::exception_ptr) { ended = true; }));
  EXPECT_TRUE(co_await statements_come_to(*admin, application, 1)) << name;
  cut.emit(asio::cancellation_type::all);
  while (!ended) {
    asio::steady_timer tick(ex, 5ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
  EXPECT_TRUE(co_await statements_come_to(*admin, application, 0)) << name;
  auto locked = co_await o->execute_script("BEGIN; SET LOCAL lock_timeout = '5s'; LOCK TABLE public." + table +
                                           " IN ACCESS EXCLUSIVE MODE; ROLLBACK");
  EXPECT_TRUE(locked.has_value()) << name << ": " << (locked ? "" : locked.error().text);
  EXPECT_EQ(co_await reads_through(pool, 5), 5) << name;
  (co_await o->execute_script("DROP TABLE public." + table)).value();
}

TEST(PgPool, AStatementCutOffByItsCallerStopsInTheServerAndLetsGoOfItsLocks) {
  run_async([]() -> asio::awaitable<int> {
    co_await expect_cut_off_to_stop(
        "cut_off", [](PgConnection& c) -> asio::awaitable<void> { (void)co_await c.query("SELECT pg_sleep(60)"); });
    co_return 0;
  });
}

TEST(PgPool, ABatchCutOffByItsCallerStopsInTheServerAndLeavesThePoolClean) {
  // The sleep is the middle statement of a pipeline, a read after it.
  using qx::database::PgStatement;
  run_async([]() -> asio::awaitable<int> {
    co_await expect_cut_off_to_stop("batch_cut_off", [](PgConnection& c) -> asio::awaitable<void> {
      const std::vector<PgStatement> batch{PgStatement{"SELECT 1"}, PgStatement{"SELECT pg_sleep(60)"},
                                           PgStatement{"SELECT 2"}};
      (void)co_await c.batch(batch);
    });
    co_return 0;
  });
}

TEST(PgPool, BrokenConnectionIsReplaced) {
  run_async([]() -> asio::awaitable<int> {
    auto pool = co_await must_open(app(), small(1));
    std::string first;
    {
      auto c = (co_await pool->acquire()).value();
      first = co_await scalar(*c, "SELECT pg_backend_pid()::text");
    }
    auto admin = co_await must_connect(superuser());
    {
      // Waits until the server process is gone, its farewell sent.
      auto awaited = co_await scalar(*admin, "SELECT pg_terminate_backend($1::int, 5000)::text", params(first));
      EXPECT_EQ(awaited, "true"s);
    }
    // The farewell reached the pool's socket before that answer reached the admin's, and the event loop
    // may take both from one wait, the answer's first: the loop's turn ends, as it does before any later
    // request, and the signal of the farewell is seen.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);

    auto c = co_await pool->acquire(); // the liveness test finds the dead one and opens another
    EXPECT_TRUE(c.has_value());
    {
      auto awaited = co_await scalar(**c, "SELECT pg_backend_pid()::text");
      EXPECT_NE(awaited, first);
    }
    co_return 0;
  });
}

TEST(PgPool, ManyTasksShareFewConnections) {
  run_async(
      []() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        auto pool = co_await must_open(app(), small(4, 10s));
        std::atomic<int> ok = 0, finished = 0;
        std::mutex pids_mutex;
        std::set<std::string> pids;
        for (int task = 0; task < 32; ++task) {
          asio::co_spawn(
              qx::common::fresh_strand(ex),
              [&, task]() -> asio::awaitable<void> {
                for (int i = 0; i < 10; ++i) {
                  auto c = co_await pool->acquire();
                  if (!c)
                    break;
                  auto r = co_await (*c)->query("SELECT $1::int * 2, pg_backend_pid()::text",
                                                params(std::to_string(task * 100 + i)));
                  if (r && r->value(0, 0) == std::to_string((task * 100 + i) * 2)) {
                    ++ok;
                    std::lock_guard lock(pids_mutex);
                    pids.emplace(r->value(0, 1));
                  }
                }
                ++finished;
              },
              asio::detached);
        }
        while (finished < 32) {
          asio::steady_timer tick(ex, 5ms);
          co_await tick.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(ok, 320);
        EXPECT_LE(pids.size(), 4u);
        EXPECT_LE(pool->stats().size, 4u);
        co_return 0;
      },
      4);
}

// ---- cancellation and executors ----

// The connections of the pool's application name that PostgreSQL has open.
asio::awaitable<int> server_side_connections(const std::string& application) {
  auto admin = co_await must_connect(superuser());
  auto counted = co_await scalar(*admin, "SELECT count(*)::text FROM pg_stat_activity WHERE application_name = $1",
                                 params(application));
  co_return std::stoi(counted);
}

// Ends every server process of the pool's connections and waits until they are gone, so that each
// idle connection has the server's farewell waiting unread.
asio::awaitable<void> terminate_connections(const std::string& application) {
  auto admin = co_await must_connect(superuser());
  (void)co_await admin->query(
      "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE application_name = $1", params(application));
}

// Reads through the pool, each within a short time: nothing of it was lost.
asio::awaitable<int> reads_through(std::shared_ptr<PgPool> pool, int count) {
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    auto started = std::chrono::steady_clock::now();
    auto c = co_await pool->acquire();
    EXPECT_TRUE(c.has_value()) << c.error().text;
    if (!c)
      break;
    auto r = co_await (*c)->query("SELECT $1::int + 1", params(std::to_string(i)));
    if (r && r->value(0, 0) == std::to_string(i + 1))
      ++ok;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s); // far below the acquire time-out
  }
  co_return ok;
}

TEST(PgPool, HundredsOfCancelledWaitersLeaveThePoolWhole) {
  run_async([]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    const std::string application = "cancelled_waiters_" + std::to_string(::getpid());
    PgSettings settings = app();
    settings.emplace_back("application_name", application);
    auto pool = co_await must_open(settings, small(2, 5s));
    auto first = (co_await pool->acquire()).value();
    auto second = (co_await pool->acquire()).value();

    constexpr int waiters = 300;
    std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
    std::atomic<int> ended = 0, served = 0;
    for (int i = 0; i < waiters; ++i) {
      signals.push_back(std::make_unique<asio::cancellation_signal>());
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            auto c = co_await pool->acquire();
            if (!c)
              co_return;
            ++served;
            (void)co_await (*c)->query("SELECT 1");
          },
          asio::bind_cancellation_slot(signals.back()->slot(), [&](std::exception_ptr) { ++ended; }));
    }
    asio::steady_timer settle(ex, 20ms);
    co_await settle.async_wait(asio::use_awaitable);
    // Connections come back while the waiters they are handed to are being cancelled.
    first = qx::database::PooledConnection{};
    for (int i = 0; i < waiters / 2; ++i)
      signals[static_cast<std::size_t>(i)]->emit(asio::cancellation_type::all);
    second = qx::database::PooledConnection{};
    for (int i = waiters / 2; i < waiters; ++i)
      signals[static_cast<std::size_t>(i)]->emit(asio::cancellation_type::all);
    while (ended < waiters) {
      asio::steady_timer tick(ex, 5ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    EXPECT_LE(served, 2);
    EXPECT_LE(pool->stats().size, 2u);
    EXPECT_EQ(co_await reads_through(pool, 50), 50);
    EXPECT_EQ(pool->stats().idle, pool->stats().size);
    EXPECT_LE(co_await server_side_connections(application), 2);
    co_return 0;
  });
}

TEST(PgPool, CancellationAtAnyAwaitOfAnAcquisitionGivesItsPlaceBack) {
  run_async(
      []() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        const std::string application = "cancelled_anywhere_" + std::to_string(::getpid());
        PgSettings settings = app();
        settings.emplace_back("application_name", application);
        auto pool = co_await must_open(settings, small(3, 5s), statements("SET search_path TO public", "SELECT 1"));
        std::mt19937 jitter(7);
        for (int round = 0; round < 12; ++round) {
          // Idle connections found dead are tested and replaced: cancellations land in the test, in
          // connecting, in the set-up statements, in waiting and in the statement itself.
          if (round % 3 == 1)
            co_await terminate_connections(application);
          constexpr int tasks = 100;
          std::atomic<int> ended = 0;
          std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
          for (int i = 0; i < tasks; ++i) {
            auto strand = qx::common::fresh_strand(ex);
            auto signal = std::make_shared<asio::cancellation_signal>();
            signals.push_back(signal);
            asio::co_spawn(
                strand,
                [&]() -> asio::awaitable<void> {
                  auto c = co_await pool->acquire();
                  if (c)
                    (void)co_await (*c)->query("SELECT pg_sleep(0.001)");
                },
                asio::bind_cancellation_slot(signal->slot(), [&](std::exception_ptr) { ++ended; }));
            auto delay = std::chrono::microseconds(jitter() % 4000);
            auto timer = std::make_shared<asio::steady_timer>(strand, delay);
            timer->async_wait(
                [timer, signal](boost::system::error_code) { signal->emit(asio::cancellation_type::all); });
          }
          while (ended < tasks) {
            asio::steady_timer tick(ex, 2ms);
            co_await tick.async_wait(asio::use_awaitable);
          }
          EXPECT_LE(pool->stats().size, 3u) << "round " << round;
        }
        // Rollbacks of cancelled statements finish in the background first.
        asio::steady_timer settle(ex, 100ms);
        co_await settle.async_wait(asio::use_awaitable);
        EXPECT_EQ(co_await reads_through(pool, 30), 30);
        EXPECT_LE(pool->stats().size, 3u);
        EXPECT_LE(co_await server_side_connections(application), 3);
        co_return 0;
      },
      3);
}

TEST(PgPool, AConnectionIsWatchedFromTheContextOfWhoeverHoldsIt) {
  asio::io_context first, second;
  std::shared_ptr<PgPool> pool; // declared after the contexts that watch its connection: goes first
  asio::co_spawn(
      first, [&]() -> asio::awaitable<void> { pool = co_await must_open(app(), small(1, 20s)); }, asio::detached);
  first.run();
  first.restart();
  ASSERT_TRUE(pool);
  // Two I/O contexts with a thread each, as the server runs its connections: the one connection
  // serves both in turn, each time from the context of its user.
  std::atomic<int> done = 0, watched = 0, answered = 0;
  auto user = [&](asio::io_context& io) -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      auto c = co_await pool->acquire();
      if (!c)
        break;
      if ((*c)->watched_from(io.get_executor()))
        ++watched;
      if (auto r = co_await (*c)->query("SELECT 2"); r && r->value(0, 0) == "2"s)
        ++answered;
    }
    ++done;
  };
  asio::co_spawn(first, user(first), asio::detached);
  asio::co_spawn(second, user(second), asio::detached);
  std::thread other([&] { second.run(); });
  first.run();
  other.join();
  EXPECT_EQ(done, 2);
  EXPECT_EQ(watched, 40);
  EXPECT_EQ(answered, 40);
}

// A connection outlives the tasks that use it: it keeps nothing of the task (its scope, the span
// its steps log in) that opened it, moved its watch to another loop or used it on its own loop. Once
// each task is over, its scope is gone, while the connection sits idle in the pool, still answering.
TEST(PgPool, AConnectionKeepsNothingOfTheTasksThatUsedIt) {
  asio::io_context first, second;
  std::shared_ptr<PgPool> pool; // declared after the contexts that watch its connection: goes first
  auto task_on = [](asio::io_context& io, std::weak_ptr<qx::common::TaskScope>& seen, auto work) {
    auto scope = std::make_shared<qx::common::TaskScope>();
    scope->span = qx::common::LogSpan::root("request", "id=1");
    seen = scope;
    const qx::common::ScopedExecutor<asio::io_context::executor_type> executor(io.get_executor(), std::move(scope));
    auto done = asio::co_spawn(executor, std::move(work), asio::use_future);
    io.run();
    io.restart();
    done.get();
  };
  std::weak_ptr<qx::common::TaskScope> opener, mover, same_loop;
  task_on(first, opener, [&]() -> asio::awaitable<void> { pool = co_await must_open(app(), small(1, 20s)); });
  ASSERT_TRUE(pool);
  for (auto* task : {&mover, &same_loop})
    task_on(second, *task, [&]() -> asio::awaitable<void> {
      auto c = (co_await pool->acquire()).value();
      EXPECT_EQ(co_await scalar(*c, "SELECT 2::text"), "2");
    });
  EXPECT_EQ(pool->stats().idle, 1u);
  EXPECT_TRUE(opener.expired());
  EXPECT_TRUE(mover.expired());
  EXPECT_TRUE(same_loop.expired());
  std::weak_ptr<qx::common::TaskScope> next;
  std::string answer;
  task_on(second, next, [&]() -> asio::awaitable<void> {
    auto c = (co_await pool->acquire()).value();
    answer = co_await scalar(*c, "SELECT 3::text");
  });
  EXPECT_EQ(answer, "3");
}

// Runs the task on the loop's own thread, as the server's loops run, until it is done.
template <class Task> void run_on_loop(asio::io_context& io, Task task) {
  std::exception_ptr failed;
  asio::co_spawn(io, std::move(task), [&failed](std::exception_ptr failure) { failed = failure; });
  std::thread thread([&io] { io.run(); });
  thread.join();
  io.restart();
  if (failed)
    std::rethrow_exception(failed);
}

// The liveness test before a connection is handed out sees a server process that ended while the
// connection sat idle, also when the next user runs on another event loop: the watch moves there
// and what the first loop saw goes with the old watch, so the test must not count on it.
TEST(PgPool, AConnectionWhoseServerEndedWhileIdleIsReplacedOnAnyLoop) {
  for (const bool other_loop : {false, true}) {
    SCOPED_TRACE(other_loop ? "next user on another loop" : "next user on the same loop");
    asio::io_context first, second;
    std::shared_ptr<PgPool> pool; // declared after the contexts that watch its connection: goes first
    std::string ended, next;
    run_on_loop(first, [&]() -> asio::awaitable<void> {
      pool = co_await must_open(app(), small(1, 20s));
      {
        auto c = (co_await pool->acquire()).value();
        ended = co_await scalar(*c, "SELECT pg_backend_pid()::text");
      }
      auto admin = co_await must_connect(superuser());
      // Waits until the server process is gone, its farewell sent.
      EXPECT_EQ(co_await scalar(*admin, "SELECT pg_terminate_backend($1::int, 5000)::text", params(ended)), "true"s);
      // The first loop sees the farewell before anyone asks for the connection again.
      asio::steady_timer settle(co_await asio::this_coro::executor, 50ms);
      co_await settle.async_wait(asio::use_awaitable);
    });
    ASSERT_TRUE(pool);
    run_on_loop(other_loop ? second : first, [&]() -> asio::awaitable<void> {
      auto c = co_await pool->acquire();
      EXPECT_TRUE(c.has_value());
      if (c)
        next = co_await scalar(**c, "SELECT pg_backend_pid()::text");
    });
    EXPECT_FALSE(next.empty());
    EXPECT_NE(next, ended);
  }
}

// Each exchange is awaited in full whatever the socket's watch saw before it, on the loop that
// watched it last and on another: an answer that takes many reads, an answer with the server's end
// right behind it (its own process ended by the statement), and the next use after that end.
TEST(PgPool, EveryAnswerIsReadWholeOnTheLoopItWasWatchedFromAndOnAnother) {
  asio::io_context first, second;
  std::shared_ptr<PgPool> pool; // declared after the contexts that watch its connection: goes first
  run_on_loop(first, [&]() -> asio::awaitable<void> { pool = co_await must_open(app(), small(1, 20s)); });
  ASSERT_TRUE(pool);
  std::vector<std::string> pids;
  for (asio::io_context* loop : {&first, &first, &second, &first, &second, &second}) {
    run_on_loop(*loop, [&]() -> asio::awaitable<void> {
      auto c = co_await pool->acquire();
      EXPECT_TRUE(c.has_value());
      if (!c)
        co_return;
      // Four megabytes of rows: many reads, each after a wait.
      EXPECT_EQ(co_await scalar(**c, "SELECT length(string_agg(repeat('x', 1000), '')) FROM generate_series(1, 4000)"),
                "4000000"s);
      pids.push_back(co_await scalar(**c, "SELECT pg_backend_pid()::text"));
      // The server ends the connection right after its answer: a failure, not a wait that never ends.
      auto ended = co_await (*c)->query("SELECT pg_terminate_backend(pg_backend_pid())");
      EXPECT_FALSE(ended.has_value());
    });
  }
  // Every use found the connection its predecessor's end left broken replaced.
  ASSERT_EQ(pids.size(), 6u);
  EXPECT_EQ(std::set<std::string>(pids.begin(), pids.end()).size(), 6u);
}

// A connection handed out on another loop, where its socket was looked at and found empty, and
// whose server process ends before its next statement: the end reaches the new loop as a signal of
// its own, so the statement fails instead of waiting for an answer that never comes. Likewise for a
// statement whose answer has the end right behind it.
TEST(PgPool, AConnectionFoundEmptyOnItsNewLoopSeesItsServerEndBeforeOrAfterItsNextAnswer) {
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "ended before the statement" : "ended right after its answer");
    asio::io_context first, second;
    std::shared_ptr<PgPool> pool; // declared after the contexts that watch its connection: goes first
    std::string pid;
    run_on_loop(first, [&]() -> asio::awaitable<void> {
      pool = co_await must_open(app(), small(1, 20s));
      auto c = (co_await pool->acquire()).value();
      pid = co_await scalar(*c, "SELECT pg_backend_pid()::text");
    });
    ASSERT_TRUE(pool);
    run_on_loop(second, [&]() -> asio::awaitable<void> {
      auto c = co_await pool->acquire();
      EXPECT_TRUE(c.has_value());
      if (!c)
        co_return;
      EXPECT_TRUE((*c)->watched_from(co_await asio::this_coro::executor));
      if (before) {
        auto admin = co_await must_connect(superuser());
        // Waits until the server process is gone, its farewell sent.
        EXPECT_EQ(co_await scalar(*admin, "SELECT pg_terminate_backend($1::int, 5000)::text", params(pid)), "true"s);
      }
      asio::steady_timer limit(co_await asio::this_coro::executor, 10s);
      using namespace asio::experimental::awaitable_operators;
      auto sql = before ? "SELECT 1"s : "SELECT pg_terminate_backend(pg_backend_pid())"s;
      auto which = co_await ((*c)->query(sql) || limit.async_wait(asio::use_awaitable));
      EXPECT_EQ(which.index(), 0u) << "the statement waited past its limit";
      if (which.index() == 0) {
        EXPECT_FALSE(std::get<0>(which).has_value());
      }
    });
    // The next user gets a connection of its own, whichever loop it runs on.
    run_on_loop(first, [&]() -> asio::awaitable<void> {
      auto c = co_await pool->acquire();
      EXPECT_TRUE(c.has_value());
      if (c) {
        EXPECT_EQ(co_await scalar(**c, "SELECT 2::text"), "2"s);
      }
    });
  }
}

// A connection given back goes to a waiter on its own event loop, a little ahead of its turn: an
// earlier waiter on another loop is passed over, but at most twice.
TEST(PgPool, AConnectionGoesToAWaiterOnItsOwnLoopAheadOfItsTurnButNotForLong) {
  asio::io_context a, b;
  auto a_work = asio::make_work_guard(a);
  auto b_work = asio::make_work_guard(b);
  std::thread a_thread([&] { a.run(); });
  std::thread b_thread([&] { b.run(); });
  std::shared_ptr<PgPool> pool;
  std::optional<qx::database::PooledConnection> held;
  std::atomic<bool> ready = false;
  asio::co_spawn(
      a,
      [&]() -> asio::awaitable<void> {
        pool = co_await must_open(app(), small(1, 60s));
        held.emplace((co_await pool->acquire()).value()); // watched from the first loop
        ready = true;
      },
      asio::detached);
  while (!ready)
    std::this_thread::sleep_for(1ms);

  std::mutex mutex;
  std::vector<std::string> order;
  std::atomic<int> queued = 0, done = 0;
  // Each waiter takes the connection, says so and gives it back at once, from its own loop.
  auto wait_on = [&](asio::io_context& io, std::string name) {
    const int before = queued;
    asio::co_spawn(
        io,
        [&, name]() -> asio::awaitable<void> {
          ++queued; // the acquisition below joins the queue before it first suspends
          auto c = co_await pool->acquire();
          EXPECT_TRUE(c.has_value()) << name;
          {
            std::lock_guard lock(mutex);
            order.push_back(name);
          }
          ++done;
        },
        asio::detached);
    while (queued == before)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(10ms);
  };
  wait_on(b, "b1");
  wait_on(a, "a1");
  wait_on(a, "a2");
  wait_on(a, "a3");
  asio::post(a, [&] { held.reset(); });
  while (done < 4)
    std::this_thread::sleep_for(1ms);
  // a1 and a2 go before b1, which is then served before a3 although a3 waits on the loop that gave
  // the connection back; a3 then has it from b1's loop.
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "b1", "a3"}));
  EXPECT_EQ(pool->stats().size, 1u);
  asio::post(a, [&] { pool.reset(); });
  a_work.reset();
  b_work.reset();
  a_thread.join();
  b_thread.join();
}

// Many requests on several event loops, as the server runs them, share a pool of fewer connections
// than requests: every connection passes from loop to loop through the waiters, each request's
// round trips are watched from its own loop, a transaction dropped open is rolled back before the
// next user on whichever loop, and the pool ends whole.
TEST(PgPool, ManyRequestsOnSeveralLoopsShareFewConnections) {
  constexpr int loops = 4, tasks_per_loop = 6, rounds = 40;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int i = 0; i < loops; ++i)
    contexts.push_back(std::make_unique<asio::io_context>(1));
  // The pool's first connections are watched from the loop that opened it until a request on another
  // loop takes them, so that loop lives as long as the others.
  asio::io_context opening;
  std::shared_ptr<PgPool> pool; // declared after the contexts that watch its connections: goes first
  asio::co_spawn(
      opening, [&]() -> asio::awaitable<void> { pool = co_await must_open(app(), small(3, 60s)); }, asio::detached);
  opening.run();
  ASSERT_TRUE(pool);
  std::atomic<int> answered = 0, watched = 0, clean = 0, done = 0;
  std::mutex pids_mutex;
  std::set<std::string> pids;
  auto request = [&](asio::io_context& io, int task) -> asio::awaitable<void> {
    for (int i = 0; i < rounds; ++i) {
      const int n = task * 1000 + i;
      auto c = co_await pool->acquire();
      EXPECT_TRUE(c.has_value()) << c.error().text;
      if (!c)
        break;
      if ((*c)->watched_from(io.get_executor()))
        ++watched;
      // Nothing of a transaction its last user dropped open (serializable) is left.
      if (auto level = co_await (*c)->query("SELECT current_setting('transaction_isolation')");
          level && level->value(0, 0) == "read committed"s)
        ++clean;
      auto r = co_await (*c)->query("SELECT $1::int * 2, pg_backend_pid()::text", params(std::to_string(n)));
      if (r && r->value(0, 0) == std::to_string(n * 2)) {
        ++answered;
        std::lock_guard lock(pids_mutex);
        pids.emplace(r->value(0, 1));
      }
      if (i % 5 == 0) {
        // Dropped open, its connection goes back to be rolled back on the next user's loop.
        auto tx = co_await PgTransaction::begin(std::move(*c));
        EXPECT_TRUE(tx.has_value());
        if (tx)
          (void)co_await tx->connection().query("SET TRANSACTION ISOLATION LEVEL SERIALIZABLE");
      }
    }
    ++done;
  };
  for (int l = 0; l < loops; ++l)
    for (int t = 0; t < tasks_per_loop; ++t)
      asio::co_spawn(*contexts[l], request(*contexts[l], l * tasks_per_loop + t), asio::detached);
  std::vector<std::thread> threads;
  for (auto& io : contexts)
    threads.emplace_back([&io] { io->run(); });
  for (auto& thread : threads)
    thread.join();
  constexpr int total = loops * tasks_per_loop * rounds;
  EXPECT_EQ(done, loops * tasks_per_loop);
  EXPECT_EQ(answered, total);
  EXPECT_EQ(watched, total);
  EXPECT_EQ(clean, total);
  EXPECT_LE(pids.size(), 3u);
  const auto stats = pool->stats();
  EXPECT_LE(stats.size, 3u);
  EXPECT_EQ(stats.idle, stats.size);
}

} // namespace pg_test
