// The status machine of logical function runs on a real catalog: every (current, target) pair, the
// chunked update, the commit of complete transactions and the cascade to downstream runs.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/common/logging.hpp"
#include "qx/database/access.hpp"
#include "qx/objects/clock.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/queries/status_writes.hpp"
#include "qx/runs/logical/run_queries.hpp"
#include "qx/runs/status/status_locks.hpp"
#include "qx/runs/status/status_update.hpp"
#include "qx/runs/workers/worker_callback.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/rows_read.hpp"
#include "qx/testing/run_graph.hpp"

namespace status_update_test {

namespace records = qx::records;

namespace asio = boost::asio;
using namespace qx::objects;
using qx::Result;
using qx::testing::run_async;
using qx::testing::RunGraph;
using Db = qx::database::DomainConnection<qx::database::Apiserver>;

asio::awaitable<std::vector<qx::records::LogicalFunctionRunDB>> read_runs(Db& db, const std::vector<std::string>& ids) {
  std::vector<qx::records::LogicalFunctionRunDB> out;
  for (const std::string& id : ids)
    out.push_back((co_await qx::queries::select_one_by(db, qx::queries::relations::logical_function_runs,
                                                       LogicalFunctionRunId::parse(id).value()))
                      .value());
  co_return out;
}

// A worker's report that its attempt runs, started now.
qx::runs::UpdateWorkerExecution running_report() {
  qx::runs::UpdateWorkerExecution out{};
  out.status = WorkerCallbackStatus::Running;
  out.started_on = AtTime(unique_utc_now());
  return out;
}

asio::awaitable<void> run_statement(Db& db, std::string text) {
  const SqlStatement statement{std::move(text), {}};
  (void)(co_await qx::database::execute(db, statement)).value();
}

struct Outcome {
  Result<void> result;
  records::ReqCtx context;
};

class StatusUpdate : public ::testing::Test {
protected:
  static void SetUpTestSuite() { catalog_ = qx::testing::TestCatalog::installed("run_status"); }

  // Reads the runs in the given order and updates them to the target, on one connection. With the
  // commit lock Held, in a transaction that takes it first, as a worker's Done report does.
  static Outcome update(const std::vector<std::string>& ids, LogicalFunctionRunStatus target,
                        qx::runs::CommitLock lock = qx::runs::CommitLock::Take) {
    return run_async([&]() -> asio::awaitable<Outcome> {
      auto c = co_await catalog_.connect();
      Db db(*c);
      const bool held = lock == qx::runs::CommitLock::Held;
      if (held) {
        co_await run_statement(db, std::string("BEGIN"));
        (void)(co_await qx::runs::lock_commits(db)).value();
      }
      const auto runs = co_await read_runs(db, ids);
      Outcome out{Result<void>{}, {}};
      out.result = co_await qx::runs::update_status(db, runs, target, out.context, lock);
      if (held)
        co_await run_statement(db, std::string(out.result ? "COMMIT" : "ROLLBACK"));
      co_return out;
    });
  }

  // Both ways a Done update finds the commit lock.
  static constexpr std::array<qx::runs::CommitLock, 2> commit_locks{qx::runs::CommitLock::Take,
                                                                    qx::runs::CommitLock::Held};
  static std::string lock_name(qx::runs::CommitLock lock) {
    return lock == qx::runs::CommitLock::Held ? "lock held" : "lock taken";
  }

  static std::vector<std::string> warning_texts(const records::ReqCtx& context) {
    std::vector<std::string> out;
    for (const records::Message& m : context.warnings)
      out.push_back(m.code + " " + m.message);
    return out;
  }

  static inline qx::testing::TestCatalog catalog_;
};

constexpr std::array<const char*, 11> codes{"S", "RR", "RS", "R", "D", "E", "F", "H", "C", "X", "Y"};
constexpr std::array<const char*, 11> names{"Scheduled", "Requested", "ReScheduled", "Running",  "Done",  "Error",
                                            "Failed",    "OnHold",    "Committed",   "Canceled", "Yanked"};

TEST_F(StatusUpdate, EveryTransitionIsAppliedSkippedWarnedOrRefusedByTheTable) {
  // a applied, - skipped silently, w0 StickyFinalStatus warning, w5 ReplayCallbackAbsorbed warning,
  // e0 refused as StickyFinalStatus, e3 refused as an unexpected transition. Columns: targets.
  const std::array<std::array<const char*, 11>, 11> table{{
      /* S  */ {"-", "a", "-", "e3", "e3", "e3", "e3", "e3", "e3", "a", "e3"},
      /* RR */ {"e3", "-", "a", "a", "e3", "a", "a", "e3", "e3", "a", "e3"},
      /* RS */ {"e3", "a", "-", "e3", "e3", "e3", "e3", "e3", "e3", "a", "e3"},
      /* R  */ {"e3", "e3", "-", "-", "a", "a", "a", "e3", "e3", "a", "e3"},
      /* D  */ {"e3", "e3", "-", "w5", "w5", "w5", "w5", "e3", "e3", "a", "e3"},
      /* E  */ {"e3", "e3", "-", "e3", "e3", "-", "e3", "e3", "e3", "a", "e3"},
      /* F  */ {"e3", "e3", "a", "w5", "a", "w5", "w5", "e3", "e3", "a", "e3"},
      /* H  */ {"e3", "e3", "a", "e3", "e3", "e3", "e3", "-", "e3", "a", "e3"},
      /* C  */ {"e0", "e0", "e0", "w0", "w0", "w0", "w0", "e0", "w0", "e0", "e0"},
      /* X  */ {"e0", "e0", "e0", "w0", "w0", "w0", "w0", "e0", "e0", "w0", "e0"},
      /* Y  */ {"e0", "e0", "e0", "e0", "e0", "e0", "e0", "e0", "e0", "e0", "w0"},
  }};
  const RunGraph graph(catalog_);
  for (std::size_t a = 0; a < codes.size(); ++a)
    for (std::size_t t = 0; t < codes.size(); ++t) {
      const std::string execution = graph.execution();
      const std::string run = graph.run(execution, graph.transaction(execution), codes[a]);
      const std::string cell = table[a][t];
      const std::string label = fmt::format("{} -> {}", codes[a], codes[t]);
      const Outcome out = update({run}, LogicalFunctionRunStatus(static_cast<LogicalFunctionRunStatus>(t)));
      const std::string no_op = "UpdateStatusRunError::0004 No LFR status update was performed";
      if (cell == "a") {
        ASSERT_TRUE(out.result) << label << ": " << out.result.error().message();
        // A lone Done run completes its transaction, which commits at once.
        EXPECT_EQ(graph.status_of(run), std::string(t == 4 ? "C" : codes[t])) << label;
        EXPECT_TRUE(out.context.warnings.empty()) << label;
      } else if (cell == "-" || cell == "w0" || cell == "w5") {
        ASSERT_TRUE(out.result) << label << ": " << out.result.error().message();
        EXPECT_EQ(graph.status_of(run), codes[a]) << label;
        std::vector<std::string> expected;
        if (cell == "w0")
          expected.push_back(
              fmt::format("UpdateStatusRunError::0000 Cannot change final '{}' status for LFR [{}]", names[a], run));
        if (cell == "w5")
          expected.push_back(fmt::format(
              "UpdateStatusRunError::0005 Absorbed replay-attempt callback for terminal LFR [{}] (status {})", run,
              names[a]));
        expected.push_back(no_op);
        EXPECT_EQ(warning_texts(out.context), expected) << label;
      } else {
        ASSERT_FALSE(out.result) << label;
        EXPECT_EQ(graph.status_of(run), codes[a]) << label;
        EXPECT_EQ(out.result.error().api_error(), qx::ApiError::InputError) << label;
        EXPECT_EQ(out.result.error().message(),
                  cell == "e0"
                      ? fmt::format("Cannot change final '{}' status for LFR [{}]", names[a], run)
                      : fmt::format("Unexpected LFR status transition for LFR [{}]: {} -> {}", run, names[a], names[t]))
            << label;
        EXPECT_TRUE(out.context.warnings.empty()) << label;
      }
    }
}

TEST_F(StatusUpdate, ARefusedRunLeavesEveryRunOfTheListUnchanged) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string tx = graph.transaction(execution);
  const std::string s = graph.run(execution, tx, "S"), r = graph.run(execution, tx, "R"),
                    c = graph.run(execution, tx, "C"), h = graph.run(execution, tx, "H");
  const Outcome out = update({s, r, c, h}, LogicalFunctionRunStatus::Canceled);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message(), fmt::format("Cannot change final 'Committed' status for LFR [{}]", c));
  for (const std::string& id : {s, r, h})
    EXPECT_NE(graph.status_of(id), "X");
}

