// Rows read one at a time as they arrive: bounded memory on long lists, failures part-way through,
// abandoned and cancelled streams, against a schema of the test's own.

#include <malloc.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/describe.hpp>
#include <gtest/gtest.h>

#include "fixture_pool.hpp"
#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/postgres.hpp"
#include "qx/testing/record_reads.hpp"

namespace qx::database::stream_testing {
struct Line {
  std::int64_t n;
  std::string pad;
};
BOOST_DESCRIBE_STRUCT(Line, (), (n, pad))
} // namespace qx::database::stream_testing

namespace stream_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using namespace qx::database;
using qx::database::stream_testing::Line;
using qx::testing::fetch_pairs;
using qx::testing::run_async;
using qx::testing::stream_all;
using Handle = DomainConnection<Apiserver>;

constexpr std::int64_t line_count = 10'000;
constexpr std::size_t pad_size = 1'000; // ~10 MB over the whole table

SqlStatement sql(std::string text) { return SqlStatement{std::move(text), {}}; }

// Bytes the process has allocated and not freed, in every arena and in mapped blocks.
std::size_t heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

class Stream : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    const auto& pg = qx::testing::postgres();
    schema_ = "stream_" + std::to_string(::getpid());
    run_async([&]() -> asio::awaitable<int> {
      auto c = (co_await PgConnection::connect(pg.settings(pg.owner_role, pg.owner_password), 5s)).value();
      (co_await c->execute_script(
           "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE; CREATE SCHEMA " + schema_ + "; CREATE TABLE " + schema_ +
           ".lines (n int8 PRIMARY KEY, pad text NOT NULL); INSERT INTO " + schema_ + ".lines SELECT n, repeat('x', " +
           std::to_string(pad_size) + ") FROM generate_series(1, " + std::to_string(line_count) +
           ") n; GRANT USAGE ON SCHEMA " + schema_ + " TO " + pg.app_role + "; GRANT SELECT ON " + schema_ +
           ".lines TO " + pg.app_role))
          .value();
      co_return 0;
    });
  }

  static asio::awaitable<std::shared_ptr<ServingPool>> pool() {
    return qx::database::testing::open_fixture_pool(schema_);
  }

  static asio::awaitable<std::unique_ptr<PgConnection>> owner_connection() {
    const auto& pg = qx::testing::postgres();
    auto c = co_await PgConnection::connect(pg.settings(pg.owner_role, pg.owner_password), 5s);
    co_return std::move(c).value();
  }

  static std::string table() { return schema_ + ".lines"; }

  static inline std::string schema_;
};

TEST_F(Stream, LongListIsReadRowByRowInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator does not report the heap's figures";
#endif
  run_async([&]() -> asio::awaitable<int> {
    Handle db(co_await pool());
    const std::size_t before = heap_in_use();
    std::size_t peak = before;
    bool in_flight = true;
    std::int64_t expected = 1;
    auto lines = (co_await stream_all<Line>(db, sql("SELECT n, pad FROM lines ORDER BY n"))).value();
    for (;;) {
      auto line = (co_await lines.next()).value();
      if (!line)
        break;
      // Rows are handed out while the statement is still in flight: the server is still sending.
      in_flight = in_flight && db.connection()->in_flight();
      EXPECT_EQ(line->n, expected);
      EXPECT_EQ(line->pad.size(), pad_size);
      ++expected;
      peak = std::max(peak, heap_in_use());
    }
    EXPECT_EQ(expected - 1, line_count);
    EXPECT_TRUE(in_flight);
    EXPECT_TRUE(lines.done());
    EXPECT_FALSE(db.connection()->in_flight());
    // The whole table is about 10 MB; a row-by-row read holds a few rows at a time.
    EXPECT_LT(peak - before, 2u << 20) << "peak growth " << (peak - before);

    // The measure itself sees a whole result held at once.
    const std::vector<PgParam> none;
    auto whole = (co_await db.connection()->query("SELECT n, pad FROM lines ORDER BY n", none)).value();
    EXPECT_EQ(whole.rows(), line_count);
    EXPECT_GT(heap_in_use() - before, line_count * pad_size);
    co_return 0;
  });
}

