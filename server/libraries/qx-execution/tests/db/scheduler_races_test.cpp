// The scheduler's own status writes racing a cancel or a recover on two connections, each pair in a
// fixed interleaving (the tick held by a test lock after its reads, the other request run meanwhile):
// the outcome is that of the two one after the other, never a database error in the tick's place nor
// a transition the status tables forbid.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/authz/rbac/registry.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/bridge/provider.hpp"
#include "qx/execution/scheduler/scheduler.hpp"
#include "qx/objects/clock.hpp"
#include "qx/runs/transactions/run_actions.hpp"
#include "qx/storage/storage.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/interleave.hpp"
#include "qx/testing/run_graph.hpp"
#include "qx/testing/service_catalog.hpp"
#include "scheduler_fixture.hpp"

namespace scheduler_races_test {

namespace records = qx::records;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace qx::objects;
using qx::testing::race;
using qx::testing::RaceRequest;
using qx::testing::RunGraph;
using Pool = std::shared_ptr<qx::database::ServingPool>;

// What a request answered: the error's text when it failed.
struct Answer {
  bool ok = false;
  std::string message;
};

template <class T> Answer answer_of(const qx::Result<T>& outcome) {
  Answer out;
  out.ok = outcome.has_value();
  if (!outcome)
    out.message = outcome.error().display();
  return out;
}

enum class Action { Cancel, Recover };

std::string row_lock(const std::string& table, const std::string& id) {
  return fmt::format("SELECT 1 FROM {} WHERE id = '{}' FOR UPDATE", table, id);
}

class SchedulerRaces : public scheduler_fixture::SchedulerFixture<SchedulerRaces> {
public:
  static constexpr std::string_view catalog_name = "scheduler_races";
  static constexpr std::string_view folder_prefix = "qx-scheduler-races-";

protected:
  static UserId developer_of(const RunGraph& graph) {
    return qx::testing::seed_user(catalog_, "develop_project", graph.project);
  }

  RaceRequest<Answer> request_tick() const {
    return [storage = storage_, bridge = bridge_](Pool pool) -> asio::awaitable<Answer> {
      const auto config = std::make_shared<const qx::execution::SchedulerConfig>(qx::execution::SchedulerConfig{50});
      const auto notify = std::make_shared<qx::functions::SchedulerNotify>();
      const auto service = qx::execution::request_tick_service(
          pool, storage, bridge,
          std::make_shared<const qx::execution::InternalServerEndpoint>(
              qx::execution::InternalServerEndpoint{"127.0.0.1:4001"}),
          notify, std::make_shared<const qx::common::JwtConfig>(qx::common::jwt_config_from_secret("secret", 3600)),
          config);
      qx::execution::ReadyRunsMemory memory(notify, config->check_frequency);
      auto outcome = co_await qx::execution::run_request_tick(qx::execution::ready_runs_read_service(pool, config),
                                                              service, memory);
      co_return answer_of(outcome);
    };
  }

  RaceRequest<Answer> dispatch_tick() const {
    return [bridge = bridge_](Pool pool) -> asio::awaitable<Answer> {
      const auto service = qx::execution::dispatch_tick_service(pool, bridge);
      auto outcome = co_await qx::execution::run_dispatch_tick(service, *bridge);
      co_return answer_of(outcome);
    };
  }

  // A cancel or recover of the transaction; then `after`, when given, as the same request's last act.
  static RaceRequest<Answer> transaction_action(Action action, const std::string& transaction, const UserId& user,
                                                std::function<void()> after = {}) {
    return [=](Pool pool) -> asio::awaitable<Answer> {
      auto notify = std::make_shared<qx::functions::SchedulerNotify>();
      auto rbac = std::make_shared<qx::authz::SqlRbacSource>(
          std::make_shared<const qx::authz::RbacRegistry>(qx::authz::RbacRegistry::with_core_kinds()), pool);
      auto service = action == Action::Cancel ? qx::runs::transaction_cancel_service(pool, rbac, notify)
                                              : qx::runs::transaction_recover_service(pool, rbac, notify);
      records::UpdateRequest<records::TransactionParam> request{
          qx::testing::session_of(user), {TransactionId::parse(transaction).value()}, {}};
      auto outcome = co_await service.call(std::move(request));
      if (after)
        after();
      co_return answer_of(outcome);
    };
  }

