// The run status store's shared round trips on a real catalog: a write sent behind a status write, or
// with others on its own, fails as itself, and goes out once, with the first chunk of a long write.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/queries/daos/run_status.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/run_graph.hpp"

namespace run_status_test {

namespace asio = boost::asio;
using namespace qx::objects;
using qx::queries::FollowingWrite;
using qx::testing::run_async;
using qx::testing::RunGraph;
using Db = qx::queries::CatalogConnection;

// Each test seeds rows through a RunGraph, turns their ids into FollowingWrite values and run ids,
// and hands both to the store inside in_transaction. That helper commits when the work succeeds
// and rolls back when it fails, so what the graph reads afterwards is the outcome of the whole
// transaction. One test makes a chosen statement fail through a constraint on a single row; the
// other sends a status write for 150 runs with one data write behind it. The catalog is installed
// once and shared, so each case builds a graph of its own and drops any constraint it adds.
class RunStatusStore : public ::testing::Test {
protected:
  static void SetUpTestSuite() { catalog_ = qx::testing::TestCatalog::installed("run_status_store"); }

  // Runs the work on a connection of its own, inside a transaction that commits when it succeeds.
  static qx::Result<void> in_transaction(const std::function<asio::awaitable<qx::Result<void>>(Db&)>& work) {
    // The lambda holds the work by reference, which is fine because run_async gives back the
    // finished result before this function returns.
    return run_async([&]() -> asio::awaitable<qx::Result<void>> {
      auto connection = co_await catalog_.connect();
      Db db(*connection);
      (void)(co_await connection->execute_script("BEGIN")).value();
      // The work's own result is what the caller gets; the outcome of COMMIT or ROLLBACK never
      // replaces it.
      qx::Result<void> out = co_await work(db);
      if (out) {
        (void)(co_await connection->execute_script("COMMIT")).value();
      } else {
        // A failed transaction ends with its rollback, whatever that answers.
        auto ended = co_await connection->execute_script("ROLLBACK");
        (void)ended;
      }
      co_return out;
    });
  }