TEST_F(StatusUpdate, CancelAppliesToTheOthersAndWarnsForARunAlreadyCanceled) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string tx = graph.transaction(execution);
  const std::string s = graph.run(execution, tx, "S"), x = graph.run(execution, tx, "X"),
                    r = graph.run(execution, tx, "R"), h = graph.run(execution, tx, "H");
  const Outcome out = update({s, x, r, h}, LogicalFunctionRunStatus::Canceled);
  ASSERT_TRUE(out.result) << out.result.error().message();
  for (const std::string& id : {s, x, r, h})
    EXPECT_EQ(graph.status_of(id), "X");
  EXPECT_EQ(warning_texts(out.context),
            std::vector<std::string>{
                fmt::format("UpdateStatusRunError::0000 Cannot change final 'Canceled' status for LFR [{}]", x)});
}

TEST_F(StatusUpdate, AnEmptyListWarnsNoOpAndLongListsAreWrittenInChunks) {
  const Outcome empty = update({}, LogicalFunctionRunStatus::Canceled);
  ASSERT_TRUE(empty.result);
  EXPECT_EQ(warning_texts(empty.context),
            std::vector<std::string>{"UpdateStatusRunError::0004 No LFR status update was performed"});

  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string tx = graph.transaction(execution);
  const std::vector<std::string> runs = graph.runs(execution, tx, "S", 250);
  qx::testing::LogCapture log({&qx::common::log_target("qx_queries::primitives::chunked"),
                               &qx::common::log_target("qx_services::execution::layers::update_status")});
  const Outcome out = update(runs, LogicalFunctionRunStatus::Requested);
  ASSERT_TRUE(out.result) << out.result.error().message();
  for (const std::string& id : runs)
    ASSERT_EQ(graph.status_of(id), "RR");
  EXPECT_TRUE(log.contains("warning Chunked query exceeded MAX_QUERY_PARAMS entity=Logical Function Run values=250 "
                           "max=100 chunks=3"))
      << log.text();
  EXPECT_TRUE(log.contains("debug execution.update_status: updated LFR(s) updated_count=250")) << log.text();

  // Runs read in two statuses are written by two guarded statements, still one update: one warning.
  std::vector<std::string> mixed = graph.runs(execution, tx, "S", 75);
  for (const std::string& id : graph.runs(execution, tx, "RS", 75))
    mixed.push_back(id);
  qx::testing::LogCapture mixed_log({&qx::common::log_target("qx_queries::primitives::chunked")});
  const Outcome both = update(mixed, LogicalFunctionRunStatus::Requested);
  ASSERT_TRUE(both.result) << both.result.error().message();
  for (const std::string& id : mixed)
    ASSERT_EQ(graph.status_of(id), "RR");
  EXPECT_EQ(mixed_log.lines(), std::vector<std::string>{"warning Chunked query exceeded MAX_QUERY_PARAMS "
                                                        "entity=Logical Function Run values=150 max=100 chunks=2"});
}

// --- commit ---

TEST_F(StatusUpdate, ATransactionCommitsAllItsRunsTogetherOrNone) {
  const RunGraph graph(catalog_);
  for (const qx::runs::CommitLock lock : commit_locks) {
    const std::string label = lock_name(lock);
    const std::string execution = graph.execution();
    const std::string tx = graph.transaction(execution), other_tx = graph.transaction(execution);
    const std::string a = graph.run(execution, tx, "R"), b = graph.run(execution, tx, "R"),
                      c = graph.run(execution, tx, "R"), other = graph.run(execution, other_tx, "D");
    ASSERT_TRUE(update({a, b}, LogicalFunctionRunStatus::Done, lock).result) << label;
    // Two of three are Done: their transaction waits; the other transaction of the execution,
    // complete, commits with this update.
    EXPECT_EQ(graph.status_of(other), "C") << label;
    EXPECT_EQ(graph.status_of(a), "D") << label;
    EXPECT_EQ(graph.status_of(b), "D") << label;
    EXPECT_EQ(graph.status_of(c), "R") << label;
    qx::testing::LogCapture log({&qx::common::log_target("qx_services::execution::layers::commit")});
    ASSERT_TRUE(update({c}, LogicalFunctionRunStatus::Done, lock).result) << label;
    for (const std::string& id : {a, b, c})
      EXPECT_EQ(graph.status_of(id), "C") << label << " " << id;
    EXPECT_TRUE(log.contains("debug execution.commit: LFR(s) eligible to commit commit_count=3")) << label << "\n"
                                                                                                  << log.text();
  }
}