TEST_F(Stream, FailurePartWayEndsTheStreamAndTheConnectionServesTheNextStatement) {
  struct Case {
    std::string sql;
    PgError::Kind kind;
    std::string sqlstate;
  };
  const Case cases[] = {
      // Row 5000 cannot be decoded: its n is NULL.
      {"SELECT CASE WHEN n = 5000 THEN NULL ELSE n END AS n, pad FROM lines ORDER BY lines.n", PgError::Kind::Decode,
       ""},
      // The server fails on row 5000 after sending the rows before it.
      {"SELECT n / (n - 5000) * 0 + n AS n, pad FROM lines ORDER BY lines.n", PgError::Kind::Statement, "22012"},
  };
  for (const auto& c : cases) {
    run_async([&]() -> asio::awaitable<int> {
      Handle db(co_await pool());
      auto lines = (co_await stream_all<Line>(db, sql(c.sql))).value();
      std::int64_t read = 0;
      std::optional<PgError> failure;
      for (;;) {
        auto line = co_await lines.next();
        if (!line) {
          failure = std::move(line).error();
          break;
        }
        if (!*line)
          break;
        ++read;
      }
      EXPECT_TRUE(failure.has_value()) << c.sql;
      if (failure) {
        EXPECT_EQ(failure->kind, c.kind) << failure->text;
        EXPECT_EQ(failure->sqlstate, c.sqlstate);
      }
      EXPECT_TRUE(lines.done());
      if (c.kind == PgError::Kind::Decode) {
        EXPECT_EQ(read, 4999); // the server's own failure may come before the rows ahead of it
      }

      // The all-rows call gives the failure and no partial list.
      auto all = co_await fetch_all_of<Line>(db, "Line", sql(c.sql));
      EXPECT_FALSE(all.has_value());

      // Same transaction, same connection: the rest was read, nothing is left in flight.
      auto count = co_await fetch_optional_scalar<std::int64_t>(db, sql("SELECT count(*) FROM lines"));
      if (c.kind == PgError::Kind::Decode) {
        EXPECT_EQ(count.value().value_or(0), line_count);
      } else {
        // The server's failure aborted the transaction: the connection answers, refusing with 25P02.
        EXPECT_FALSE(count.has_value());
        if (!count) {
          EXPECT_EQ(count.error().sqlstate, std::string("25P02"));
        }
      }
      EXPECT_NE(db.connection()->state(), PgConnection::State::Broken);
      co_return 0;
    });
  }
}

TEST_F(Stream, EmptyResultEndsAtOnce) {
  run_async([&]() -> asio::awaitable<int> {
    Handle db(co_await pool());
    auto lines = (co_await stream_all<Line>(db, sql("SELECT n, pad FROM lines WHERE n < 0"))).value();
    auto first = (co_await lines.next()).value();
    EXPECT_FALSE(first.has_value());
    EXPECT_TRUE(lines.done());
    auto again = (co_await lines.next()).value();
    EXPECT_FALSE(again.has_value());
    auto all = (co_await fetch_all_of<Line>(db, "Line", sql("SELECT n, pad FROM lines WHERE n < 0"))).value();
    EXPECT_TRUE(all.empty());
    auto ns = (co_await fetch_scalars<std::int64_t>(db, sql("SELECT n FROM lines WHERE n < 0"))).value();
    EXPECT_TRUE(ns.empty());
    EXPECT_EQ(db.connection()->state(), PgConnection::State::InTransaction);
    co_return 0;
  });
}

