// Records decoded from real result rows: column lookup by name, type checks, NULLs, conversions.

#include <boost/describe.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/database/row.hpp"
#include "qx/database/sql_statement.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/versions.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/postgres.hpp"

namespace qx::database::testing_rows {

using namespace qx::objects;

// The record most tests decode into. Each field is matched to the result column of the same name,
// so columns may come in another order and extra ones are ignored. A plain field needs a non-NULL
// value, while an optional one accepts NULL as empty. Declaration order matters too: the failure
// cases below expect the first field that cannot be decoded to be the one reported.
struct Sample {
  RoleId id;
  UserName name;
  std::optional<Description> description;
  RoleKind kind;
  Fixed fixed;
  // Expects int8; the failure cases show that an int4 column is refused rather than widened.
  RowCount rows;
  AtTime at;
  std::optional<ExecutionId> execution;
};
// Reflection sees only the members listed here, so a field added to the struct must be added to
// this list as well.
BOOST_DESCRIBE_STRUCT(Sample, (), (id, name, description, kind, fixed, rows, at, execution))

struct Versions {
  // Unlike the user name, this text is parsed on reading: 'HEAD' decodes and 'not a version'
  // fails.
  TableVersions versions;
};
BOOST_DESCRIBE_STRUCT(Versions, (), (versions))

struct Stamp {
  // Pairs a mandatory time with an optional one, so a single row can cover both a value and a NULL
  // in the write-back test.
  AtTime at;
  std::optional<TriggeredOn> triggered;
};
BOOST_DESCRIBE_STRUCT(Stamp, (), (at, triggered))

} // namespace qx::database::testing_rows

namespace row_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qx::database;
using qx::database::testing_rows::Sample;
using qx::testing::run_async;

const std::string id_text = "06ABCDEFGHIJKLMNOPQRSTUV00"; // 26 base32hex characters

// The good row: every column of Sample, plus one it does not read, in another order.
std::string select(const std::string& overrides = "") {
  // The casts are part of the data: a bare 42 would be int4, which the rows field rejects, and the
  // time must be timestamptz rather than timestamp.
  std::string cols = "'extra' AS unused, 'alice'::text AS name, NULL::text AS description, 'sys_admin'::text AS kind, "
                     "true AS fixed, 42::int8 AS rows, '2024-03-01T10:20:30.123456Z'::timestamptz AS at, "
                     "'ep20250115-0000000042'::text AS execution, '" +
                     id_text + "'::text AS id";
  // The columns sit in a subquery so that text appended through overrides, such as a WHERE clause,
  // can refer to them by alias.
  return "SELECT * FROM (SELECT " + cols + ") AS base" + overrides;
}

// Opens a new connection for each call, so session state such as a temporary table does not carry
// over to the next one. Only the query's own outcome is returned; the connection result is
// unwrapped on the spot. The rows are used after the connection has gone out of scope.
PgResultOf<PgRows> run(const std::string& sql) {
  return run_async([&]() -> asio::awaitable<PgResultOf<PgRows>> {
    const auto& pg = qx::testing::postgres();
    auto c = (co_await PgConnection::connect(pg.settings(pg.app_role, pg.app_password), 5s)).value();
    co_return co_await c->query(sql, {}, PgFormat::Binary);
  });
}

TEST(RowDecoding, ReadsFieldsByNameWhateverTheColumnOrder) {
  auto rows = run(select()).value();
  auto s = decode_row<Sample>(rows, 0).value();
  EXPECT_EQ(s.id, qx::objects::RoleId::parse(id_text).value());
  EXPECT_EQ(s.name.view(), "alice");
  EXPECT_FALSE(s.description.has_value());
  EXPECT_EQ(s.kind, qx::objects::RoleKind::SysAdmin);
  EXPECT_TRUE(s.fixed.value());
  EXPECT_EQ(s.rows.value(), 42);
  EXPECT_EQ(s.at.value().time_since_epoch(), 1709288430123456us); // the column's microseconds
  EXPECT_EQ(s.at.millis(), 1709288430123);                        // the outside form floors them
  // Must be an ASSERT, since the next check dereferences the optional.
  ASSERT_TRUE(s.execution.has_value());
  EXPECT_EQ(*s.execution, qx::objects::ExecutionId::parse("ep20250115-0000000042").value());
}