// A commit round is one statement however many runs it commits: past the chunk size it warns once per
// round. The producer's Done commits its transaction and the consumer execution it held back in one
// round; a second round commits the execution that reads what the consumer made.
TEST_F(StatusUpdate, ACommitRoundOverTheChunkSizeWarnsOncePerRound) {
  const RunGraph graph(catalog_);
  for (const qx::runs::CommitLock lock : commit_locks) {
    const std::string label = lock_name(lock);
    const std::string first = graph.execution(), second = graph.execution(), third = graph.execution();
    const std::string first_tx = graph.transaction(first), second_tx = graph.transaction(second),
                      third_tx = graph.transaction(third);
    const std::string producer = graph.run(first, first_tx, "R");
    graph.runs(first, first_tx, "D", 100);
    const std::vector<std::string> consumers = graph.runs(second, second_tx, "D", 50);
    graph.input(consumers.front(), graph.version(first, first_tx, producer, "B"));
    const std::vector<std::string> readers = graph.runs(third, third_tx, "D", 120);
    graph.input(readers.front(), graph.version(second, second_tx, consumers.front(), "B"));

    qx::testing::LogCapture log({&qx::common::log_target("qx_queries::primitives::chunked")});
    const Outcome out = update({producer}, LogicalFunctionRunStatus::Done, lock);
    ASSERT_TRUE(out.result) << label << ": " << out.result.error().message();
    for (const std::string& id : {producer, consumers.back(), readers.back()})
      EXPECT_EQ(graph.status_of(id), "C") << label << " " << id;
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "warning Chunked query exceeded MAX_QUERY_PARAMS entity=Logical Function Run values=151 max=100 "
                  "chunks=2",
                  "warning Chunked query exceeded MAX_QUERY_PARAMS entity=Logical Function Run values=120 max=100 "
                  "chunks=2"}))
        << label;
  }
}

// A fan-out: one transaction holds 3,000 runs, all Done but one, and the statistics know it. The
// last run's update, in the writer's transaction, decides the commit through the indexes: the runs
// table is not read in full (twice per callback, on the generic plan the commit round keeps).
class FanOutCommit : public StatusUpdate {
protected:
  static void SetUpTestSuite() { catalog_ = qx::testing::TestCatalog::installed("fanout_commit"); }

  struct Committed {
    Result<void> result;
    std::int64_t counted = 0; // what the counter read, in the run's transaction
  };
  // The run made Done in a transaction of its own, as the writer does, with what `count` reads of the
  // database's counters of that transaction before it commits.
  template <class Count> Committed done_counting(const std::string& run, Count count) {
    return run_async([&]() -> asio::awaitable<Committed> {
      auto c = co_await catalog_.connect();
      auto begun = co_await c->execute_script("BEGIN");
      (void)begun.value();
      Db db(*c);
      const std::vector<std::string> ids = {run};
      const auto runs = co_await read_runs(db, ids);
      records::ReqCtx context;
      Committed out;
      out.result = co_await qx::runs::update_status(db, runs, LogicalFunctionRunStatus::Done, context);
      out.counted = co_await count(db);
      auto committed = co_await c->execute_script("COMMIT");
      (void)committed.value();
      co_return out;
    });
  }
  // The rows of the table that the transaction read.
  Committed done_counting(const std::string& run, std::string_view table, qx::testing::RowsRead reads) {
    return done_counting(run, [&](Db& db) { return qx::testing::rows_read_in_transaction(db, table, reads); });
  }
};

TEST_F(FanOutCommit, TheLastRunCommitsItsTransactionWithoutReadingEveryRun) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string tx = graph.transaction(execution);
  const std::vector<std::string> done = graph.runs(execution, tx, "D", 2999);
  const std::string last = graph.run(execution, tx, "R");
  catalog_.sql("ANALYZE logical_function_runs;");
  const Committed committed = done_counting(last, "logical_function_runs", qx::testing::RowsRead::Scanned);
  ASSERT_TRUE(committed.result) << committed.result.error().message();
  EXPECT_LT(committed.counted, 3000);
  EXPECT_EQ(graph.status_of(last), "C");
  EXPECT_EQ(graph.status_of(done.front()), "C");
}

// A fan-out's one transaction: 3,000 of its runs have ended (each Done, its Running entry left
// behind) and two are still running. One of those ends: its commit round finds that the transaction
// is not complete in a few pages of the index on (transaction_id, status), not in every entry of the
// transaction (20 pages here, on every callback, growing with the runs ended).
TEST_F(FanOutCommit, ARunEndingInALargeTransactionReadsAFewPagesOfItsIndex) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string tx = graph.transaction(execution);
  (void)graph.runs(execution, tx, "R", 3000);
  const std::string ending = graph.run(execution, tx, "R"), running = graph.run(execution, tx, "R");
  catalog_.sql(fmt::format("UPDATE logical_function_runs SET status = 'D' WHERE transaction_id = '{}' AND id NOT IN "
                           "('{}', '{}'); ANALYZE logical_function_runs;",
                           tx, ending, running));
  const Committed committed = done_counting(ending, [](Db& db) -> asio::awaitable<std::int64_t> {
    const qx::database::SqlStatement pages{"SELECT pg_stat_get_xact_blocks_fetched("
                                           "'logical_function_runs___transaction_id__status___idx'::regclass)",
                                           {}};
    auto fetched = co_await qx::database::fetch_optional_scalar<std::int64_t>(db, pages);
    co_return fetched.value().value_or(0);
  });
  ASSERT_TRUE(committed.result) << committed.result.error().message();
  // The two probes read two pages each. The write's own new entry in the index reads three more, or a
  // few more when the heap puts the new row version elsewhere (it does under load) and the leaf it
  // lands in splits. Walking the transaction's entries would read twenty more.
  EXPECT_LE(committed.counted, 12);
  EXPECT_EQ(graph.status_of(ending), "D");
  EXPECT_EQ(graph.status_of(running), "R");
}

// A fan-out waits on its producer's one version: that version has thousands of readers (each reader
// with an output version of its own), and the statistics say every version has as many. A run of another execution
// ends, and nobody reads what it produced: its commit round looks its versions' readers up by them, rather than walking
// every input of the catalog in the order of the versions they read (a merge join that the skew makes look cheap).
class FanOutReaders : public FanOutCommit {
protected:
  static void SetUpTestSuite() { catalog_ = qx::testing::TestCatalog::installed("fanout_readers"); }
};

