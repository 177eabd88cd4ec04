// Insert batches on a real catalog: each kind's rows, however many, go in one statement and all arrive
// with their values, kinds in the order added; every kind of value is stored as a plain INSERT of the
// same rows stores it; a statement late in the batch that fails fails it with the error its own INSERT
// gives, and the transaction keeps nothing of the batch.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "qx/database/entity_access.hpp"
#include "qx/queries/insert_batch.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/run_graph.hpp"

namespace insert_batch_test {

namespace records = qx::records;

namespace asio = boost::asio;
using namespace qx::objects;
using namespace qx::queries;
using qx::Result;
using qx::queries::Sql;
using qx::testing::run_async;
using qx::testing::RunGraph;
using Db = qx::database::DomainConnection<qx::database::Apiserver>;
using Pointer = records::LogicalFunctionRunPointerDB;

class InsertBatches : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    (void)LogicalFunctionRunId::init(std::nullopt);
    catalog_ = qx::testing::TestCatalog::installed("insert_batch");
  }

  // Runs the body in a transaction of an owner connection that sees every project, after the script
  // when one is given, then rolls it back.
  template <class F> static auto in_transaction(F f, std::string_view script = {}) {
    using T = typename decltype(f(std::declval<Db&>()))::value_type;
    return run_async([&]() -> asio::awaitable<T> {
      auto c = co_await catalog_.connect();
      if (auto begun = co_await c->execute_script("BEGIN"); !begun)
        throw std::runtime_error(begun.error().text);
      if (!script.empty())
        if (auto done = co_await c->execute_script(std::string(script)); !done)
          throw std::runtime_error(done.error().text);
      Db db(*c);
      T out = co_await f(db);
      (void)co_await c->execute_script("ROLLBACK");
      co_return out;
    });
  }

  // The run's pointers, `count` of them, set a millisecond apart.
  static std::vector<Pointer> pointers(const RunGraph& graph, const std::string& run, int count) {
    std::vector<Pointer> out;
    for (int i = 0; i < count; ++i)
      out.push_back(Pointer{LogicalFunctionRunPointerId::new_id(), ProjectId::parse(graph.project).value(),
                            LogicalFunctionRunId::parse(run).value(),
                            i % 2 == 0 ? LogicalPointerStatus::Pending : LogicalPointerStatus::Bound, std::nullopt,
                            AtTime::from_millis(1767225600000LL + i).value(),
                            UserId::parse(qx::testing::admin_id).value(), LogicalPointerReason::InitialMint});
    return out;
  }

  // The run's pointers as stored, oldest first: id, status, set_on.
  static asio::awaitable<Result<std::vector<std::string>>> stored(Db& db, const std::string& run) {
    Select select;
    select.column(Sql("id || ' ' || status || ' ' || (extract(epoch FROM set_on) * 1000)::bigint"), "row")
        .from(relations::logical_function_run_pointers.name)
        .where(eq(Sql::ident("logical_function_run_id"), Sql::value(SqlValue(run))))
        .order_by(Sql::ident("set_on"));
    co_return co_await qx::database::fetch_scalars_of<std::string>(db, "Pointer", select.statement());
  }

  // The table's rows as text, in order.
  static asio::awaitable<Result<std::vector<std::string>>> as_text(Db& db, std::string_view table) {
    Select select;
    select.column(Sql("string_agg(k::text, '|' ORDER BY ord)"), "rows").from(table, "k");
    const SqlStatement statement = select.statement();
    co_return co_await qx::database::fetch_scalars_of<std::string>(db, "Kinds", statement);
  }

  static std::vector<std::string> expected(const std::vector<Pointer>& rows) {
    std::vector<std::string> out;
    for (const Pointer& p : rows)
      out.push_back(std::get<std::string>(key_sql_value(p.id)) + " " + std::string(code(p.status)) + " " +
                    std::to_string(p.set_on.millis()));
    return out;
  }

  static inline qx::testing::TestCatalog catalog_;
};

