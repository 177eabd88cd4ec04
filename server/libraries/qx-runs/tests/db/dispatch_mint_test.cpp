// Minting at dispatch against the catalog: one attempt with its table data versions per run of the
// batch, the pending pointers of first dispatches bound "ID" to them, re-runs left bound where they
// are, and the inconsistencies that fail the batch with their fixed codes.

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/queries/lookups.hpp"
#include "qx/runs/logical/dispatch_mint.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/run_graph.hpp"
#include "qx/testing/service_catalog.hpp"

namespace dispatch_mint_test {

namespace asio = boost::asio;
using namespace qx::objects;
using qx::runs::MintedDispatch;
using qx::testing::RunGraph;
using DispatchDb = qx::database::DomainConnection<qx::database::Apiserver>;
using DispatchRows = std::vector<std::vector<std::string>>;
using Minted = qx::Result<std::vector<MintedDispatch>>;

// Fixture around one catalog that the tests of the suite share. A test builds its own graph, adds
// tables with table_of, mints the runs of an execution with mint, and reads the outcome back with
// rows. Because nothing is cleaned up between tests, the checks filter by the ids of the
// execution, run or version they created.
class DispatchMint : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    (void)PhysicalFunctionRunId::init(std::nullopt);
    (void)PhysicalTableDataVersionId::init(std::nullopt);
    // Installed once for the suite; the helpers below all go through this static member, so none
    // of them may be used earlier.
    catalog_ = qx::testing::TestCatalog::installed("dispatch_mint");
  }

  // A table of the graph's function version, in the given status; its table_id.
  static std::string table_of(const RunGraph& graph, const std::string& name, const std::string& status = "A") {
    // The row inserted below gets an id of its own besides this one. Planned versions and error
    // messages refer to the table by table_id, which is why this is the one returned.
    const std::string table_id = qx::testing::new_id();
    // The graph's version as a stored version reads: stage and bundle are identifiers.
    catalog_.sql(
        fmt::format("UPDATE functions SET stage_id = '{}', bundle_id = '{}', storage_version = 'V1' WHERE id = '{}';",
                    qx::testing::new_id(), qx::testing::new_id(), graph.function_version));
    // Project, collection and function are copied from the graph's function row, so the table
    // belongs to exactly that version. If no such row existed, the SELECT would insert nothing and
    // raise no error.
    catalog_.sql(fmt::format("INSERT INTO tables (id, project_id, collection_id, table_id, name, function_id, "
                             "function_version_id, function_param_pos, private, partitioned, defined_on, "
                             "defined_by_id, status, table_type) SELECT '{}', project_id, collection_id, '{}', '{}', "
                             "function_id, id, 0, false, false, now(), '{}', '{}', 'R' FROM functions WHERE id = '{}';",
                             qx::testing::new_id(), table_id, name, qx::testing::admin_id, status,
                             graph.function_version));
    return table_id;
  }

  // The runs of the execution, oldest id first, minted as one batch.
  static Minted mint(const std::string& execution) {
    // The result leaves the coroutine through this variable; the int the coroutine returns is only
    // a placeholder.
    std::optional<Minted> out;
    qx::testing::run_async([&]() -> asio::awaitable<int> {
      auto c = co_await catalog_.connect();
      DispatchDb db(*c);
      auto runs = co_await qx::queries::live_select_by(db, qx::queries::live::logical_function_runs,
                                                       ExecutionId::parse(execution).value());
      std::vector<qx::records::LogicalFunctionRunDB> batch = std::move(runs).value();
      // Sorting fixes the batch order, so a test can predict which minted entry belongs to which
      // run without relying on the order of the select.
      std::sort(batch.begin(), batch.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
      out.emplace(co_await qx::runs::mint_function_runs_on_dispatch(db, batch, AtTime(unique_utc_now())));
      co_return 0;
    });
    return std::move(*out);
  }

  static DispatchRows rows(const std::string& query) { return catalog_.texts(query, {}); }

  static inline qx::testing::TestCatalog catalog_;
};