// Decoding a name takes the stored text as it is, spaces and punctuation included, so existing
// rows stay readable even if they would not pass as input.
TEST(RowDecoding, StoredTextsAreNotCheckedAgainstTheTypesRules) {
  // Not a valid user name for a request, but this is what the catalog holds.
  auto rows = run("SELECT '" + id_text +
                  "'::text AS id, 'not a-name!'::text AS name, 'x'::text AS description, "
                  "'sys_admin'::text AS kind, false AS fixed, 0::int8 AS rows, now() AS at, NULL::text AS execution")
                  .value();
  auto s = decode_row<Sample>(rows, 0).value();
  EXPECT_EQ(s.name.view(), "not a-name!");
}

TEST(RowDecoding, FailuresNameTheColumnAndTheirCause) {
  // One query, the column the error must name, and a fragment its text must contain.
  struct Case {
    std::string sql;
    std::string column;
    std::string cause;
  };
  // Each query supplies good columns up to the one under test and mostly leaves out the later
  // ones. This also pins the order of work: with only a malformed id present, the error is about
  // id and not about the missing name, so a field is decoded before the next column is looked up.
  const std::vector<Case> cases = {
      {"SELECT '" + id_text + "'::text AS id", "name", "no column found for name: name"},
      {"SELECT " + std::string("NULL::text AS id, 'a'::text AS name"), "id", "unexpected null"},
      {"SELECT 'short'::text AS id", "id", "decoding column \"id\""},
      {"SELECT 7::int4 AS id", "id",
       "value type `qx_objects::types::basic::id::RoleId` (as SQL type `TEXT`) is not "
       "compatible with SQL type `INT4`"},
      {"SELECT '" + id_text + "'::text AS id, 'a'::text AS name, NULL::text AS description, 'SYS_ADMIN'::text AS kind",
       "kind", "Unknown variant: 'SYS_ADMIN'"},
      {"SELECT '" + id_text +
           "'::text AS id, 'a'::text AS name, NULL::text AS description, 'sys_admin'::text AS kind, "
           "true AS fixed, 1::int4 AS rows",
       "rows", "SQL type `INT4`"},
      {"SELECT '" + id_text +
           "'::text AS id, 'a'::text AS name, NULL::text AS description, 'sys_admin'::text AS kind, "
           "true AS fixed, 1::int8 AS rows, now()::timestamp AS at",
       "at", "SQL type `TIMESTAMP`"},
  };
  for (const auto& c : cases) {
    auto rows = run(c.sql).value();
    auto r = decode_row<Sample>(rows, 0);
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error().kind, PgError::Kind::Decode);
    EXPECT_EQ(r.error().column, c.column) << c.sql;
    EXPECT_NE(r.error().text.find(c.cause), std::string::npos) << r.error().text;
  }
}

TEST(RowDecoding, LowerCaseIdentifiersAndVersionGrammar) {
  auto rows = run(select()).value();
  std::string lower = id_text;
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values.
  for (char& ch : lower)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto again = run("SELECT '" + lower +
                   "'::text AS id, 'a'::text AS name, NULL::text AS description, "
                   "'sys_admin'::text AS kind, true AS fixed, 1::int8 AS rows, now() AS at, NULL::text AS execution")
                   .value();
  // Identifiers are compared by value, so the upper and lower case spellings of the same 26
  // characters must give equal ids.
  EXPECT_EQ(decode_row<Sample>(again, 0).value().id, decode_row<Sample>(rows, 0).value().id);

  auto v = run("SELECT 'HEAD'::text AS versions").value();
  EXPECT_TRUE(decode_row<qx::database::testing_rows::Versions>(v, 0).has_value());
  auto bad = run("SELECT 'not a version'::text AS versions").value();
  EXPECT_FALSE(decode_row<qx::database::testing_rows::Versions>(bad, 0).has_value());
}