  static inline qx::testing::TestCatalog catalog_;
};

// The version's write of data with `rows` rows.
FollowingWrite data_written(const std::string& version, std::int64_t rows) {
  // Only has_data and row_count are set; the other members keep their defaults.
  qx::queries::DataVersionStatus status;
  status.has_data = true;
  status.row_count = RowCount::try_from(rows).value();
  return qx::queries::data_version_status_write(PhysicalTableDataVersionId::parse(version).value(), status).value();
}

// Keeps the order of the texts. A text that does not parse ends the test at value() instead of
// being skipped.
std::vector<LogicalFunctionRunId> run_ids(const std::vector<std::string>& texts) {
  std::vector<LogicalFunctionRunId> out;
  for (const std::string& text : texts)
    out.push_back(LogicalFunctionRunId::parse(text).value());
  return out;
}

// A CHECK constraint lets one row refuse its new value, so exactly one statement of those sent
// together fails. The error must name that statement's entity, and the statements that met no
// constraint must leave nothing behind either.
TEST_F(RunStatusStore, AWriteSentWithOthersFailsAsItselfAndKeepsNothing) {
  enum class Sent { Alone, BehindAStatusWrite };
  struct Case {
    const char* name;
    Sent sent;
    std::string_view refused_table; // the table whose row refuses its write
    const char* refused_value;      // what that row may not become
    const char* named;
  };
  const Case cases[] = {
      {"the second of two writes sent alone", Sent::Alone, "physical_table_data_versions", "has_data",
       "[Update Table Data Version]"},
      {"the second write behind a status write", Sent::BehindAStatusWrite, "physical_table_data_versions", "has_data",
       "[Update Table Data Version]"},
      {"the status write two writes go behind", Sent::BehindAStatusWrite, "logical_function_runs", "status = 'F'",
       "[Update Logical Function Run]"},
  };
  for (const Case& c : cases) {
    const RunGraph graph(catalog_);
    const std::string execution = graph.execution();
    const std::string tx = graph.transaction(execution);
    const std::string run = graph.run(execution, tx, "R");
    const std::string attempt = graph.attempt(run, "R");
    const std::string first = graph.physical_version(attempt, qx::testing::new_id(), "sales");
    const std::string second = graph.physical_version(attempt, qx::testing::new_id(), "costs");
    // The case's table picks the row: the run itself for the status write, otherwise the second
    // version, so that the first write has already met no objection.
    const std::string& refused = c.refused_table == "logical_function_runs" ? run : second;
    const std::string refusal = "refuse_" + refused;
    // NOT VALID skips the rows already there but still checks every later write. The condition
    // holds for any other id, and for the refused row until the value comes true: with has_data
    // still NULL the check yields NULL and passes, with true it fails.
    catalog_.sql(fmt::format("ALTER TABLE {} ADD CONSTRAINT {} CHECK (id <> '{}' OR NOT ({})) NOT VALID;",
                             c.refused_table, refusal, refused, c.refused_value));
    // Read before the write, so the later comparison does not depend on what a new version starts
    // with; had the first write been kept, the count would be 5.
    const std::string first_before = graph.value("physical_table_data_versions", "row_count", first);
    const std::vector<FollowingWrite> writes{data_written(first, 5), data_written(second, 7)};
    const std::vector<LogicalFunctionRunId> runs = run_ids({run});
    const qx::Result<void> result = in_transaction([&](Db& db) -> asio::awaitable<qx::Result<void>> {
      if (c.sent == Sent::Alone)
        co_return co_await qx::queries::write_following(db, writes);
      // A view over writes, which outlives the transaction; the status call takes this span
      // itself, not a copy.
      std::span<const FollowingWrite> following(writes);
      QX_CO_CHECK(co_await qx::queries::update_logical_function_runs_status_chunked(
          db, runs, LogicalFunctionRunStatus::Failed, LogicalFunctionRunStatus::Running, following));
      co_return qx::Result<void>{};
    });
    // Dropped before the assertions, since a failing ASSERT leaves the test at once and would
    // leave the constraint in the shared catalog.
    catalog_.sql(fmt::format("ALTER TABLE {} DROP CONSTRAINT {};", c.refused_table, refusal));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().api_error(), qx::ApiError::InputError) << c.name << ": " << result.error().message();
    EXPECT_NE(result.error().message().find(c.named), std::string::npos) << c.name << ": " << result.error().message();
    EXPECT_EQ(graph.value("physical_table_data_versions", "row_count", first), first_before) << c.name;
    // In the case sent alone no status write goes out, so this tells something only for the two
    // cases behind one.
    EXPECT_EQ(graph.status_of(run), "R") << c.name;
  }
}

TEST_F(RunStatusStore, WritesBehindALongStatusWriteGoOutOnceWithItsFirstChunk) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string tx = graph.transaction(execution);
  const std::vector<std::string> runs = graph.runs(execution, tx, "R", 150);
  const std::string attempt = graph.attempt(runs.front(), "R");
  const std::string version = graph.physical_version(attempt, qx::testing::new_id(), "sales");
  const std::vector<FollowingWrite> writes{data_written(version, 5)};
  const std::vector<LogicalFunctionRunId> ids = run_ids(runs);
  // Both start at values the assertions refuse, 0 written and 1 left, so a call that touched
  // neither cannot pass.
  std::size_t written = 0, left_behind = writes.size();
  const qx::Result<void> result = in_transaction([&](Db& db) -> asio::awaitable<qx::Result<void>> {
    std::span<const FollowingWrite> following(writes);
    QX_CO_TRY(auto done, co_await qx::queries::update_logical_function_runs_status_chunked(
                             db, ids, LogicalFunctionRunStatus::Failed, LogicalFunctionRunStatus::Running, following));
    written = done.size();
    // The call shortens the span as it sends the writes, so its size afterwards is the number not
    // yet sent.
    left_behind = following.size();
    co_return qx::Result<void>{};
  });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(written, runs.size());
  EXPECT_EQ(left_behind, 0u);
  EXPECT_EQ(graph.value("physical_table_data_versions", "row_count", version), "5");
  // The last of the 150 runs shows that the update went on to the end of the list after the
  // following write was sent.
  EXPECT_EQ(graph.status_of(runs.back()), "F");
}

} // namespace run_status_test