// Two first dispatches and one re-run go through a single batch. All three get a new attempt, but
// only the first two have their pointers moved to it.
TEST_F(DispatchMint, FirstDispatchesGetAnAttemptAndTheirPendingPointersBoundReRunsKeepTheirs) {
  const RunGraph graph(catalog_);
  const std::string table_id = table_of(graph, "out");
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  const std::vector<std::string> runs = graph.runs(execution, transaction, "S", 2, true);
  std::vector<std::string> versions;
  for (const std::string& run : runs)
    versions.push_back(graph.version(execution, transaction, run, "P", table_id));
  // A re-run: its pointer is bound to an earlier attempt already.
  const std::string rerun = graph.run(execution, transaction, "S");
  // The earlier attempt is in status D, which keeps it out of the count of RR attempts at the end.
  // The re-run is given no planned version of the table, and minting must still succeed for it.
  const std::string earlier = graph.attempt(rerun, "D");
  graph.run_pointer(rerun, "B", earlier, "2026-01-01 00:00:00+00", "ID");

  const Minted minted = mint(execution);
  ASSERT_TRUE(minted) << minted.error().message();
  ASSERT_EQ(minted->size(), 3U);
  // Repeats the ordering that mint applies, as the ids need not sort in the order the runs were
  // created.
  std::vector<std::string> batch_order{runs[0], runs[1], rerun};
  std::sort(batch_order.begin(), batch_order.end());
  for (std::size_t i = 0; i < minted->size(); ++i) {
    const MintedDispatch& m = (*minted)[i];
    EXPECT_EQ(m.logical_function_run.id.text(), batch_order[i]);
    EXPECT_EQ(m.function_run.status, PhysicalFunctionRunStatus::Requested);
    EXPECT_EQ(m.runnable_version.head.text(), graph.function_version);
    ASSERT_EQ(m.table_data_versions.size(), 1U);
    // Each table data version must belong to the attempt minted alongside it, for the re-run as
    // well.
    EXPECT_EQ(m.table_data_versions[0].physical_function_run_id, m.function_run.id);
    const std::string run(m.logical_function_run.id.text()), attempt(m.function_run.id.text());
    const std::string physical(m.table_data_versions[0].id.text());
    const DispatchRows pointer =
        rows(fmt::format("SELECT status, physical_function_run_id, reason, set_by_id FROM "
                         "logical_function_run_pointers_current WHERE logical_function_run_id = '{}'",
                         run));
    // The pointer still names the earlier attempt although a newer one was just minted. The
    // version check below is skipped because this run has no planned version.
    if (run == rerun) {
      EXPECT_EQ(pointer, (DispatchRows{{"B", earlier, "ID", qx::testing::admin_id}}));
      continue;
    }
    EXPECT_EQ(pointer, (DispatchRows{{"B", attempt, "ID", "00000000000000000000000000"}}));
    // The loop follows the sorted order while versions follows creation order, so the index comes
    // from the run and not from i. The re-run has already been passed over, which leaves runs[1]
    // as the only other choice.
    const std::string version = versions[run == runs[0] ? 0 : 1];
    EXPECT_EQ(rows(fmt::format("SELECT status, physical_table_data_version_id, reason FROM "
                               "logical_table_data_version_pointers_current WHERE logical_table_data_version_id = "
                               "'{}'",
                               version)),
              (DispatchRows{{"B", physical, "ID"}}));
  }
  // Three new attempts, one per run; with the re-run's earlier attempt four rows exist, but that
  // one is not in RR.
  EXPECT_EQ(rows(fmt::format("SELECT count(*) FROM physical_function_runs WHERE execution_id = '{}' AND status = 'RR'",
                             execution)),
            (DispatchRows{{"3"}}));
}

