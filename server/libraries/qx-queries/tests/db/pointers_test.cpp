// The logical pointer operations on a real catalog: current pointers by logical id, inserts and the
// current-row rule, and the two reads the finish of an attempt uses.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/common/logging.hpp"
#include "qx/queries/daos/pointers.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/run_graph.hpp"

namespace pointers_test {

namespace records = qx::records;

namespace asio = boost::asio;
using namespace qx::objects;
using qx::testing::run_async;
using qx::testing::RunGraph;
using Db = qx::database::DomainConnection<qx::database::Apiserver>;

// Fixture for tests that run the pointer queries against one installed catalog. Tests build their
// rows through RunGraph, then call the query functions through on_db. Nothing here clears the
// catalog between tests, so rows from one test may be present in another, and assertions stick to
// ids the test created or to relative sizes.
class Pointers : public ::testing::Test {
protected:
  // Runs once, before the first test of the suite, so on_db and RunGraph can rely on catalog_
  // being assigned.
  static void SetUpTestSuite() { catalog_ = qx::testing::TestCatalog::installed("pointers"); }

  // Runs one query coroutine to its end and hands back its result. T is taken from the awaitable
  // that f returns, so a callback can return any awaitable type without naming it here.
  template <class F> static auto on_db(F f) {
    using T = typename decltype(f(std::declval<Db&>()))::value_type;
    // The connection and the Db wrapped around it live in this coroutine's frame, so they outlast
    // the awaited query. A result must not refer back to db, which is gone once on_db returns.
    return run_async([&]() -> asio::awaitable<T> {
      auto c = co_await catalog_.connect();
      Db db(*c);
      co_return co_await f(db);
    });
  }

  // Builds a pointer row without inserting it. The status is Bound even when attempt is absent, so
  // a test can tell rows apart by id, set_on and attempt alone. Ids must be well formed, because
  // each parse result is unwrapped unchecked.
  static records::LogicalFunctionRunPointerDB run_pointer(const RunGraph& graph, const std::string& run,
                                                          const std::string& pointer_id, std::int64_t set_on_ms,
                                                          std::optional<std::string> attempt) {
    return {LogicalFunctionRunPointerId::parse(pointer_id).value(),
            ProjectId::parse(graph.project).value(),
            LogicalFunctionRunId::parse(run).value(),
            LogicalPointerStatus::Bound,
            attempt ? std::optional(PhysicalFunctionRunId::parse(*attempt).value()) : std::nullopt,
            AtTime::from_millis(set_on_ms).value(),
            UserId::parse(qx::testing::admin_id).value(),
            LogicalPointerReason::Rr};
  }

  static inline qx::testing::TestCatalog catalog_;
};

TEST_F(Pointers, CurrentPointersAreReadByLogicalIdInChunks) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string tx = graph.transaction(execution);
  const std::vector<std::string> with_pointer = graph.runs(execution, tx, "S", 125, true);
  const std::vector<std::string> without_pointer = graph.runs(execution, tx, "S", 125);
  std::vector<LogicalFunctionRunId> ids;
  // Runs with and without a pointer alternate, giving 250 ids. Cut into chunks of 100, 100 and 50,
  // the chunks hold 50, 50 and 25 runs with a pointer, so each one adds rows and losing any of
  // them changes the total of 125.
  for (std::size_t i = 0; i < 125; ++i)
    for (const std::string& run : {with_pointer[i], without_pointer[i]})
      ids.push_back(LogicalFunctionRunId::parse(run).value());
  // The capture has to exist before the read, since the warning is emitted while the query runs.
  qx::testing::LogCapture log({&qx::common::log_target("qx_queries::primitives::chunked")});
  const auto read = on_db([&](Db& db) { return qx::queries::read_current_function_run_pointers(db, ids); });
  ASSERT_TRUE(read) << read.error().message();
  // A run without a pointer is left out of the result; it is neither an error nor an empty entry.
  EXPECT_EQ(read->size(), with_pointer.size());
  for (const std::string& run : with_pointer) {
    const auto& p = read->at(LogicalFunctionRunId::parse(run).value());
    EXPECT_EQ(p.status, LogicalPointerStatus::Pending);
    EXPECT_EQ(p.reason, LogicalPointerReason::InitialMint);
    EXPECT_FALSE(p.physical_function_run_id.has_value());
  }
  // The text is compared whole, so a second warning on this target, such as one per chunk, would
  // fail as well.
  EXPECT_EQ(log.text(), "warning Chunked query exceeded MAX_QUERY_PARAMS entity=Logical Function Run Pointer "
                        "values=250 max=100 chunks=3\n");

