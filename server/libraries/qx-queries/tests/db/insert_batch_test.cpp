// Insert batches on a real catalog: rows past what one statement binds are cut into statements of
// power-of-two row counts and all arrive with their values, kinds in the order added; a statement late
// in the batch that fails fails it with the error its own INSERT gives, and the transaction keeps
// nothing of the batch.

#include <cstdint>
#include <optional>
#include <string>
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

TEST(InsertRowCounts, FullStatementsOfAPowerOfTwoThenTheRestInFallingPowersOfTwo) {
  struct Case {
    std::size_t rows, columns;
    std::vector<std::size_t> counts;
  };
  const std::vector<Case> cases = {
      {0, 8, {}},
      {1, 8, {1}},
      {MAX_INSERT_ROWS, 8, {MAX_INSERT_ROWS}},
      {MAX_INSERT_ROWS + 1, 8, {MAX_INSERT_ROWS, 1}},
      {3000, 9, {256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 128, 32, 16, 8}},
      // Wide rows: the parameter limit binds first (65,535 / 300 columns = 218 rows, 128 a statement).
      {300, 300, {128, 128, 32, 8, 4}},
      // A row wider than the limit still goes alone.
      {2, 70000, {1, 1}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(insert_row_counts(c.rows, c.columns), c.counts) << c.rows << " rows of " << c.columns;
}

class InsertBatches : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    (void)LogicalFunctionRunId::init(std::nullopt);
    catalog_ = qx::testing::TestCatalog::installed("insert_batch");
  }

  // Runs the body in a transaction of an owner connection that sees every project, then rolls it back.
  template <class F> static auto in_transaction(F f) {
    using T = typename decltype(f(std::declval<Db&>()))::value_type;
    return run_async([&]() -> asio::awaitable<T> {
      auto c = co_await catalog_.connect();
      if (auto begun = co_await c->execute_script("BEGIN"); !begun)
        throw std::runtime_error(begun.error().text);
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

  static std::vector<std::string> expected(const std::vector<Pointer>& rows) {
    std::vector<std::string> out;
    for (const Pointer& p : rows)
      out.push_back(std::get<std::string>(key_sql_value(p.id)) + " " + std::string(code(p.status)) + " " +
                    std::to_string(p.set_on.millis()));
    return out;
  }

  static inline qx::testing::TestCatalog catalog_;
};

TEST_F(InsertBatches, RowsPastWhatOneStatementBindsArriveWithTheirValues) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  const std::string first = graph.run(execution, transaction, "S"), second = graph.run(execution, transaction, "S");
  // 9,000 rows of 8 columns bind 72,000 values, more than one statement may.
  const std::vector<Pointer> many = pointers(graph, first, 9000), few = pointers(graph, second, 3);
  ASSERT_GT(many.size() * relations::logical_function_run_pointers.columns.size(), MAX_BOUND_PARAMS);
  InsertBatch batch;
  ASSERT_TRUE(batch.add(relations::logical_function_run_pointers, std::span<const Pointer>(many)).has_value());
  ASSERT_TRUE(batch.add(relations::logical_function_run_pointers, std::span<const Pointer>(few)).has_value());
  EXPECT_EQ(batch.size(), insert_row_counts(9000, 8).size() + 2); // 35 of 256, then 32 and 8; 2 and 1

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
