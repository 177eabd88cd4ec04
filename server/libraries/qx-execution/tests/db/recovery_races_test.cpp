// The recovery loop's writers racing a worker's report on two connections, each pair in a fixed
// interleaving (the first request held by a test lock after its reads, the second run meanwhile): the
// outcome is that of the two one after the other, and a finished attempt is never failed again.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/execution/recovery/recovery.hpp"
#include "qx/runs/status/callback.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/interleave.hpp"
#include "qx/testing/run_graph.hpp"
#include "qx/testing/service_catalog.hpp"
#include "worker_report_races.hpp"

namespace recovery_races_test {

namespace records = qx::records;

namespace asio = boost::asio;
namespace rec = qx::execution::recovery;
using namespace qx::objects;
using qx::testing::new_id;
using qx::testing::race;
using qx::testing::RaceRequest;
using qx::testing::RunGraph;
using namespace worker_report_races;

// The recovery gave up on the attempt and its worker, and wants its run run again.
RaceRequest<Answer> finalize(const std::string& attempt, const std::string& worker) {
  return [=](Pool pool) -> asio::awaitable<Answer> {
    const rec::FinalizeService service = rec::recovery_finalize_service(pool);
    rec::RecoveryActions request{
        {rec::FnAction{PhysicalFunctionRunId::parse(attempt).value(), WorkerId::parse(worker).value(), std::nullopt,
                       "function workload missing", std::nullopt, true}}};
    auto outcome = co_await service.call(std::move(request));
    co_return answer_of(outcome);
  };
}

RaceRequest<Answer> sweep() {
  return [](Pool pool) -> asio::awaitable<Answer> {
    const rec::SweepService service =
        rec::stale_run_sweep_service(pool, std::make_shared<const rec::RecoveryConfig>(rec::RecoveryConfig{}));
    auto outcome = co_await service.call(qx::tower::Unit{});
    co_return answer_of(outcome);
  };
}

class RecoveryRaces : public ::testing::Test {
protected:
  static void SetUpTestSuite() { catalog_ = qx::testing::TestCatalog::installed("recovery_races"); }

  // A Running run with its attempt, beside a Running run of the same transaction (so that a Done
  // does not commit it), and a run of a later execution that reads what the first run writes.
  struct Scene {
    std::string run, sibling, downstream, attempt;
  };
  static Scene scene(const RunGraph& graph) {
    Scene s;
    const std::string execution = graph.execution(), transaction = graph.transaction(execution);
    s.run = graph.run(execution, transaction, "R");
    s.sibling = graph.run(execution, transaction, "R");
    s.attempt = graph.attempt(s.run, "R");
    const std::string later = graph.execution();
    s.downstream = graph.run(later, graph.transaction(later), "S");
    graph.input(s.downstream, graph.version(execution, transaction, s.run, "B"));
    return s;
  }

  static std::string attempt_status(const RunGraph& graph, const std::string& attempt) {
    return graph.value("physical_function_runs", "status", attempt);
  }

  static inline qx::testing::TestCatalog catalog_;
};

// The recovery holds an attempt it gave up on while the attempt's Done report arrives: the report
// comes after the recovery, whose failure and rescheduling stand; the late report rewrites only the
// attempt's own row.
TEST_F(RecoveryRaces, FinalizeThenLateDoneCallback) {
  const RunGraph graph(catalog_);
  const Scene s = scene(graph);
  // The recovery fails the worker it observed; the report comes through the attempt's own worker.
  const std::string observed = graph.worker(s.attempt, "R"), reporting = graph.worker(s.attempt, "R");
  auto out = race<Answer, Answer>(catalog_, row_lock("workers", observed), finalize(s.attempt, observed),
                                  callback(s.attempt, reporting, report(WorkerCallbackStatus::Done)));
  ASSERT_TRUE(out.first.ok) << out.first.message;
  ASSERT_TRUE(out.second.ok) << out.second.message;
  EXPECT_TRUE(out.second_waited);
  EXPECT_EQ(out.second.warnings, (std::vector<std::string>{no_op}));
  EXPECT_EQ(graph.status_of(s.run), "RS");
  EXPECT_EQ(graph.status_of(s.downstream), "RS");
  EXPECT_EQ(graph.status_of(s.sibling), "R");
  EXPECT_EQ(attempt_status(graph, s.attempt), "D");
  EXPECT_EQ(graph.value("workers", "status", observed), "F");
}

// A Done report holds its attempt while the recovery decides on it: the recovery finds it finished
// and leaves it, its worker and its run.
TEST_F(RecoveryRaces, DoneCallbackThenFinalizeLeavesTheFinishedAttempt) {
  const RunGraph graph(catalog_);
  const Scene s = scene(graph);
  const std::string observed = graph.worker(s.attempt, "R"), reporting = graph.worker(s.attempt, "R");
  const std::string version = graph.physical_version(s.attempt, new_id(), "sales");
  auto out = race<Answer, Answer>(catalog_, row_lock("physical_table_data_versions", version),
                                  callback(s.attempt, reporting, report(WorkerCallbackStatus::Done, true)),
                                  finalize(s.attempt, observed));
  ASSERT_TRUE(out.first.ok) << out.first.message;
  ASSERT_TRUE(out.second.ok) << out.second.message;
  EXPECT_TRUE(out.second_waited);
  EXPECT_EQ(attempt_status(graph, s.attempt), "D");
  EXPECT_EQ(graph.status_of(s.run), "D");
  EXPECT_EQ(graph.status_of(s.downstream), "S");
  EXPECT_EQ(graph.value("workers", "status", observed), "R");
}

// The sweep reads a Requested run's attempt as stale; before it writes, the worker reports Running.
// The sweep then leaves the attempt and the run running.
TEST_F(RecoveryRaces, SweepThenRunningCallbackLeavesTheRunRunning) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution(), transaction = graph.transaction(execution);
  const std::string run = graph.run(execution, transaction, "RR"), other = graph.run(execution, transaction, "R");
  const std::string attempt = graph.attempt(run, "DP"), worker = graph.worker(attempt, "RR");
  // A stale attempt of a run that is not Requested: the sweep fails it first, and waits there.
  const std::string stale_other = graph.attempt(other, "DP");
  catalog_.sql(fmt::format("UPDATE physical_function_runs SET dispatched_on = now() - interval '2 hours' WHERE id IN "
                           "('{}', '{}');",
                           attempt, stale_other));
  auto out = race<Answer, Answer>(catalog_, row_lock("physical_function_runs", stale_other), sweep(),
                                  callback(attempt, worker, report(WorkerCallbackStatus::Running)));
  ASSERT_TRUE(out.first.ok) << out.first.message;
  ASSERT_TRUE(out.second.ok) << out.second.message;
  EXPECT_EQ(graph.status_of(run), "R");
  EXPECT_EQ(attempt_status(graph, attempt), "R");
  EXPECT_EQ(attempt_status(graph, stale_other), "F");
}

} // namespace recovery_races_test
