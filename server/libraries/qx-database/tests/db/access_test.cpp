// Data-access calls on a domain connection, against a schema of the test's own.

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/describe.hpp>
#include <gtest/gtest.h>

#include "fixture_pool.hpp"
#include "qx/database/access.hpp"
#include "qx/database/batch.hpp"
#include "qx/database/component.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/database/sql_error.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/postgres.hpp"

namespace qx::database::access_testing {
// Columns are matched to these members by name, not by position: `ResultModes` selects `n, id` and
// still finds "b" in `id`.
struct Thing {
  std::string id;
  // This is a plain integer, not an optional, so a NULL in column `n` makes the row fail to
  // decode. Two tests below rely on that.
  std::int64_t n;
};
// The description has to stand in the struct's own namespace, because Boost.Describe finds it by
// argument-dependent lookup.
BOOST_DESCRIBE_STRUCT(Thing, (), (id, n))
} // namespace qx::database::access_testing

namespace access_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qx::database;
using qx::database::access_testing::Thing;
using qx::testing::run_async;
using Handle = DomainConnection<Apiserver>;

// The parameter list stays empty, so this suits only text without placeholders. Tests that use $1
// build the `SqlStatement` themselves and append to `params`.
SqlStatement sql(std::string text) { return SqlStatement{std::move(text), {}}; }

// All tests share one schema whose `things` table holds ('a', 1) and ('b', 2). Tests that insert
// into it leave their transaction uncommitted, so the expected counts of 2 hold in whatever order
// the tests run. A test that commits a row there would break the others.
class Access : public ::testing::Test {
protected:
  // Runs once, before the first test. The process id in the name keeps concurrent test processes
  // apart, and the DROP clears a schema left behind under a reused id.
  static void SetUpTestSuite() {
    const auto& pg = qx::testing::postgres();
    schema_ = "access_" + std::to_string(::getpid());
    run_async([&]() -> asio::awaitable<int> {
      // The owner does the set-up; the application role receives only USAGE on the schema and
      // SELECT and INSERT on the table. Each `.value()` throws on failure, so a broken set-up is
      // not carried silently into the tests.
      auto c = (co_await PgConnection::connect(pg.settings(pg.owner_role, pg.owner_password), 5s)).value();
      (co_await c->execute_script("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE; CREATE SCHEMA " + schema_ +
                                  "; CREATE TABLE " + schema_ + ".things (id text, n int8); INSERT INTO " + schema_ +
                                  ".things VALUES ('a', 1), ('b', 2); GRANT USAGE ON SCHEMA " + schema_ + " TO " +
                                  pg.app_role + "; GRANT SELECT, INSERT ON " + schema_ + ".things TO " + pg.app_role))
          .value();
      co_return 0;
    });
  }

  // Every call opens a new pool of at most two connections. It is bound to the schema, which is
  // why the tests can write `things` unqualified.
  static asio::awaitable<std::shared_ptr<ServingPool>> pool() {
    return qx::database::testing::open_fixture_pool(schema_);
  }

  static inline std::string schema_;
};

TEST_F(Access, ResultModes) {
  run_async([&]() -> asio::awaitable<int> {
    Handle db(co_await pool());
    auto empty = co_await fetch_all_of<Thing>(db, "Thing", sql("SELECT id, n FROM things WHERE n > 10"));
    // No matching row is a success holding an empty list, so both the result and its emptiness are
    // checked.
    EXPECT_TRUE(empty && empty->empty());

    SqlStatement by_n{"SELECT n, id FROM things WHERE n >= $1 ORDER BY n", {}};
    // The in-place type makes the parameter hold a `std::int64_t`, although the literal 1 is an
    // int.
    by_n.params.emplace_back(std::in_place_type<std::int64_t>, 1);
    auto all = (co_await fetch_all_of<Thing>(db, "Thing", by_n)).value();
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].id, std::string("b"));
    auto ids = (co_await fetch_scalars<std::string>(db, sql("SELECT id FROM things ORDER BY id"))).value();
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
    auto count = (co_await fetch_optional_scalar<std::int64_t>(db, sql("SELECT count(*) FROM things"))).value();
    // count(*) yields one row even for an empty table, so the fallback 0 appears only if that
    // value got lost, and then the comparison fails.
    EXPECT_EQ(count.value_or(0), 2);
    co_return 0;
  });
}