TEST_F(FanOutReaders, ARunWhoseVersionsNobodyReadsCommitsWithoutReadingEveryInput) {
  constexpr int readers = 3000;
  const RunGraph graph(catalog_);
  const std::string fan_out = graph.execution();
  const std::string fan_tx = graph.transaction(fan_out);
  const std::string producer = graph.run(fan_out, fan_tx, "R");
  const std::string read_by_all = graph.version(fan_out, fan_tx, producer, "B");
  const std::vector<std::string> waiting = graph.runs(fan_out, graph.transaction(fan_out), "S", readers);
  catalog_.sql(fmt::format("INSERT INTO logical_function_run_inputs (id, project_id, collection_id, execution_id, "
                           "transaction_id, logical_function_run_id, requirement_logical_table_data_version_id, "
                           "requirement_input_idx, requirement_dependency_pos, requirement_version_pos) SELECT id || "
                           "'-in', project_id, collection_id, execution_id, transaction_id, id, '{}', 0, 0, 0 FROM "
                           "logical_function_runs WHERE execution_id = '{}' AND status = 'S';",
                           read_by_all, fan_out));
  // Each waiting run has its own output version, as in a fan-out.
  catalog_.sql(fmt::format("INSERT INTO logical_table_data_versions SELECT id || '-out', project_id, collection_id, "
                           "execution_id, transaction_id, id || '-table', id, 0, false, now(), triggered_by_id, "
                           "group_id FROM logical_function_runs WHERE execution_id = '{}' AND status = 'S';",
                           fan_out));
  const std::string execution = graph.execution();
  const std::string tx = graph.transaction(execution);
  const std::string last = graph.run(execution, tx, "R");
  (void)graph.version(execution, tx, last, "B");
  catalog_.sql("ANALYZE logical_function_runs; ANALYZE logical_function_run_inputs; ANALYZE "
               "logical_table_data_versions;");
  const Committed committed =
      done_counting(last, "logical_function_run_inputs", qx::testing::RowsRead::ScannedOrFetched);
  ASSERT_TRUE(committed.result) << committed.result.error().message();
  EXPECT_LT(committed.counted, readers);
  EXPECT_EQ(graph.status_of(last), "C");
  EXPECT_EQ(graph.status_of(waiting.front()), "S");
}

// A worker's report takes its attempt's locks by the attempt's key however the attempts grew since
// the connection planned the statement: the plan kept from a table of one attempt must not scan the
// thousands that a fan-out adds within seconds, on every callback.
class GrowingAttempts : public StatusUpdate {
protected:
  static void SetUpTestSuite() { catalog_ = qx::testing::TestCatalog::installed("growing_attempts"); }
};

TEST_F(GrowingAttempts, AWorkersReportLocksItsAttemptByKeyAfterTheAttemptsGrew) {
  constexpr int added = 3000;
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string tx = graph.transaction(execution);
  const std::string attempt = graph.attempt(graph.run(execution, tx, "R"), "DP");
  const WorkerId worker = WorkerId::parse(graph.worker(attempt)).value();
  const PhysicalFunctionRunId attempt_id = PhysicalFunctionRunId::parse(attempt).value();
  struct Reported {
    Result<void> first, second;
    std::int64_t attempts_read_in_full = 0;
  };
  const Reported reported = run_async([&]() -> asio::awaitable<Reported> {
    auto c = co_await catalog_.connect();
    Db db(*c);
    const qx::runs::UpdateWorkerExecution running = running_report();
    auto report = [&]() -> asio::awaitable<Result<void>> {
      QX_CO_CHECK(
          co_await qx::runs::report_on_worker(db, worker, running, qx::runs::attempt_report_locks(attempt_id, false)));
      co_return Result<void>{};
    };
    Reported out;
    (void)(co_await c->execute_script("BEGIN")).value();
    out.first = co_await report();
    (void)(co_await c->execute_script("COMMIT")).value();
    co_await run_statement(
        db, fmt::format("INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, "
                        "execution_id, transaction_id, triggered_on, triggered_by_id, trigger, function_id, status) "
                        "SELECT id || '-' || n, project_id, collection_id, function_version_id, execution_id, "
                        "transaction_id, triggered_on, triggered_by_id, trigger, function_id, status FROM "
                        "physical_function_runs, generate_series(1, {}) AS n WHERE id = '{}'",
                        added, attempt));
    (void)(co_await c->execute_script("BEGIN")).value();
    out.second = co_await report();
    out.attempts_read_in_full =
        co_await qx::testing::rows_read_in_transaction(db, "physical_function_runs", qx::testing::RowsRead::Scanned);
    (void)(co_await c->execute_script("COMMIT")).value();
    co_return out;
  });
  ASSERT_TRUE(reported.first) << reported.first.error().message();
  ASSERT_TRUE(reported.second) << reported.second.error().message();
  EXPECT_LT(reported.attempts_read_in_full, added);
  EXPECT_EQ(graph.value("workers", "status", std::string(worker.text())), "R");
}

// The run of an attempt is found by the attempt's execution and function, whatever the history of the
// function: where most functions have run once or twice and one has run thousands of times, neither a
// worker's report on that one nor the dispatcher's read of its attempts may read each of its runs.
class FunctionHistory : public StatusUpdate {
protected:
  static void SetUpTestSuite() { catalog_ = qx::testing::TestCatalog::installed("function_history"); }
};