TEST_F(InsertBatches, EachKindsRowsGoInOneStatementAndArriveWithTheirValues) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  const std::string first = graph.run(execution, transaction, "S"), second = graph.run(execution, transaction, "S");
  // 9,000 rows of 8 columns are 72,000 values, more than one statement could bind one by one.
  const std::vector<Pointer> many = pointers(graph, first, 9000), few = pointers(graph, second, 3);
  InsertBatch batch;
  ASSERT_TRUE(batch.add(relations::logical_function_run_pointers, std::span<const Pointer>(many)).has_value());
  ASSERT_TRUE(batch.add(relations::logical_function_run_pointers, std::span<const Pointer>(few)).has_value());
  ASSERT_TRUE(batch.add(relations::logical_function_run_pointers, std::span<const Pointer>()).has_value());
  EXPECT_EQ(batch.size(), 2U); // nothing for no rows

  auto written = in_transaction(
      [&](Db& db) -> asio::awaitable<Result<std::pair<std::vector<std::string>, std::vector<std::string>>>> {
        QX_CO_CHECK(co_await batch.run(db));
        QX_CO_TRY(auto a, co_await stored(db, first));
        QX_CO_TRY(auto b, co_await stored(db, second));
        co_return std::pair(std::move(a), std::move(b));
      });
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(written->first, expected(many));
  EXPECT_EQ(written->second, expected(few));
}

// Two tables of one column of each kind and the rows' order; the batch fills one, a plain INSERT of
// the same rows the other.
constexpr std::string_view kinds_tables = R"(
CREATE TEMP TABLE kinds_batch (ord int8, b boolean, i2 int2, i4 int4, i8 int8, f4 float4, f8 float8, t text, ch text,
                               at timestamptz);
CREATE TEMP TABLE kinds_plain (LIKE kinds_batch);)";