  static std::string attempt_status(const RunGraph& graph, const std::string& attempt) {
    return graph.value("physical_function_runs", "status", attempt);
  }
};

// The request tick holds a ready run it has read, minting its attempt, while a cancel of its
// transaction arrives: the cancel waits and then cancels the requested run; the tick is not failed
// by a run that was cancelled under it.
TEST_F(SchedulerRaces, RequestTickThenCancelCancelsTheRequestedRun) {
  const RunGraph graph(catalog_);
  const std::string table_id = with_output_table(graph);
  const std::string execution = graph.execution(), transaction = graph.transaction(execution);
  const std::string run = graph.runs(execution, transaction, "S", 1, true).front();
  graph.version(execution, transaction, run, "P", table_id);
  // The tick meets the test's lock of the execution's row when it inserts the run's attempt.
  auto out = race<Answer, Answer>(catalog_, row_lock("executions", execution), request_tick(),
                                  transaction_action(Action::Cancel, transaction, developer_of(graph)));
  ASSERT_TRUE(out.first.ok) << out.first.message;
  ASSERT_TRUE(out.second.ok) << out.second.message;
  EXPECT_TRUE(out.second_waited);
  EXPECT_EQ(graph.status_of(run), "X");
  EXPECT_EQ(
      catalog_.column(fmt::format("SELECT status FROM physical_function_runs WHERE execution_id = '{}'", execution)),
      (std::vector<std::string>{"DP"}));
}

// The request tick gives a worker to a first attempt that waited for one, while a recover of its run
// ends that attempt: the recover waits and then ends the dispatched attempt; a failed attempt is never
// dispatched again.
TEST_F(SchedulerRaces, RequestTickThenRecoverEndsTheDispatchedAttempt) {
  const RunGraph graph(catalog_);
  with_output_table(graph);
  const std::string execution = graph.execution(), transaction = graph.transaction(execution);
  const std::string run = graph.run(execution, transaction, "RR");
  const std::string attempt = graph.attempt(run, "RR");
  // The tick meets the test's lock of the execution's row when it inserts the attempt's worker.
  auto out = race<Answer, Answer>(catalog_, row_lock("executions", execution), request_tick(),
                                  transaction_action(Action::Recover, transaction, developer_of(graph)));
  ASSERT_TRUE(out.first.ok) << out.first.message;
  ASSERT_TRUE(out.second.ok) << out.second.message;
  EXPECT_TRUE(out.second_waited);
  EXPECT_EQ(graph.status_of(run), "RS");
  EXPECT_EQ(attempt_status(graph, attempt), "F");
}

// The dispatch tick decided on a first attempt's Requested run and hands its message over, while a
// cancel of the run arrives; the hand-over then fails. The run stays cancelled: the tick's roll-back
// to Scheduled leaves a run that moved on, and the tick goes on.
TEST_F(SchedulerRaces, DispatchTickRollBackLeavesARunCancelledMeanwhile) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution(), transaction = graph.transaction(execution);
  const std::string run = graph.run(execution, transaction, "RR");
  const std::string attempt = graph.attempt(run, "DP");
  const std::string worker = graph.worker(attempt);
  put_function_message(worker, attempt);
  const fs::path lock_file = planned() / (worker + "_1.lock");
  // The tick meets the test's lock of the worker's row when it marks the message handed over; the
  // cancel then also takes the message away, so that the hand-over fails.
  auto out = race<Answer, Answer>(
      catalog_, row_lock("workers", worker), dispatch_tick(),
      transaction_action(Action::Cancel, transaction, developer_of(graph), [lock_file] { fs::remove(lock_file); }));
  ASSERT_TRUE(out.first.ok) << out.first.message;
  ASSERT_TRUE(out.second.ok) << out.second.message;
  EXPECT_EQ(graph.status_of(run), "X");
  EXPECT_FALSE(fs::exists(planned() / (worker + "_1.yaml")));
}

} // namespace scheduler_races_test