TEST_F(FunctionHistory, TheRunOfAnAttemptIsReadAloneAmongTheThousandsOfItsFunction) {
  constexpr int earlier_runs = 3000, functions_run_once = 6000;
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string tx = graph.transaction(execution);
  const std::string run = graph.run(execution, tx, "R");
  const std::string attempt = graph.attempt(run, "DP");
  const WorkerId worker = WorkerId::parse(graph.worker(attempt)).value();
  const PhysicalFunctionRunId attempt_id = PhysicalFunctionRunId::parse(attempt).value();
  // The function's earlier runs, each in an execution of its own, and the runs of other functions.
  catalog_.sql(fmt::format(
      "INSERT INTO executions (id, project_id, collection_id, function_version_id, triggered_on, triggered_by_id) "
      "SELECT id || '-' || n, project_id, collection_id, function_version_id, triggered_on - n * interval '1 hour', "
      "triggered_by_id FROM executions, generate_series(1, {0}) AS n WHERE id = '{1}';"
      "INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id, function_id, "
      "function_version_id, trigger, triggered_on, triggered_by_id, status, group_id) SELECT id || '-' || n, "
      "project_id, collection_id, execution_id || '-' || n, transaction_id, function_id, function_version_id, "
      "trigger, triggered_on - n * interval '1 hour', triggered_by_id, 'C', group_id FROM logical_function_runs, "
      "generate_series(1, {0}) AS n WHERE id = '{2}';",
      earlier_runs, execution, run));
  const std::string others = graph.execution();
  (void)graph.runs(others, graph.transaction(others), "C", functions_run_once);
  // Each of those runs with its attempt.
  catalog_.sql(fmt::format(
      "INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, execution_id, "
      "transaction_id, triggered_on, triggered_by_id, trigger, function_id, status) SELECT 'a' || id, project_id, "
      "collection_id, function_version_id, execution_id, transaction_id, triggered_on, triggered_by_id, trigger, "
      "function_id, 'D' FROM logical_function_runs WHERE id <> '{}';"
      "ANALYZE logical_function_runs; ANALYZE physical_function_runs;",
      run));

  struct Reported {
    Result<void> result;
    std::int64_t runs_read = 0, runs_read_of_attempts = 0;
    std::string run_found, run_of_attempts;
  };
  const Reported reported = run_async([&]() -> asio::awaitable<Reported> {
    auto c = co_await catalog_.connect();
    Db db(*c);
    const qx::runs::UpdateWorkerExecution running = running_report();
    // The attempt's report behind the worker's, as the callback sends it.
    const qx::queries::status_writes::AttemptChange change{
        {{"status", qx::queries::Sql::value(qx::queries::field_sql_value(PhysicalFunctionRunStatus::Running))}}, {}};
    const SqlStatement behind[] = {qx::queries::status_writes::report_on_attempt(attempt_id, change)};
    Reported out;
    (void)(co_await c->execute_script("BEGIN")).value();
    auto written = co_await qx::queries::report_on_worker(db, qx::runs::worker_report_write(worker, running),
                                                          qx::runs::attempt_report_locks(attempt_id, false), behind,
                                                          qx::runs::worker_report_step(worker));
    if (!written)
      out.result = std::unexpected(std::move(written).error());
    else if (written->behind && written->behind->size() == 1) {
      auto attempts = qx::queries::status_writes::reported_attempts(written->behind->front());
      if (attempts && attempts->size() == 1 && attempts->front().run)
        out.run_found = std::string(attempts->front().run->id.text());
    }
    out.runs_read = co_await qx::testing::rows_read_in_transaction(db, "logical_function_runs",
                                                                   qx::testing::RowsRead::ScannedOrFetched);
    // And as the dispatcher and the workers' inputs read the runs of their attempts.
    const PhysicalFunctionRunId attempts[] = {attempt_id};
    auto runs = co_await qx::runs::runs_of_attempts(db, attempts);
    if (!runs)
      out.result = std::unexpected(std::move(runs).error());
    else if (runs->contains(ExecutionId::parse(execution).value()))
      for (const auto& [function, found] : runs->at(ExecutionId::parse(execution).value()))
        out.run_of_attempts = std::string(found.id.text());
    out.runs_read_of_attempts = co_await qx::testing::rows_read_in_transaction(
                                    db, "logical_function_runs", qx::testing::RowsRead::ScannedOrFetched) -
                                out.runs_read;
    (void)(co_await c->execute_script("COMMIT")).value();
    co_return out;
  });
  ASSERT_TRUE(reported.result) << reported.result.error().message();
  EXPECT_EQ(reported.run_found, run);
  EXPECT_LT(reported.runs_read, 100);
  EXPECT_EQ(reported.run_of_attempts, run);
  EXPECT_LT(reported.runs_read_of_attempts, 100);
  EXPECT_EQ(graph.value("physical_function_runs", "status", attempt), "R");
}

TEST_F(StatusUpdate, ACanceledRunKeepsItsTransactionFromCommitting) {
  const RunGraph graph(catalog_);
  for (const qx::runs::CommitLock lock : commit_locks) {
    const std::string execution = graph.execution();
    const std::string tx = graph.transaction(execution);
    const std::string x = graph.run(execution, tx, "X"), r = graph.run(execution, tx, "R");
    ASSERT_TRUE(update({r}, LogicalFunctionRunStatus::Done, lock).result) << lock_name(lock);
    EXPECT_EQ(graph.status_of(r), "D") << lock_name(lock);
    EXPECT_EQ(graph.status_of(x), "X") << lock_name(lock);
  }
}

TEST_F(StatusUpdate, PendingInputsHoldATransactionBack) {
  struct Case {
    std::string name;
    std::optional<std::string> producer_status; // none: the version has no producer
    std::optional<std::string> pointer;         // none: the version has no pointer row
    bool commits;
  };
  const std::vector<Case> cases{
      {"producer running, pointer bound", "R", "B", false},
      {"producer done, pointer bound", "D", "B", true},
      {"producer committed, pointer bound", "C", "B", true},
      {"no producer, pointer pending", std::nullopt, "P", false},
      {"no producer, pointer voided", std::nullopt, "V", false},
      {"no producer, pointer bound", std::nullopt, "B", true},
      {"producer running, no pointer row", "R", std::nullopt, true},
  };
  const RunGraph graph(catalog_);
  for (const qx::runs::CommitLock lock : commit_locks)
    for (const Case& c : cases) {
      const std::string label = c.name + ", " + lock_name(lock);
      const std::string upstream_execution = graph.execution();
      const std::string upstream_tx = graph.transaction(upstream_execution);
      std::optional<std::string> producer;
      if (c.producer_status)
        producer = graph.run(upstream_execution, upstream_tx, *c.producer_status);
      const std::string version = graph.version(upstream_execution, upstream_tx, producer, c.pointer);
      const std::string execution = graph.execution();
      const std::string tx = graph.transaction(execution);
      const std::string consumer = graph.run(execution, tx, "R");
      graph.input(consumer, version);
      ASSERT_TRUE(update({consumer}, LogicalFunctionRunStatus::Done, lock).result) << label;
      EXPECT_EQ(graph.status_of(consumer), c.commits ? "C" : "D") << label;
    }
}

// A consumer already Done, held back by its running producer: the producer's Done commits both, whether
// the producer is of another execution or of the consumer's own transaction (whose commit then counts
// the producer as Done in the same decision that writes it).
TEST_F(StatusUpdate, AHeldBackTransactionCommitsWhenItsProducerIsDone) {
  const RunGraph graph(catalog_);
  for (const qx::runs::CommitLock lock : commit_locks)
    for (const bool same_transaction : {false, true}) {
      const std::string label =
          std::string(same_transaction ? "same transaction" : "another execution") + ", " + lock_name(lock);
      const std::string execution = graph.execution();
      const std::string tx = graph.transaction(execution);
      const std::string upstream_execution = same_transaction ? execution : graph.execution();
      const std::string upstream_tx = same_transaction ? tx : graph.transaction(upstream_execution);
      const std::string producer = graph.run(upstream_execution, upstream_tx, "R");
      const std::string version = graph.version(upstream_execution, upstream_tx, producer, "B");
      const std::string consumer = graph.run(execution, tx, "R");
      graph.input(consumer, version);
      ASSERT_TRUE(update({consumer}, LogicalFunctionRunStatus::Done, lock).result) << label;
      ASSERT_EQ(graph.status_of(consumer), "D") << label;
      ASSERT_TRUE(update({producer}, LogicalFunctionRunStatus::Done, lock).result) << label;
      EXPECT_EQ(graph.status_of(producer), "C") << label;
      EXPECT_EQ(graph.status_of(consumer), "C") << label;
    }
}

