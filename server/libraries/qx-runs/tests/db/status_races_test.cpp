// Status writers racing on two connections: cancel, recover, a worker's callback and replay, each
// pair in a fixed interleaving (the first request held by a test lock after its reads, the second run
// meanwhile). Whatever the order, the outcome is that of the two requests one after the other: no
// transition the run status table forbids, no database error in place of the table's answer.

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/authz/rbac/registry.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/runs/logical/replay.hpp"
#include "qx/runs/status/callback.hpp"
#include "qx/runs/transactions/run_actions.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/interleave.hpp"
#include "qx/testing/run_graph.hpp"
#include "qx/testing/service_catalog.hpp"
#include "worker_report_races.hpp"

namespace status_races_test {

namespace records = qx::records;

namespace asio = boost::asio;
using namespace qx::objects;
using qx::testing::new_id;
using qx::testing::race;
using qx::testing::RaceRequest;
using qx::testing::RunGraph;
using namespace worker_report_races;

const std::string sticky = "UpdateStatusRunError::0000";
const std::string in_flight = "ReplayError::0003";

std::shared_ptr<qx::authz::SqlRbacSource> rbac_of(const Pool& pool) {
  return std::make_shared<qx::authz::SqlRbacSource>(
      std::make_shared<const qx::authz::RbacRegistry>(qx::authz::RbacRegistry::with_core_kinds()), pool);
}

enum class Action { Cancel, Recover };

RaceRequest<Answer> transaction_action(Action action, const std::string& transaction, const UserId& user) {
  return [=](Pool pool) -> asio::awaitable<Answer> {
    auto notify = std::make_shared<qx::functions::SchedulerNotify>();
    auto service = action == Action::Cancel ? qx::runs::transaction_cancel_service(pool, rbac_of(pool), notify)
                                            : qx::runs::transaction_recover_service(pool, rbac_of(pool), notify);
    records::UpdateRequest<records::TransactionParam> request{
        qx::testing::session_of(user), {TransactionId::parse(transaction).value()}, {}};
    auto outcome = co_await service.call(std::move(request));
    co_return answer_of(outcome);
  };
}

RaceRequest<Answer> replay(const std::string& run, const UserId& user) {
  return [=](Pool pool) -> asio::awaitable<Answer> {
    auto service = qx::runs::logical_function_run_replay_service(pool, rbac_of(pool),
                                                                 std::make_shared<qx::functions::SchedulerNotify>());
    records::CreateRequest<records::LogicalFunctionRunParam> request{
        qx::testing::session_of(user), records::LogicalFunctionRunParam{LogicalFunctionRunId::parse(run).value()}, {}};
    auto outcome = co_await service.call(std::move(request));
    co_return answer_of(outcome);
  };
}

class StatusRaces : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    (void)PhysicalFunctionRunId::init(std::nullopt);
    (void)PhysicalTableDataVersionId::init(std::nullopt);
    catalog_ = qx::testing::TestCatalog::installed("status_races");
  }

  // A transaction of one execution with the given runs, and a run of a later execution that reads
  // what the first run writes: a cascade from the first run reaches it, and the test locks it to hold
  // a request at its cascade, after every read and write of the transaction's own runs.
  struct Scene {
    std::string execution, transaction;
    std::vector<std::string> runs;
    std::string downstream;
  };
  static Scene scene(const RunGraph& graph, const std::vector<std::string>& statuses) {
    Scene s;
    s.execution = graph.execution();
    s.transaction = graph.transaction(s.execution);
    for (const std::string& status : statuses)
      s.runs.push_back(graph.run(s.execution, s.transaction, status));
    const std::string later = graph.execution();
    s.downstream = graph.run(later, graph.transaction(later), "S");
    graph.input(s.downstream, graph.version(s.execution, s.transaction, s.runs.front(), "B"));
    return s;
  }

  static UserId developer_of(const RunGraph& graph) {
    return qx::testing::seed_user(catalog_, "develop_project", graph.project);
  }

  static std::vector<std::string> statuses(const RunGraph& graph, const std::vector<std::string>& runs) {
    std::vector<std::string> out;
    for (const std::string& run : runs)
      out.push_back(graph.status_of(run));
    return out;
  }

  static inline qx::testing::TestCatalog catalog_;
};

// Cancel holds its runs while a Done report for one of them arrives: the report finds them cancelled.
TEST_F(StatusRaces, CancelThenDoneCallbackLeavesTheRunsCancelled) {
  const RunGraph graph(catalog_);
  const Scene s = scene(graph, {"R", "D"});
  const std::string attempt = graph.attempt(s.runs[0], "R"), worker = graph.worker(attempt, "R");
  auto out = race<Answer, Answer>(catalog_, row_lock("logical_function_runs", s.downstream),
                                  transaction_action(Action::Cancel, s.transaction, developer_of(graph)),
                                  callback(attempt, worker, report(WorkerCallbackStatus::Done)));
  ASSERT_TRUE(out.first.ok) << out.first.message;
  ASSERT_TRUE(out.second.ok) << out.second.message;
  EXPECT_TRUE(out.second_waited);
  EXPECT_EQ(out.second.warnings, (std::vector<std::string>{sticky, no_op}));
  EXPECT_EQ(statuses(graph, s.runs), (std::vector<std::string>{"X", "X"}));
  EXPECT_EQ(graph.status_of(s.downstream), "X");
  EXPECT_EQ(graph.value("physical_function_runs", "status", attempt), "D");
}