// The three generated rows differ in a way that exposes mixed-up rows or columns: row 2 has the
// description 'even 2' and fixed true, while rows 1 and 3 have NULL and false.
TEST(RowDecoding, ListsReadEveryRowFromItsOwnColumns) {
  // Columns in another order than the fields, one unread column first, a NULL on every other row.
  auto list = run("SELECT 'x' AS unused, i::int8 AS rows, CASE WHEN i % 2 = 0 THEN 'even ' || i END AS description, "
                  "'user_' || i AS name, '" +
                  id_text +
                  "'::text AS id, 'sys_admin'::text AS kind, i = 2 AS fixed, now() AS at, NULL::text AS execution "
                  "FROM generate_series(1, 3) AS i ORDER BY i")
                  .value();
  auto decoded = decode_rows<Sample>(list).value();
  ASSERT_EQ(decoded.size(), 3u);
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const auto n = static_cast<std::int64_t>(i + 1);
    EXPECT_EQ(decoded[i].rows.value(), n);
    EXPECT_EQ(decoded[i].name.view(), "user_" + std::to_string(n));
    EXPECT_EQ(decoded[i].description.has_value(), n % 2 == 0);
    EXPECT_EQ(decoded[i].fixed.value(), n == 2);
  }

  // Once there is a row to decode, a missing column fails the list with the same text as a
  // single-row decode.
  auto missing = run("SELECT '" + id_text + "'::text AS id FROM generate_series(1, 2)").value();
  auto failed = decode_rows<Sample>(missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "no column found for name: name");
  auto none = run("SELECT 1 AS unrelated WHERE false").value();
  EXPECT_TRUE(decode_rows<Sample>(none).value().empty()); // no row, nothing to find
}

// The bad kind is in the second of three rows, so good rows on either side do not yield a partial
// list.
TEST(RowDecoding, OneBadRowFailsTheWholeList) {
  auto list = run("SELECT '" + id_text +
                  "'::text AS id, 'a'::text AS name, NULL::text AS description, k AS kind, "
                  "true AS fixed, 1::int8 AS rows, now() AS at, NULL::text AS execution FROM unnest(ARRAY['sys_admin', "
                  "'bogus', 'sys_admin']) AS k")
                  .value();
  auto decoded = decode_rows<Sample>(list);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_NE(decoded.error().text.find("Unknown variant: 'bogus'"), std::string::npos);
}