// Three tables hang on the same function version, in statuses A, F and D, and only the first may
// be minted.
TEST_F(DispatchMint, OnlyTheActiveTablesOfTheVersionGetATableDataVersion) {
  // A version made by an update that left tables out: their rows stay with the version, frozen (or
  // deleted since), and the execution planned no version of them.
  const RunGraph graph(catalog_);
  const std::string kept = table_of(graph, "kept");
  table_of(graph, "left_out", "F");
  table_of(graph, "deleted", "D");
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  const std::string run = graph.runs(execution, transaction, "S", 1, true).front();
  // Only the kept table has a planned version. Were either of the others considered, minting would
  // fail for want of one, as the "no produced version" case of the next test does.
  const std::string version = graph.version(execution, transaction, run, "P", kept);

  const Minted minted = mint(execution);
  ASSERT_TRUE(minted) << minted.error().message();
  ASSERT_EQ(minted->size(), 1U);
  const auto& physical = minted->front().table_data_versions;
  ASSERT_EQ(physical.size(), 1U);
  EXPECT_EQ(physical[0].table_id.to_text(), kept);
  EXPECT_EQ(rows(fmt::format("SELECT status, physical_table_data_version_id FROM "
                             "logical_table_data_version_pointers_current WHERE logical_table_data_version_id = '{}'",
                             version)),
            (DispatchRows{{"B", std::string(physical[0].id.text())}}));
}

// Each case runs in an execution of its own on a shared graph and table, so the batch a case mints
// holds just its one faulty run.
TEST_F(DispatchMint, InconsistenciesFailTheBatchWithTheirFixedCodes) {
  const RunGraph graph(catalog_);
  const std::string table_id = table_of(graph, "out");
  struct Case {
    std::string name;
    std::string code;
    std::string message; // {} the run, then the table
  };
  // The messages are format strings filled in at the comparison below. The first two use only the
  // run; fmt ignores the surplus table argument.
  const std::vector<Case> cases{
      {"no pointer", "qx_queries::daos::pointers::118",
       "no function run pointer event for {} at dispatch (identity should carry an InitialMint)"},
      {"voided pointer", "qx_queries::daos::pointers::130", "function run {} is Voided; cannot bind"},
      {"no produced version", "qx_services::logical::layers::dispatch_mint::219",
       "no LTDV for LFR {} table {} during mint+bind"},
  };
  for (const Case& c : cases) {
    const std::string execution = graph.execution();
    const std::string transaction = graph.transaction(execution);
    // The run starts without any pointer, which is already the whole setup of the first case; the
    // other two add one below.
    const std::string run = graph.run(execution, transaction, "S");
    if (c.name == "voided pointer")
      graph.run_pointer(run, "V", std::nullopt, "2026-01-01 00:00:00+00", "IM");
    // A pending pointer lets the run itself be bound, so that the missing table version is what
    // fails.
    if (c.name == "no produced version")
      graph.run_pointer(run, "P", std::nullopt, "2026-01-01 00:00:00+00", "IM");
    const Minted minted = mint(execution);
    ASSERT_FALSE(minted) << c.name;
    EXPECT_EQ(minted.error().api_error(), qx::ApiError::InternalError) << c.name;
    EXPECT_EQ(minted.error().code(), c.code) << c.name;
    // The format comes from a variable, so fmt::runtime is needed to bypass the compile-time check
    // of format strings.
    EXPECT_EQ(minted.error().message(), fmt::format(fmt::runtime(c.message), run, table_id)) << c.name;
  }

  // A planned version that is neither a function version nor a patch fails before anything is inserted.
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  const std::string run = graph.run(execution, transaction, "S");
  // A fresh id matches no stored function version or patch. The run has no pointer either, yet the
  // error expected is the one about the runnable, so that check has to come before the pointers
  // are looked at.
  const std::string unknown = qx::testing::new_id();
  catalog_.sql(
      fmt::format("UPDATE logical_function_runs SET function_version_id = '{}' WHERE id = '{}';", unknown, run));
  const Minted minted = mint(execution);
  ASSERT_FALSE(minted);
  EXPECT_EQ(minted.error().code(), "qx_services::logical::layers::dispatch_mint::128");
  EXPECT_EQ(minted.error().message(), fmt::format("no runnable resolved for LFR {} (fvid {})", run, unknown));
  // Zero attempts shows that the failure came before the insert, not merely that an error was
  // returned.
  EXPECT_EQ(rows(fmt::format("SELECT count(*) FROM physical_function_runs WHERE execution_id = '{}'", execution)),
            (DispatchRows{{"0"}}));

  // An empty batch answers nothing.
  const Minted empty = mint(graph.execution());
  // An execution without runs is a success with an empty list, not an error.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

} // namespace dispatch_mint_test