// --- cascade ---

TEST_F(StatusUpdate, TheCascadeReachesEveryDownstreamRunOnceAndSparesFinalOnes) {
  const RunGraph graph(catalog_);
  struct Case {
    LogicalFunctionRunStatus target;
    std::string downstream, downstream_name;
  };
  for (const Case& c : {Case{LogicalFunctionRunStatus::Failed, "H", "OnHold"},
                        Case{LogicalFunctionRunStatus::Canceled, "X", "Canceled"},
                        Case{LogicalFunctionRunStatus::ReScheduled, "RS", "ReScheduled"}}) {
    // a feeds b and c, which both feed d (a diamond); d feeds a committed run e of a later
    // execution, which feeds f; a also feeds a canceled run g. a reads its own output too.
    const std::string execution = graph.execution();
    const std::string tx = graph.transaction(execution);
    const std::string a = graph.run(execution, tx, c.target == LogicalFunctionRunStatus::ReScheduled ? "F" : "R");
    const std::string b = graph.run(execution, tx, "S"), cc = graph.run(execution, tx, "S"),
                      d = graph.run(execution, tx, "D"), g = graph.run(execution, tx, "X");
    const std::string later = graph.execution();
    const std::string later_tx = graph.transaction(later);
    const std::string e = graph.run(later, later_tx, "C"), f = graph.run(later, later_tx, "S");
    const auto out_of = [&](const std::string& run) { return graph.version(execution, tx, run, "B"); };
    const std::string va = out_of(a), vb = out_of(b), vc = out_of(cc), vd = out_of(d);
    const std::string ve = graph.version(later, later_tx, e, "B");
    graph.input(a, va);
    graph.input(b, va);
    graph.input(cc, va);
    graph.input(g, va);
    graph.input(d, vb);
    graph.input(d, vc);
    graph.input(e, vd);
    graph.input(f, ve);
    qx::testing::LogCapture log({&qx::common::log_target("qx_services::execution::layers::on_hold_cascade")});
    const Outcome out = update({a}, c.target);
    ASSERT_TRUE(out.result) << out.result.error().message();
    const std::string label(debug_name(c.target));
    EXPECT_EQ(graph.status_of(a), std::string(code(c.target))) << label;
    for (const std::string& id : {b, cc, d})
      EXPECT_EQ(graph.status_of(id), c.downstream) << label;
    EXPECT_EQ(graph.status_of(e), "C") << label;
    EXPECT_EQ(graph.status_of(f), "S") << label;
    EXPECT_EQ(graph.status_of(g), "X") << label;
    EXPECT_TRUE(log.contains(fmt::format("debug execution.on_hold_cascade: propagated to downstream LFR(s) "
                                         "downstream_status={} downstream_count=3",
                                         c.downstream_name)))
        << log.text();
  }
}

// The cascade writes its downstream runs in one chunked update: past the chunk size, one warning.
TEST_F(StatusUpdate, ACascadeOverTheChunkSizeWarnsOnce) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string tx = graph.transaction(execution);
  const std::string failing = graph.run(execution, tx, "R");
  const std::string version = graph.version(execution, tx, failing, "B");
  const std::vector<std::string> readers = graph.runs(execution, tx, "S", 130);
  for (const std::string& reader : readers)
    graph.input(reader, version);
  qx::testing::LogCapture log({&qx::common::log_target("qx_queries::primitives::chunked")});
  const Outcome out = update({failing}, LogicalFunctionRunStatus::Failed);
  ASSERT_TRUE(out.result) << out.result.error().message();
  for (const std::string& id : readers)
    ASSERT_EQ(graph.status_of(id), "H") << id;
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning Chunked query exceeded MAX_QUERY_PARAMS entity=Logical "
                                                  "Function Run values=130 max=100 chunks=2"});
}

// On a catalog whose runs have nearly all ended and all read one version, the cascade of a cancel of
// many runs reads the runs that read their tables, not every run and input of the catalog: the
// statistics expect a single run that has not ended, and thousands of readers for any version.
TEST_F(StatusUpdate, TheCascadeReadsTheReadersOfItsRunsAloneWhateverTheStatisticsSay) {
  const RunGraph graph(catalog_);
  // 3,000 ended runs, each of which read one version.
  const std::string ended_execution = graph.execution();
  const std::string ended_transaction = graph.transaction(ended_execution);
  graph.runs(ended_execution, ended_transaction, "C", 3000);
  const std::string read_by_all = graph.version(ended_execution, ended_transaction, std::nullopt, "B");
  catalog_.sql(fmt::format(
      "INSERT INTO logical_function_run_inputs (id, project_id, collection_id, execution_id, transaction_id, "
      "logical_function_run_id, requirement_logical_table_data_version_id, requirement_input_idx, "
      "requirement_dependency_pos, requirement_version_pos) SELECT r.id || 'i', r.project_id, r.collection_id, "
      "r.execution_id, r.transaction_id, r.id, '{}', 0, 0, 0 FROM logical_function_runs AS r WHERE r.execution_id = "
      "'{}';",
      read_by_all, ended_execution));
  // 300 running runs, each with a version of its own, and a run that reads the first one's.
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  const std::vector<std::string> cancelled = graph.runs(execution, transaction, "R", 300);
  catalog_.sql(fmt::format(
      "INSERT INTO logical_table_data_versions SELECT r.id || 'v', r.project_id, r.collection_id, r.execution_id, "
      "r.transaction_id, r.id || 't', r.id, 0, false, now(), '{}', r.group_id FROM logical_function_runs AS r WHERE "
      "r.execution_id = '{}';"
      "ANALYZE logical_function_runs; ANALYZE logical_function_run_inputs; ANALYZE logical_table_data_versions;",
      qx::testing::admin_id, execution));
  const std::string reader = graph.run(execution, transaction, "S");
  graph.input(reader, cancelled.front() + "v");

  struct Read {
    Result<void> result;
    std::int64_t runs = 0, inputs = 0;
  };
  const Read read = run_async([&]() -> asio::awaitable<Read> {
    auto c = co_await catalog_.connect();
    Db db(*c);
    co_await run_statement(db, std::string("BEGIN"));
    const auto runs = co_await read_runs(db, cancelled);
    records::ReqCtx context;
    Read out;
    out.result = co_await qx::runs::update_status(db, runs, LogicalFunctionRunStatus::Canceled, context);
    using qx::testing::RowsRead;
    out.runs = co_await qx::testing::rows_read_in_transaction(db, "logical_function_runs", RowsRead::ScannedOrFetched);
    out.inputs =
        co_await qx::testing::rows_read_in_transaction(db, "logical_function_run_inputs", RowsRead::ScannedOrFetched);
    co_await run_statement(db, std::string(out.result ? "COMMIT" : "ROLLBACK"));
    co_return out;
  });
  ASSERT_TRUE(read.result) << read.result.error().message();
  EXPECT_EQ(graph.status_of(cancelled.back()), "X");
  EXPECT_EQ(graph.status_of(reader), "X");
  // The cancelled runs, read and written, and their one reader; the inputs of that reader.
  EXPECT_LT(read.runs, 1000);
  EXPECT_LT(read.inputs, 100);
}