// A time read from a row and bound again, as every write binds it, is the stored value to the
// microsecond, before and after 1970 and 2000 alike; its outside form is the floored millisecond.
TEST(RowDecoding, TimestampsKeepTheColumnsMicrosecondsThroughAWriteBack) {
  // The stored text, its exact microseconds since 1970, and the milliseconds after flooring.
  // Before 1970 flooring differs from truncation: -1us becomes -1 ms, where truncation would give
  // 0.
  struct Case {
    std::string stored;
    std::chrono::microseconds micros;
    std::int64_t millis;
  };
  const std::vector<Case> cases = {
      {"2024-03-01 10:20:30.123456+00", 1709288430123456us, 1709288430123},
      {"2024-03-01 10:20:30.123+00", 1709288430123000us, 1709288430123},
      {"1969-12-31 23:59:59.999999+00", -1us, -1},
      {"1900-06-15 12:00:00.000001+00", -2194689599999999us, -2194689600000},
      {"2000-01-01 00:00:00+00", 946684800000000us, 946684800000},
  };
  // Everything runs in one coroutine on one connection because the temporary table exists only in
  // the session that created it. Checks inside are EXPECT, as the ASSERT macros use a plain
  // return, which a coroutine does not allow.
  run_async([&]() -> asio::awaitable<int> {
    const auto& pg = qx::testing::postgres();
    auto c = (co_await PgConnection::connect(pg.settings(pg.app_role, pg.app_password), 5s)).value();
    std::string setup = "CREATE TEMP TABLE stamps (n int PRIMARY KEY, at timestamptz, copy timestamptz, "
                        "triggered timestamptz, triggered_copy timestamptz);";
    // Even rows get a triggered time and odd rows NULL, so with five cases rows 0, 2 and 4 have
    // one.
    for (std::size_t i = 0; i < cases.size(); ++i)
      setup += fmt::format("INSERT INTO stamps (n, at, triggered) VALUES ({}, '{}', {});", i, cases[i].stored,
                           i % 2 == 0 ? "'" + cases[i].stored + "'" : std::string("NULL"));
    EXPECT_TRUE((co_await c->execute_script(setup)).has_value());

    // Statement texts and parameters are named values: GCC 12 cannot keep array temporaries across co_await.
    const std::string read = "SELECT at, triggered FROM stamps ORDER BY n";
    const std::string write = "UPDATE stamps SET copy = $1::timestamptz, triggered_copy = $2::timestamptz WHERE n = $3";
    // IS DISTINCT FROM treats two NULLs as equal and a NULL against a value as different. A plain
    // <> would yield NULL there and hide a row whose copy was never written.
    const std::string compare = "SELECT n FROM stamps WHERE copy IS DISTINCT FROM at OR "
                                "triggered_copy IS DISTINCT FROM triggered";
    auto rows = (co_await c->query(read, {}, PgFormat::Binary)).value();
    auto stamps = decode_rows<qx::database::testing_rows::Stamp>(rows).value();
    EXPECT_EQ(stamps.size(), cases.size());
    // Bounded by both sizes, because the EXPECT above does not stop the test when they differ.
    for (std::size_t i = 0; i < stamps.size() && i < cases.size(); ++i) {
      const auto& s = stamps[i];
      EXPECT_EQ(s.at.value().time_since_epoch(), cases[i].micros) << cases[i].stored;
      EXPECT_EQ(s.at.millis(), cases[i].millis) << cases[i].stored;
      EXPECT_EQ(fmt::format("{}", s.at), std::to_string(cases[i].millis)) << cases[i].stored;
      EXPECT_EQ(s.triggered.has_value(), i % 2 == 0);
      // Binds the full value, not millis(); going through the millisecond form would turn .123456
      // into .123 and the final comparison would find the row.
      auto bound = [](const auto& t) -> PgParam {
        return qx::objects::sql_param_text(qx::objects::SqlValue(qx::objects::SqlDateTime(t.value())));
      };
      // An absent triggered time is bound as a default PgParam, which has to reach the column as
      // NULL for the row to compare equal.
      const std::vector<PgParam> params{bound(s.at), s.triggered ? bound(*s.triggered) : PgParam{}, std::to_string(i)};
      auto written = co_await c->query(write, params);
      EXPECT_TRUE(written.has_value()) << cases[i].stored;
    }
    auto differ = (co_await c->query(compare)).value();
    // Zero rows means that every copy equals its source, as judged by the database itself and not
    // by the decoder.
    EXPECT_EQ(differ.rows(), 0);
    co_return 0;
  });
  // Two times of one millisecond stay apart, though their outside forms are equal.
  const qx::objects::AtTime a(qx::objects::UtcDateTime(1709288430123456us));
  // One microsecond after a: both floor to 1709288430123 ms, so their texts match while equality
  // and ordering still tell them apart.
  const qx::objects::AtTime b(qx::objects::UtcDateTime(1709288430123457us));
  EXPECT_NE(a, b);
  EXPECT_LT(a, b);
  EXPECT_EQ(a.to_text(), b.to_text());
}

} // namespace row_test