TEST_F(Access, FirstCallBeginsOneTransactionForTheRest) {
  run_async([&]() -> asio::awaitable<int> {
    Handle db(co_await pool());
    // Building the handle begins nothing; the first statement turns it from a pool handle into a
    // transaction handle.
    EXPECT_EQ(db.kind(), Handle::Kind::Pool);
    auto first = (co_await fetch_optional_scalar<std::string>(db, sql("SELECT now()::text"))).value();
    EXPECT_EQ(db.kind(), Handle::Kind::Transaction);
    // now() stays fixed within a transaction. The pause makes sure that two separate transactions
    // would show different times, so equal texts can't come from speed alone.
    auto pause = asio::steady_timer(co_await asio::this_coro::executor, 20ms);
    co_await pause.async_wait(asio::use_awaitable);
    auto second = (co_await fetch_optional_scalar<std::string>(db, sql("SELECT now()::text"))).value();
    EXPECT_EQ(first, second); // the transaction's start time: one transaction
    co_return 0;
  });
}

TEST_F(Access, FailuresComeBackUnchanged) {
  run_async([&]() -> asio::awaitable<int> {
    Handle db(co_await pool());
    auto refused = co_await run_rows(db, sql("SELECT id, n FROM no_such_table"));
    EXPECT_EQ(refused.error().sqlstate, std::string("42P01"));

    // The refused statement failed the first handle's transaction, in which PostgreSQL would
    // reject every further statement. The next case therefore starts on a new handle.
    Handle again(co_await pool());
    // ORDER BY uses the output column `n`, and NULL sorts last: the first row is 1 and decodes,
    // the second is NULL and does not. One bad row fails the whole call, and the error names its
    // column.
    auto bad = co_await fetch_scalars<std::int64_t>(
        again, sql("SELECT CASE WHEN n = 2 THEN NULL ELSE n END AS n FROM things ORDER BY n"));
    EXPECT_EQ(bad.error().kind, PgError::Kind::Decode);
    EXPECT_EQ(bad.error().column, std::string("n"));

    auto p = co_await pool();
    auto tx = (co_await begin_write(*p)).value();
    Handle writer(std::move(tx));
    SqlStatement insert{"INSERT INTO things VALUES ('c', 3), ('d', 4)", {}};
    auto n = (co_await execute(writer, insert)).value();
    EXPECT_EQ(n, 2u); // never committed: dropped with the handle
    co_return 0;
  });
}

// The entity forms answer with the entity's error: no row is its not-found answer, a violated
// constraint an input error naming the written value, anything else an internal error.
TEST_F(Access, EntityFormsMapFailuresToTheEntity) {
  run_async([&]() -> asio::awaitable<int> {
    auto p = co_await pool();
    auto tx = (co_await begin_write(*p)).value();
    Handle db(std::move(tx));
    // The same empty result is a not-found error to `fetch_one_of` and a success without a value
    // to `fetch_optional_of`.
    const SqlStatement none = sql("SELECT id, n FROM things WHERE n > 10");

    auto missing = co_await fetch_one_of<Thing>(db, "Thing", none);
    EXPECT_EQ(missing.error().api_error(), qx::ApiError::NotFound);
    EXPECT_EQ(missing.error().message(), "[Thing] The requested entity was not found");
    auto nothing = co_await fetch_optional_of<Thing>(db, "Thing", none);
    EXPECT_TRUE(nothing && !nothing->has_value());
    auto found = co_await fetch_one_of<Thing>(db, "Thing", sql("SELECT id, n FROM things WHERE n = 2"));
    EXPECT_TRUE(found && found->id == "b");
    auto ids = co_await fetch_scalars_of<std::string>(db, "Thing", sql("SELECT id FROM things ORDER BY id"));
    EXPECT_TRUE(ids && *ids == (std::vector<std::string>{"a", "b"}));

    // The server runs this statement successfully and only decoding fails, so the transaction
    // stays usable for the CREATE below.
    const SqlStatement undecodable = sql("SELECT id, NULL::int8 AS n FROM things");
    auto bad = co_await fetch_all_of<Thing>(db, "Thing", undecodable);
    EXPECT_EQ(bad.error().api_error(), qx::ApiError::InternalError);
    EXPECT_TRUE(bad.error().get_if<SqlError>());

    // The table is created inside the uncommitted transaction and vanishes with it. The value -1
    // inserted below violates n >= 0; that refusal fails the transaction, so it has to come last.
    const SqlStatement create = sql("CREATE TEMP TABLE checked (n int8 CONSTRAINT checked_n CHECK (n >= 0))");
    auto created = co_await execute_of(db, "Checked", create);
    EXPECT_TRUE(created.has_value());
    SqlStatement insert{"INSERT INTO checked VALUES ($1)", {}};
    insert.params.emplace_back(std::in_place_type<std::int64_t>, -1);
    const qx::objects::Binding written[] = {{"n", "-1"}};
    auto refused = co_await execute_of(db, "Checked", insert, written);
    EXPECT_EQ(refused.error().api_error(), qx::ApiError::InputError);
    EXPECT_TRUE(refused.error().message().starts_with("[Checked] A data validation constraint was violated"))
        << refused.error().message();
    co_return 0;
  });
}

} // namespace access_test