// While a fan-out waits (one version read by thousands of runs, so the statistics say that every
// version has thousands of readers), the commit of a Done run that one run reads reads that run and
// its own transaction's, not every run and input of the catalog: each step goes by its key, both ways
// a Done report commits (with the write's first round, or in rounds of its own after the write).
TEST_F(StatusUpdate, TheCommitOfADoneRunReadsWhatItTouchesWhateverAFanOutDoesToTheStatistics) {
  const RunGraph graph(catalog_);
  // The fan-out: 3,000 scheduled runs reading the version of a run that is still running.
  const std::string fan_execution = graph.execution();
  const std::string fan_transaction = graph.transaction(fan_execution);
  const std::string producer = graph.run(fan_execution, fan_transaction, "R");
  const std::string read_by_all = graph.version(fan_execution, fan_transaction, producer, "P");
  graph.runs(fan_execution, fan_transaction, "S", 3000);
  catalog_.sql(fmt::format(
      "INSERT INTO logical_function_run_inputs (id, project_id, collection_id, execution_id, transaction_id, "
      "logical_function_run_id, requirement_logical_table_data_version_id, requirement_input_idx, "
      "requirement_dependency_pos, requirement_version_pos) SELECT r.id || 'i', r.project_id, r.collection_id, "
      "r.execution_id, r.transaction_id, r.id, '{}', 0, 0, 0 FROM logical_function_runs AS r WHERE r.execution_id = "
      "'{}' AND r.id <> '{}';"
      "ANALYZE logical_function_runs; ANALYZE logical_function_run_inputs; ANALYZE logical_table_data_versions; "
      "ANALYZE logical_table_data_version_pointers;",
      read_by_all, fan_execution, producer));

  for (const qx::runs::CommitLock lock : commit_locks) {
    SCOPED_TRACE(lock_name(lock));
    // A run that has written its version, bound, which one run of another transaction reads.
    const std::string execution = graph.execution();
    const std::string transaction = graph.transaction(execution);
    const std::string done = graph.run(execution, transaction, "R");
    const std::string written = graph.version(execution, transaction, done, "B");
    const std::string reader = graph.run(execution, graph.transaction(execution), "S");
    graph.input(reader, written);

    struct Read {
      Result<void> result;
      std::int64_t runs = 0, inputs = 0;
    };
    const std::vector<std::string> reported{done};
    const Read read = run_async([&]() -> asio::awaitable<Read> {
      auto c = co_await catalog_.connect();
      Db db(*c);
      co_await run_statement(db, std::string("BEGIN"));
      if (lock == qx::runs::CommitLock::Held)
        (void)(co_await qx::runs::lock_commits(db)).value();
      const auto runs = co_await read_runs(db, reported);
      records::ReqCtx context;
      Read out;
      out.result = co_await qx::runs::update_status(db, runs, LogicalFunctionRunStatus::Done, context, lock);
      using qx::testing::RowsRead;
      out.runs =
          co_await qx::testing::rows_read_in_transaction(db, "logical_function_runs", RowsRead::ScannedOrFetched);
      out.inputs =
          co_await qx::testing::rows_read_in_transaction(db, "logical_function_run_inputs", RowsRead::ScannedOrFetched);
      co_await run_statement(db, std::string(out.result ? "COMMIT" : "ROLLBACK"));
      co_return out;
    });
    ASSERT_TRUE(read.result) << read.result.error().message();
    EXPECT_EQ(graph.status_of(done), "C");
    EXPECT_EQ(graph.status_of(reader), "S");
    EXPECT_EQ(graph.status_of(producer), "R");
    // The Done run, its reader and the runs of their two transactions, each a few times; the reader's
    // input.
    EXPECT_LT(read.runs, 100);
    EXPECT_LT(read.inputs, 20);
  }
}

TEST_F(StatusUpdate, RunsOfOneTransactionFinishingInConcurrentTransactionsCommitItOnce) {
  constexpr int runs_count = 16;
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::vector<std::string> runs = graph.runs(execution, graph.transaction(execution), "R", runs_count);
  // Each run becomes Done in a transaction of its own, all open at once.
  const int failures = run_async([&]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    std::atomic<int> finished = 0, failed = 0;
    for (int i = 0; i < runs_count; ++i)
      asio::co_spawn(
          executor,
          [&, i]() -> asio::awaitable<void> {
            auto c = co_await catalog_.connect();
            Db db(*c);
            co_await run_statement(db, std::string("BEGIN"));
            const std::vector<std::string> mine{runs[static_cast<std::size_t>(i % runs_count)]};
            const auto read = co_await read_runs(db, mine);
            records::ReqCtx context;
            const Result<void> done =
                co_await qx::runs::update_status(db, read, LogicalFunctionRunStatus::Done, context);
            if (done) {
              co_await run_statement(db, std::string("COMMIT"));
            } else {
              co_await run_statement(db, std::string("ROLLBACK"));
              ++failed;
            }
            ++finished;
          },
          asio::detached);
    asio::steady_timer timer(executor);
    while (finished < runs_count) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return failed.load();
  });
  EXPECT_EQ(failures, 0);
  for (const std::string& run : runs)
    EXPECT_EQ(graph.status_of(run), "C") << run;
}