TEST_F(InsertBatches, EveryKindOfValueIsStoredAsAPlainInsertOfTheSameRowsStoresIt) {
  using std::chrono::microseconds;
  auto at = [](int y, unsigned m, unsigned d, std::int64_t us) {
    return SqlValue(SqlDateTime(std::chrono::sys_days(std::chrono::year(y) / m / d)) + microseconds(us));
  };
  const std::vector<std::vector<SqlValue>> values = {
      {true, false, SqlNull{SqlKind::Bool}},
      {std::int16_t{-32768}, std::int16_t{32767}, SqlNull{SqlKind::Int16}},
      {std::int32_t{-2147483647 - 1}, std::int32_t{2147483647}, std::int32_t{0}, SqlNull{SqlKind::Int32}},
      {std::int64_t{INT64_MIN}, std::int64_t{INT64_MAX}, SqlNull{SqlKind::Int64}},
      {1.5F, -0.0F, std::numeric_limits<float>::infinity(), SqlNull{SqlKind::Float}},
      {3.141592653589793, 1e300, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
       SqlNull{SqlKind::Double}},
      {std::string(), std::string("plain"), std::string("with \"quotes\""), std::string("back\\slash\\"),
       std::string("{braces},commas"), std::string("NULL"), std::string(" spaced "),
       std::string("\u00fcn\u00efc\u00f8d\u00e9 \u2713"), std::string("new\nline\ttab"), std::string("'single'"),
       SqlNull{SqlKind::Text}},
      {'x', '"', '\\', ',', SqlNull{SqlKind::Char}},
      {at(2027, 1, 2, 11045123456), at(1970, 1, 1, 0), at(1, 1, 1, 1000), at(-100, 6, 1, 0), at(-5000, 1, 1, 0),
       SqlNull{SqlKind::DateTime}},
  };
  constexpr std::string_view columns[] = {"ord", "b", "i2", "i4", "i8", "f4", "f8", "t", "ch", "at"};
  std::vector<ValueRow> rows;
  for (std::size_t r = 0; r < 13; ++r) {
    ValueRow row{static_cast<std::int64_t>(r)};
    for (const auto& column : values)
      row.push_back(column[r % column.size()]);
    rows.push_back(std::move(row));
  }
  InsertBatch batch;
  ASSERT_TRUE(batch.add("Kinds", "kinds_batch", columns, rows).has_value());
  ASSERT_EQ(batch.size(), 1U);
  Insert plain("kinds_plain");
  plain.columns(std::span<const std::string_view>(columns));
  for (const ValueRow& row : rows)
    plain.values(row);

  auto both = in_transaction(
      [&](Db& db) -> asio::awaitable<Result<std::pair<std::vector<std::string>, std::vector<std::string>>>> {
        QX_CO_CHECK(co_await batch.run(db));
        QX_CO_TRY(auto statement, plain.statement());
        QX_CO_CHECK(co_await qx::database::execute_of(db, "Kinds", statement));
        QX_CO_TRY(auto a, co_await as_text(db, "kinds_batch"));
        QX_CO_TRY(auto b, co_await as_text(db, "kinds_plain"));
        co_return std::pair(std::move(a), std::move(b));
      },
      kinds_tables);
  ASSERT_TRUE(both.has_value()) << both.error().message();
  ASSERT_EQ(both->first.size(), 1U);
  EXPECT_EQ(both->first, both->second);
  // A look at the awkward ones, so that two equal wrong answers cannot pass.
  for (std::string_view shown : {R"("with ""quotes""")", R"("back\\slash\\")", R"("{braces},commas")", "NULL",
                                 "-infinity", "0101-06-01 00:00:00+00 BC", "2027-01-02 03:04:05.123456+00", "NaN"})
    EXPECT_NE(both->first.front().find(shown), std::string::npos) << shown << " in " << both->first.front();
}

TEST_F(InsertBatches, AColumnOfValuesOfTwoKindsIsRefusedBeforeAnythingIsSent) {
  constexpr std::string_view columns[] = {"ord"};
  const std::vector<ValueRow> rows = {{std::int64_t{1}}, {std::string("2")}};
  InsertBatch batch;
  const Result<void> added = batch.add("Kinds", "kinds_batch", columns, rows);
  ASSERT_FALSE(added.has_value());
  EXPECT_NE(added.error().message().find("Values of two kinds in column ord of kinds_batch"), std::string::npos)
      << added.error().message();
  EXPECT_EQ(batch.size(), 0U);
}

TEST_F(InsertBatches, ALateFailingStatementFailsTheBatchAsItsOwnInsertWouldAndNothingIsKept) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  const std::string run = graph.run(execution, transaction, "S");
  const std::vector<Pointer> good = pointers(graph, run, 2000);
  // A pointer of a run that does not exist: its foreign key fails, in the batch's last statements.
  std::vector<Pointer> bad = pointers(graph, run, 3);
  bad[1].logical_function_run_id = LogicalFunctionRunId::new_id();

  InsertBatch batch;
  ASSERT_TRUE(batch.add(relations::logical_function_run_pointers, std::span<const Pointer>(good)).has_value());
  ASSERT_TRUE(batch.add(relations::logical_function_run_pointers, std::span<const Pointer>(bad)).has_value());
  // The failure as code and text; none when the rows went in.
  auto failure = [](const Result<void>& done) {
    return done ? std::string("none") : done.error().code() + " " + done.error().message();
  };
  auto failed = in_transaction([&](Db& db) -> asio::awaitable<Result<std::string>> {
    const Result<void> done = co_await batch.run(db);
    co_return failure(done);
  });
  // The same rows as one INSERT of their own, as when the statements ran one at a time.
  auto alone = in_transaction([&](Db& db) -> asio::awaitable<Result<std::string>> {
    Insert insert(relations::logical_function_run_pointers.name);
    insert.columns(relations::logical_function_run_pointers.columns);
    for (const Pointer& p : bad)
      insert.values(record_values(p));
    QX_CO_TRY(auto statement, insert.statement());
    const auto inserted =
        co_await qx::database::execute_of(db, relations::logical_function_run_pointers.entity, statement);
    co_return inserted ? std::string("none") : inserted.error().code() + " " + inserted.error().message();
  });
  ASSERT_TRUE(failed.has_value() && alone.has_value());
  EXPECT_NE(*failed, "none");
  EXPECT_EQ(*failed, *alone);

  auto kept = in_transaction(
      [&](Db& db) -> asio::awaitable<Result<std::vector<std::string>>> { co_return co_await stored(db, run); });
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_TRUE(kept->empty());
}

} // namespace insert_batch_test