// A Done report that completes the transaction holds it while a cancel arrives: the cancel finds it
// committed and is refused as the table says, not by a database error.
TEST_F(StatusRaces, DoneCallbackThenCancelIsRefusedOnTheCommittedRuns) {
  const RunGraph graph(catalog_);
  const Scene s = scene(graph, {"R", "D"});
  const std::string attempt = graph.attempt(s.runs[0], "R"), worker = graph.worker(attempt, "R");
  const std::string version = graph.physical_version(attempt, new_id(), "sales");
  auto out = race<Answer, Answer>(catalog_, row_lock("physical_table_data_versions", version),
                                  callback(attempt, worker, report(WorkerCallbackStatus::Done, true)),
                                  transaction_action(Action::Cancel, s.transaction, developer_of(graph)));
  ASSERT_TRUE(out.first.ok) << out.first.message;
  EXPECT_TRUE(out.second_waited);
  ASSERT_FALSE(out.second.ok);
  EXPECT_EQ(out.second.error_code, sticky) << out.second.message;
  EXPECT_EQ(out.second.kind, qx::ApiError::InputError);
  EXPECT_EQ(statuses(graph, s.runs), (std::vector<std::string>{"C", "C"}));
  EXPECT_EQ(graph.status_of(s.downstream), "S");
}

// Recover ends the attempt of a Requested run while its worker reports Running: the report finds the
// attempt failed and the run rescheduled, and leaves both.
TEST_F(StatusRaces, RecoverThenRunningCallbackLeavesTheRunRescheduled) {
  const RunGraph graph(catalog_);
  const Scene s = scene(graph, {"RR"});
  const std::string attempt = graph.attempt(s.runs[0], "DP"), worker = graph.worker(attempt, "RR");
  auto out = race<Answer, Answer>(catalog_, row_lock("logical_function_runs", s.downstream),
                                  transaction_action(Action::Recover, s.transaction, developer_of(graph)),
                                  callback(attempt, worker, report(WorkerCallbackStatus::Running)));
  ASSERT_TRUE(out.first.ok) << out.first.message;
  ASSERT_TRUE(out.second.ok) << out.second.message;
  EXPECT_TRUE(out.second_waited);
  // The answer tells the worker that its attempt has ended, so that it does not run the code.
  EXPECT_EQ(out.second.warnings, (std::vector<std::string>{no_op, "FunctionRunCallbackWarning::0000"}));
  EXPECT_EQ(graph.status_of(s.runs[0]), "RS");
  EXPECT_EQ(graph.status_of(s.downstream), "RS");
  EXPECT_EQ(graph.value("physical_function_runs", "status", attempt), "F");
}

// The Done report of a replay attempt of a Failed run holds it while a recover arrives: the recover
// finds it Done and leaves it.
TEST_F(StatusRaces, DoneCallbackThenRecoverLeavesTheRunDone) {
  const RunGraph graph(catalog_);
  const Scene s = scene(graph, {"F", "R"});
  const std::string attempt = graph.attempt(s.runs[0], "R"), worker = graph.worker(attempt, "R");
  const std::string version = graph.physical_version(attempt, new_id(), "sales");
  auto out = race<Answer, Answer>(catalog_, row_lock("physical_table_data_versions", version),
                                  callback(attempt, worker, report(WorkerCallbackStatus::Done, true)),
                                  transaction_action(Action::Recover, s.transaction, developer_of(graph)));
  ASSERT_TRUE(out.first.ok) << out.first.message;
  ASSERT_TRUE(out.second.ok) << out.second.message;
  EXPECT_TRUE(out.second_waited);
  EXPECT_EQ(out.second.warnings, (std::vector<std::string>{no_op}));
  EXPECT_EQ(statuses(graph, s.runs), (std::vector<std::string>{"D", "R"}));
  EXPECT_EQ(graph.status_of(s.downstream), "S");
}