  // No ids is valid input: the read succeeds with an empty result.
  const auto empty = on_db([&](Db& db) {
    return qx::queries::read_current_function_run_pointers(db, std::span<const LogicalFunctionRunId>());
  });
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(Pointers, TheNewestRowIsCurrentWhateverTheInsertOrder) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string tx = graph.transaction(execution);
  const std::string run = graph.run(execution, tx, "R");
  const std::string a1 = graph.attempt(run, "D"), a2 = graph.attempt(run, "D");
  // Equal set_on: the greater id wins, inserted first; an older row inserted later changes nothing.
  std::string low = qx::testing::new_id(), high = qx::testing::new_id();
  // Ids are generated, so their order is unknown until compared; the tie-break below needs to know
  // which is greater.
  if (high < low)
    std::swap(low, high);
  // 1767225600000 is shared by the first two rows, and the third is 100 seconds older. Picking the
  // last inserted row would give the third, and breaking the tie by the smaller id would give a1;
  // only newest set_on, then greatest id, gives a2.
  const std::vector<qx::records::LogicalFunctionRunPointerDB> rows{
      run_pointer(graph, run, high, 1767225600000, a2), run_pointer(graph, run, low, 1767225600000, a1),
      run_pointer(graph, run, qx::testing::new_id(), 1767225500000, std::nullopt)};
  const auto inserted = on_db([&](Db& db) { return qx::queries::insert_function_run_pointers(db, rows); });
  ASSERT_TRUE(inserted) << inserted.error().message();
  const std::vector<LogicalFunctionRunId> ids{LogicalFunctionRunId::parse(run).value()};
  const auto read = on_db([&](Db& db) { return qx::queries::read_current_function_run_pointers(db, ids); });
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->begin()->second.id.to_text(), high);
  EXPECT_EQ(read->begin()->second.physical_function_run_id->text(), a2);
  // Superseded rows stay in the table. The run was created without asking for a pointer, so the
  // count is exactly the three inserted here.
  EXPECT_EQ(catalog_.texts("SELECT count(*) FROM logical_function_run_pointers WHERE logical_function_run_id = $1",
                           std::vector<qx::database::PgParam>{run}),
            (std::vector<std::vector<std::string>>{{"3"}}));
}