// A caller that read its runs without their execution's lock may decide on a status that another
// transaction changed and committed before the write: the write does not take it from that status;
// the run is read again and the table decides on what it now is.
TEST_F(StatusUpdate, ARunChangedSinceItWasReadIsDecidedAgainOnItsStatusNow) {
  struct Case {
    std::string read, now;
    LogicalFunctionRunStatus target;
    std::string after;                 // the run's status after the update
    std::vector<std::string> warnings; // codes; none when refused
    std::string refusal;               // the error's code when refused
  };
  const std::string sticky = "UpdateStatusRunError::0000", absorbed = "UpdateStatusRunError::0005",
                    no_op = "UpdateStatusRunError::0004";
  const std::vector<Case> cases{
      // A recovery failing a run whose Done report came in between: absorbed, still Done.
      {"R", "D", LogicalFunctionRunStatus::Failed, "D", {absorbed, no_op}, ""},
      // A cancel of a run committed in between: refused as the table refuses it, not by the database.
      {"R", "C", LogicalFunctionRunStatus::Canceled, "C", {}, sticky},
      // A recover of a run whose report moved it on to Running: left running.
      {"RR", "R", LogicalFunctionRunStatus::ReScheduled, "R", {no_op}, ""},
      // Still a transition the table takes from its status now: applied.
      {"RR", "R", LogicalFunctionRunStatus::Failed, "F", {}, ""},
  };
  const RunGraph graph(catalog_);
  for (const Case& c : cases) {
    const std::string label = fmt::format("{} then {} -> {}", c.read, c.now, qx::objects::debug_name(c.target));
    const std::string execution = graph.execution();
    const std::string run = graph.run(execution, graph.transaction(execution), c.read);
    const Outcome out = run_async([&]() -> asio::awaitable<Outcome> {
      auto reader = co_await catalog_.connect();
      Db db(*reader);
      co_await run_statement(db, std::string("BEGIN"));
      const std::vector<std::string> ids{run};
      const auto runs = co_await read_runs(db, ids);
      catalog_.sql(fmt::format("UPDATE logical_function_runs SET status = '{}' WHERE id = '{}';", c.now, run));
      Outcome result{Result<void>{}, {}};
      result.result = co_await qx::runs::update_status(db, runs, c.target, result.context);
      co_await run_statement(db, std::string(result.result ? "COMMIT" : "ROLLBACK"));
      co_return result;
    });
    if (c.refusal.empty()) {
      ASSERT_TRUE(out.result) << label << ": " << out.result.error().message();
      std::vector<std::string> warnings;
      for (const records::Message& m : out.context.warnings)
        warnings.push_back(m.code);
      EXPECT_EQ(warnings, c.warnings) << label;
    } else {
      ASSERT_FALSE(out.result) << label;
      EXPECT_EQ(out.result.error().code(), c.refusal) << label;
    }
    EXPECT_EQ(graph.status_of(run), c.after) << label;
  }
}

// A worker's Done report holds the commit lock when it writes its runs' statuses. The commits are
// those of the runs the update wrote: a run changed in between by another transaction is decided
// again from its status now, and a run it leaves as it is commits nothing, nor does anything of its
// execution. Each case runs in a transaction that first finished another run the same way, as a group
// of reports does (so a mark that the earlier write left must not open the later one's commit). A
// write of runs as they were read goes out with the commit's first round, in one round trip.
TEST_F(StatusUpdate, ADoneUnderTheCommitLockCommitsWhatItWrote) {
  struct Updated {
    std::size_t execution; // 0 or 1: each execution also holds a complete transaction of one Done run
    std::string now;       // the status another transaction gives the run after it was read; "" none
    std::string after;     // the run's status after the update
  };
  struct Case {
    std::string label;
    std::vector<Updated> runs;
    std::array<std::string, 2> others_after; // the complete transactions' runs after the update
    std::vector<std::string> warnings;       // codes
    std::uint64_t round_trips;               // of the update
  };
  const std::string absorbed = "UpdateStatusRunError::0005", no_op = "UpdateStatusRunError::0004";
  const std::vector<Case> cases{
      {"as read", {{0, "", "C"}}, {"C", "D"}, {}, 1},
      {"two as read", {{0, "", "C"}, {1, "", "C"}}, {"C", "C"}, {}, 1},
      {"decided again from Failed", {{0, "F", "C"}}, {"C", "D"}, {}, 4},
      {"made Done meanwhile", {{0, "D", "D"}}, {"D", "D"}, {absorbed, no_op}, 2},
      {"one of two made Done meanwhile", {{0, "", "C"}, {1, "D", "D"}}, {"C", "D"}, {absorbed}, 3},
  };
  const RunGraph graph(catalog_);
  for (const Case& c : cases) {
    std::array<std::string, 2> executions, others;
    for (std::size_t e = 0; e < 2; ++e) {
      executions[e] = graph.execution();
      others[e] = graph.run(executions[e], graph.transaction(executions[e]), "D");
    }
    std::vector<std::string> ids;
    for (const Updated& u : c.runs)
      ids.push_back(graph.run(executions[u.execution], graph.transaction(executions[u.execution]), "R"));
    const std::string earlier_execution = graph.execution();
    const std::string earlier = graph.run(earlier_execution, graph.transaction(earlier_execution), "R");
    std::uint64_t round_trips = 0;
    const Outcome out = run_async([&]() -> asio::awaitable<Outcome> {
      auto conn = co_await catalog_.connect();
      Db db(*conn);
      co_await run_statement(db, std::string("BEGIN"));
      (void)(co_await qx::runs::lock_commits(db)).value();
      records::ReqCtx ignored;
      const std::vector<std::string> first{earlier};
      (void)(co_await qx::runs::update_status(db, co_await read_runs(db, first), LogicalFunctionRunStatus::Done,
                                              ignored, qx::runs::CommitLock::Held))
          .value();
      const auto runs = co_await read_runs(db, ids);
      for (std::size_t i = 0; i < ids.size(); ++i)
        if (!c.runs[i].now.empty())
          catalog_.sql(
              fmt::format("UPDATE logical_function_runs SET status = '{}' WHERE id = '{}';", c.runs[i].now, ids[i]));
      Outcome result{Result<void>{}, {}};
      const std::uint64_t before = conn->exchanges();
      result.result = co_await qx::runs::update_status(db, runs, LogicalFunctionRunStatus::Done, result.context,
                                                       qx::runs::CommitLock::Held);
      round_trips = conn->exchanges() - before;
      co_await run_statement(db, std::string(result.result ? "COMMIT" : "ROLLBACK"));
      co_return result;
    });
    ASSERT_TRUE(out.result) << c.label << ": " << out.result.error().message();
    EXPECT_EQ(round_trips, c.round_trips) << c.label;
    std::vector<std::string> warnings;
    for (const records::Message& m : out.context.warnings)
      warnings.push_back(m.code);
    EXPECT_EQ(warnings, c.warnings) << c.label;
    EXPECT_EQ(graph.status_of(earlier), "C") << c.label;
    for (std::size_t i = 0; i < ids.size(); ++i)
      EXPECT_EQ(graph.status_of(ids[i]), c.runs[i].after) << c.label << " run " << i;
    for (std::size_t e = 0; e < 2; ++e)
      EXPECT_EQ(graph.status_of(others[e]), c.others_after[e]) << c.label << " execution " << e;
  }
}

} // namespace status_update_test