// Two cancels, and a cancel and a recover, of one transaction: the second sees what the first did.
TEST_F(StatusRaces, ASecondCancelOrRecoverSeesTheFirstCancel) {
  const RunGraph graph(catalog_);
  const UserId developer = developer_of(graph);
  {
    const Scene s = scene(graph, {"R"});
    auto out = race<Answer, Answer>(catalog_, row_lock("logical_function_runs", s.downstream),
                                    transaction_action(Action::Cancel, s.transaction, developer),
                                    transaction_action(Action::Cancel, s.transaction, developer));
    ASSERT_TRUE(out.first.ok) << out.first.message;
    ASSERT_TRUE(out.second.ok) << out.second.message;
    EXPECT_TRUE(out.second_waited);
    EXPECT_EQ(out.first.warnings, std::vector<std::string>{});
    EXPECT_EQ(out.second.warnings, (std::vector<std::string>{sticky, no_op}));
    EXPECT_EQ(graph.status_of(s.runs[0]), "X");
    EXPECT_EQ(graph.status_of(s.downstream), "X");
  }
  {
    const Scene s = scene(graph, {"RR"});
    const std::string attempt = graph.attempt(s.runs[0], "DP");
    auto out = race<Answer, Answer>(catalog_, row_lock("logical_function_runs", s.downstream),
                                    transaction_action(Action::Cancel, s.transaction, developer),
                                    transaction_action(Action::Recover, s.transaction, developer));
    ASSERT_TRUE(out.first.ok) << out.first.message;
    EXPECT_TRUE(out.second_waited);
    ASSERT_FALSE(out.second.ok);
    EXPECT_EQ(out.second.error_code, sticky) << out.second.message;
    EXPECT_EQ(graph.status_of(s.runs[0]), "X");
    // The refused recover ended nothing.
    EXPECT_EQ(graph.value("physical_function_runs", "status", attempt), "DP");
  }
}

// Two replays of one run: the second sees the attempt the first minted and is refused.
TEST_F(StatusRaces, TwoReplaysOfOneRunMintOneAttempt) {
  const RunGraph graph(catalog_);
  const UserId developer = developer_of(graph);
  const std::string execution = graph.execution(), transaction = graph.transaction(execution);
  const std::string run = graph.run(execution, transaction, "D");
  const std::string bound = graph.attempt(run, "D");
  graph.run_pointer(run, "B", bound, "2026-01-01 00:00:00+00", "ID");
  // Replay reads the whole function version, whose stage and bundle are ids.
  catalog_.sql(fmt::format("UPDATE functions SET stage_id = '{}', bundle_id = '{}' WHERE id = '{}';", new_id(),
                           new_id(), graph.function_version));
  // The test holds the execution's row, which inserting an attempt of it waits on.
  auto out =
      race<Answer, Answer>(catalog_, row_lock("executions", execution), replay(run, developer), replay(run, developer));
  ASSERT_TRUE(out.first.ok) << out.first.message;
  EXPECT_TRUE(out.second_waited);
  ASSERT_FALSE(out.second.ok);
  EXPECT_EQ(out.second.error_code, in_flight) << out.second.message;
  EXPECT_EQ(catalog_.column(fmt::format("SELECT status FROM physical_function_runs WHERE execution_id = '{}' ORDER "
                                        "BY status",
                                        execution)),
            (std::vector<std::string>{"D", "RR"}));
  EXPECT_EQ(graph.status_of(run), "D");
}

// A run of a later execution becomes final (the test's own transaction, held open) while a request
// writes it as a consequence of another run: the cascade of a cancel, the commit after a Done report.
// The request leaves the final status as it is, and succeeds.
TEST_F(StatusRaces, CascadeAndCommitLeaveARunThatBecameFinalMeanwhile) {
  const RunGraph graph(catalog_);
  const RaceRequest<Answer> nothing = [](Pool) -> asio::awaitable<Answer> {
    Answer done;
    done.ok = true;
    co_return done;
  };
  {
    const Scene s = scene(graph, {"R"});
    auto out = race<Answer, Answer>(
        catalog_, fmt::format("UPDATE logical_function_runs SET status = 'C' WHERE id = '{}'", s.downstream),
        transaction_action(Action::Cancel, s.transaction, developer_of(graph)), nothing);
    ASSERT_TRUE(out.first.ok) << out.first.message;
    EXPECT_EQ(graph.status_of(s.runs[0]), "X");
    EXPECT_EQ(graph.status_of(s.downstream), "C");
  }
  {
    // The later run is Done and waits only on what the first run writes: the first run's Done commits
    // both transactions, unless the later run is cancelled meanwhile.
    const Scene s = scene(graph, {"R"});
    catalog_.sql(fmt::format("UPDATE logical_function_runs SET status = 'D' WHERE id = '{}';", s.downstream));
    const std::string attempt = graph.attempt(s.runs[0], "R"), worker = graph.worker(attempt, "R");
    auto out = race<Answer, Answer>(
        catalog_, fmt::format("UPDATE logical_function_runs SET status = 'X' WHERE id = '{}'", s.downstream),
        callback(attempt, worker, report(WorkerCallbackStatus::Done)), nothing);
    ASSERT_TRUE(out.first.ok) << out.first.message;
    EXPECT_EQ(graph.status_of(s.runs[0]), "C");
    EXPECT_EQ(graph.status_of(s.downstream), "X");
  }
}

} // namespace status_races_test