TEST_F(Pointers, TableDataVersionPointersAndTheFinishReads) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string tx = graph.transaction(execution);
  const std::string run = graph.run(execution, tx, "R");
  const std::string produced = graph.version(execution, tx, run, "P");
  // Passing no producer makes this a version that no run of the graph wrote, the counterpart to
  // the one above.
  const std::string external = graph.version(execution, tx, std::nullopt, "B");
  const std::string attempt = graph.attempt(run, "R");
  // Both physical versions belong to the same attempt and lie one day apart, with the older
  // created first, so creation order and newest-first order differ.
  const std::string older = graph.physical_version(attempt, qx::testing::new_id(), "t_old", "2026-01-01 00:00:00+00");
  const std::string newer = graph.physical_version(attempt, qx::testing::new_id(), "t_new", "2026-01-02 00:00:00+00");

  const std::vector<LogicalTableDataVersionId> versions{LogicalTableDataVersionId::parse(produced).value(),
                                                        LogicalTableDataVersionId::parse(external).value()};
  const auto pointers =
      on_db([&](Db& db) { return qx::queries::read_current_table_data_version_pointers(db, versions); });
  ASSERT_TRUE(pointers) << pointers.error().message();
  // The version with a producer starts out Pending, while the one without is already Bound.
  EXPECT_EQ(pointers->at(versions[0]).status, LogicalPointerStatus::Pending);
  EXPECT_EQ(pointers->at(versions[1]).status, LogicalPointerStatus::Bound);

  // Rebinding adds a row rather than updating the pending one. Its set_on, 2030-01-01 UTC, is far
  // ahead so that it wins as the current row.
  const std::vector<qx::records::LogicalTableDataVersionPointerDB> rebind{
      {LogicalTableDataVersionPointerId::new_id(), ProjectId::parse(graph.project).value(), versions[0],
       LogicalPointerStatus::Bound, PhysicalTableDataVersionId::parse(newer).value(),
       AtTime::from_millis(1893456000000).value(), UserId::parse(qx::testing::admin_id).value(),
       LogicalPointerReason::Rr}};
  ASSERT_TRUE(on_db([&](Db& db) { return qx::queries::insert_table_data_version_pointers(db, rebind); }));
  const auto after = on_db([&](Db& db) { return qx::queries::read_current_table_data_version_pointers(db, versions); });
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at(versions[0]).physical_table_data_version_id->text(), newer);

  const std::vector<PhysicalFunctionRunId> attempts{PhysicalFunctionRunId::parse(attempt).value()};
  const auto written =
      on_db([&](Db& db) { return qx::queries::read_table_data_versions_of_function_runs(db, attempts); });
  ASSERT_TRUE(written) << written.error().message();
  ASSERT_EQ(written->size(), 2u);
  // Newest comes first, the reverse of the order in which the versions were created.
  EXPECT_EQ((*written)[0].id.text(), newer);
  EXPECT_EQ((*written)[1].id.text(), older);

  // An absent producer matches the versions without one, never every version.
  const std::vector<std::optional<LogicalFunctionRunId>> absent{std::nullopt};
  const auto unproduced = on_db([&](Db& db) { return qx::queries::read_table_data_versions_of_producers(db, absent); });
  ASSERT_TRUE(unproduced) << unproduced.error().message();
  // Membership is checked instead of an exact size, because other versions without a producer may
  // exist in the shared catalog.
  EXPECT_TRUE(std::ranges::any_of(*unproduced, [&](const auto& v) { return v.id.text() == external; }));
  EXPECT_TRUE(
      std::ranges::none_of(*unproduced, [](const auto& v) { return v.producer_logical_function_run_id.has_value(); }));
  const std::vector<std::optional<LogicalFunctionRunId>> by_run{LogicalFunctionRunId::parse(run).value()};
  const auto of_run = on_db([&](Db& db) { return qx::queries::read_table_data_versions_of_producers(db, by_run); });
  ASSERT_TRUE(of_run);
  ASSERT_EQ(of_run->size(), 1u);
  EXPECT_EQ((*of_run)[0].id.text(), produced);
  // Both at once: the run's versions and those without a producer, and no other.
  const std::vector<std::optional<LogicalFunctionRunId>> both{LogicalFunctionRunId::parse(run).value(), std::nullopt};
  const auto of_both = on_db([&](Db& db) { return qx::queries::read_table_data_versions_of_producers(db, both); });
  ASSERT_TRUE(of_both) << of_both.error().message();
  // The two groups cannot overlap and the run produced one version, so the sizes add up: if the
  // absent producer alone matched 1 version, both together match 2.
  EXPECT_EQ(of_both->size(), unproduced->size() + 1);
  EXPECT_TRUE(std::ranges::any_of(*of_both, [&](const auto& v) { return v.id.text() == produced; }));
  // The size alone could hide a wrong row standing in for a right one, so every returned version
  // must have either no producer or this run.
  EXPECT_TRUE(std::ranges::all_of(*of_both, [&](const auto& v) {
    return !v.producer_logical_function_run_id || v.producer_logical_function_run_id->text() == run;
  }));
}

} // namespace pointers_test