namespace access_test {

TEST_F(Access, StatementListStopsAtTheFirstFailure) {
  run_async([&]() -> asio::awaitable<int> {
    const auto& pg = qx::testing::postgres();
    auto c = (co_await PgConnection::connect(pg.settings(pg.owner_role, pg.owner_password), 5s)).value();
    const std::string table = schema_ + ".listed";
    // 'x' is not an int8, so the second statement is refused after the first has created the
    // table. Names carry the schema because this connection was not given a search path.
    const Statements statements = {"CREATE TABLE " + table + " (n int8)", "INSERT INTO " + table + " VALUES ('x')",
                                   "INSERT INTO " + table + " VALUES (1)"};
    auto failed = co_await run_statements(*c, statements);
    EXPECT_FALSE(failed.has_value());
    const std::vector<PgParam> none;
    // The same connection still answers and the table still exists, so the failure neither undid
    // the CREATE nor left a failed transaction open.
    auto rows = co_await c->query("SELECT count(*)::text FROM " + table, none);
    EXPECT_TRUE(rows.has_value());
    // A failed EXPECT doesn't stop the test, and ASSERT macros can't be used in a coroutine
    // because they expand to a plain return. The guard keeps a missing result from being read.
    if (rows) {
      EXPECT_EQ(std::string(rows->value(0, 0)), std::string("0")); // the third never ran
    }
    auto empty = co_await run_statements(*c, Statements{});
    EXPECT_TRUE(empty.has_value());
    co_return 0;
  });
}

TEST_F(Access, ABatchRunsOnTheHandlesTransactionAndStopsAtItsFirstFailure) {
  run_async([&]() -> asio::awaitable<int> {
    Handle db(co_await pool());
    SqlStatement by_n{"SELECT id, n FROM things WHERE n = $1", {}};
    by_n.params.emplace_back(std::in_place_type<std::int64_t>, 2);
    // The results come back in this order. The last statement names its columns `id` and `n` so
    // that the time can travel through `Thing`.
    const std::vector<SqlStatement> reads{by_n, sql("SELECT id, n FROM things ORDER BY n"),
                                          sql("SELECT now()::text AS id, 0::int8 AS n")};
    auto done = co_await run_batch(db, reads);
    EXPECT_TRUE(done.has_value());
    EXPECT_EQ(db.kind(), Handle::Kind::Transaction); // begun with the batch
    if (done) {
      EXPECT_EQ(decode_row<Thing>((*done)[0], 0).value().id, "b");
      auto all = decode_rows<Thing>((*done)[1]).value();
      EXPECT_EQ(all.size(), 2u);
      EXPECT_EQ(all[0].id, "a");
      auto later = (co_await fetch_optional_scalar<std::string>(db, sql("SELECT now()::text"))).value();
      EXPECT_EQ(decode_row<Thing>((*done)[2], 0).value().id, later.value_or("")); // one transaction
    }

    auto p = co_await pool();
    Handle writer((co_await begin_write(*p)).value());
    // 'six' is not an int8, so the failure has the zero-based index 1 and the third statement
    // doesn't run.
    const std::vector<SqlStatement> writes{sql("INSERT INTO things VALUES ('e', 5)"),
                                           sql("INSERT INTO things VALUES ('f', 'six')"),
                                           sql("INSERT INTO things VALUES ('g', 7)")};
    auto failed = co_await run_batch(writer, writes);
    EXPECT_EQ(failed.error().index, 1u);
    EXPECT_EQ(failed.error().error.sqlstate, "22P02");
    EXPECT_EQ(writer.connection()->state(), PgConnection::State::Failed);
    writer = Handle(p); // the failed transaction goes back and is rolled back
    auto count = (co_await fetch_optional_scalar<std::int64_t>(writer, sql("SELECT count(*) FROM things"))).value();
    // Only 'a' and 'b' remain. Had the row 'e', inserted before the failure, survived the
    // rollback, the count would be 3.
    EXPECT_EQ(count.value_or(-1), 2);
    co_return 0;
  });
}

// Needs no database: the errors are built by hand, and only the undefined-table state 42P01 is
// read as a schema that isn't there.
TEST(SystemReadError, MissingTableMeansNoSchemaAndOtherFailuresAreSqlErrors) {
  const std::vector<std::pair<std::string, DbError::Variant>> cases = {
      {"42P01", DbError::Variant::DatabaseSchemaDoesNotExist},
      {"42501", DbError::Variant::SqlError},
      {"", DbError::Variant::SqlError},
  };
  for (const auto& [sqlstate, variant] : cases) {
    auto e = system_read_error(PgError{PgError::Kind::Statement, "refused", sqlstate});
    EXPECT_EQ(e.variant, variant) << sqlstate;
  }
}

} // namespace access_test