TEST_F(Stream, AllRowsCallsReadTheWholeListInOrder) {
  run_async([&]() -> asio::awaitable<int> {
    Handle db(co_await pool());
    auto lines = (co_await fetch_all_of<Line>(db, "Line", sql("SELECT n, pad FROM lines ORDER BY n DESC"))).value();
    EXPECT_EQ(static_cast<std::int64_t>(lines.size()), line_count);
    EXPECT_EQ(lines.front().n, line_count);
    EXPECT_EQ(lines.back().n, 1);
    auto pairs = (co_await fetch_pairs<std::int64_t, std::string>(db, sql("SELECT n, 'v' || n FROM lines WHERE n <= 3 "
                                                                          "ORDER BY n")))
                     .value();
    const std::vector<std::pair<std::int64_t, std::string>> expected = {{1, "v1"}, {2, "v2"}, {3, "v3"}};
    EXPECT_EQ(pairs, expected);
    co_return 0;
  });
}

TEST_F(Stream, AbandonedStreamIsDrainedByTheNextStatement) {
  run_async([&]() -> asio::awaitable<int> {
    auto c = co_await owner_connection();
    {
      const std::vector<PgParam> none;
      auto rows = (co_await c->stream("SELECT n, pad FROM " + table() + " ORDER BY n", none)).value();
      for (int i = 0; i < 10; ++i) {
        auto row = (co_await rows.next()).value();
        EXPECT_EQ(std::string(row.value().value(0, 0)), std::to_string(i + 1));
      }
      // dropped with 9,990 rows unread
    }
    EXPECT_EQ(c->state(), PgConnection::State::Broken); // a pool would replace it
    const std::vector<PgParam> none;
    auto one = co_await c->query("SELECT 41 + 1", none);
    EXPECT_TRUE(one.has_value());
    if (one) {
      EXPECT_EQ(std::string(one->value(0, 0)), std::string("42"));
    }
    EXPECT_EQ(c->state(), PgConnection::State::Idle);
    co_return 0;
  });
}

TEST_F(Stream, CancelledStreamLeavesThePoolWithCleanConnections) {
  run_async([&]() -> asio::awaitable<int> {
    auto p = co_await pool();
    auto owner = co_await owner_connection();
    std::string pid;
    {
      Handle db(p);
      pid = (co_await fetch_optional_scalar<std::string>(db, sql("SELECT pg_backend_pid()::text"))).value().value();
      // The server stalls after the first rows, so the reader is waiting on the socket when cancelled.
      auto reader = [&]() -> asio::awaitable<int> {
        auto lines =
            co_await stream_all<Line>(db, sql("SELECT n, pad FROM lines, LATERAL (SELECT pg_sleep(CASE WHEN n = 3 "
                                              "THEN 1 ELSE 0 END)) s WHERE n <= 5 ORDER BY n"));
        int read = 0;
        while (lines && (co_await lines->next()).value_or(std::nullopt))
          ++read;
        co_return read;
      };
      asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
      auto which = co_await (reader() || timer.async_wait(asio::use_awaitable));
      EXPECT_EQ(which.index(), 1u); // the timer won: the read was cancelled mid-stream
      EXPECT_EQ(db.connection()->state(), PgConnection::State::Broken);
    } // the handle goes, its connection with its transaction and its unread rows

    // The broken connection was closed, not handed out again: its backend goes away.
    const std::vector<PgParam> params{pid};
    bool gone = false;
    for (int i = 0; i < 40 && !gone; ++i) {
      auto seen = co_await owner->query("SELECT count(*)::text FROM pg_stat_activity WHERE pid = $1::int", params);
      gone = seen && std::string(seen->value(0, 0)) == std::string("0");
      if (!gone) {
        asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
    EXPECT_TRUE(gone);

    // Both of the pool's connections serve whole statements again.
    Handle first(p);
    Handle second(p);
    auto a = co_await fetch_optional_scalar<std::int64_t>(first, sql("SELECT count(*) FROM lines"));
    auto b = co_await fetch_optional_scalar<std::int64_t>(second, sql("SELECT count(*) FROM lines"));
    EXPECT_EQ(a.value().value_or(0), line_count);
    EXPECT_EQ(b.value().value_or(0), line_count);
    co_return 0;
  });
}

} // namespace stream_test
