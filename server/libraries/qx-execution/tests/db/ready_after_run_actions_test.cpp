// The scheduler's next read after a cancel or a recover of an execution, through the real services
// and the real read: the wake names only what the action can have made ready (nothing after a
// cancel, the execution's runs after a recover), and that read finds the same ready runs as a read of
// every waiting run does, also when the action reached consumers in another execution.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/authz/rbac/registry.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/execution/scheduler/scheduler.hpp"
#include "qx/functions/scheduler_notify.hpp"
#include "qx/runs/transactions/run_actions.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/run_graph.hpp"
#include "qx/testing/run_ids.hpp"
#include "qx/testing/service_catalog.hpp"

namespace ready_after_run_actions_test {

namespace asio = boost::asio;
namespace records = qx::records;
using namespace qx::objects;
using qx::testing::RunGraph;

enum class Action { Cancel, Recover };

// What the read after the action found: with the scope the action's wake asked for, and with every
// waiting run.
struct Reads {
  bool every_run = true;
  std::vector<std::string> executions;
  std::vector<std::string> narrow;
  std::vector<std::string> full;
};

class ReadyAfterRunActions : public ::testing::Test {
protected:
  static void SetUpTestSuite() { catalog_ = qx::testing::TestCatalog::installed("ready_after_run_actions"); }
  // Earlier tests' runs are finished, so that a read of every waiting run sees only the test's.
  void SetUp() override { catalog_.sql("UPDATE logical_function_runs SET status = 'C' WHERE status IN ('S', 'RS');"); }

  // The ids of the ready runs a read with the scope found.
  static asio::awaitable<std::vector<std::string>> read(const qx::execution::ReadyRunsReadService& service,
                                                        qx::execution::ReadyRunsScope scope) {
    auto found = co_await service.call(std::move(scope));
    EXPECT_TRUE(found) << found.error().display();
    if (!found)
      co_return std::vector<std::string>{};
    co_return qx::testing::id_texts(found->data.ids);
  }

  // The action on the execution, then the loop's next read as it makes it, and a read of every run.
  static Reads act_then_read(Action action, const std::string& execution, const UserId& user) {
    return qx::testing::run_async([&]() -> asio::awaitable<Reads> {
      auto pool = co_await catalog_.open_serving(2);
      auto notify = std::make_shared<qx::functions::SchedulerNotify>();
      (void)notify->take_read_scope(); // the loop's first read, of every waiting run, is behind it
      auto rbac = std::make_shared<qx::authz::SqlRbacSource>(
          std::make_shared<const qx::authz::RbacRegistry>(qx::authz::RbacRegistry::with_core_kinds()), pool);
      auto service = action == Action::Cancel ? qx::runs::execution_cancel_service(pool, rbac, notify)
                                              : qx::runs::execution_recover_service(pool, rbac, notify);
      records::UpdateRequest<records::ExecutionParam> request{
          qx::testing::session_of(user), {ExecutionId::parse(execution).value()}, {}};
      auto outcome = co_await service.call(std::move(request));
      EXPECT_TRUE(outcome) << outcome.error().display();

      qx::functions::SchedulerReadScope woken = notify->take_read_scope();
      Reads out;
      out.every_run = woken.every_run;
      out.executions = qx::testing::id_texts(woken.executions);
      // Named, not temporaries of the awaited expressions: g++ 12 destroys those twice.
      const auto config = std::make_shared<const qx::execution::SchedulerConfig>(qx::execution::SchedulerConfig{50});
      const qx::execution::ReadyRunsReadService reads = qx::execution::ready_runs_read_service(pool, config);
      qx::execution::ReadyRunsScope scope{woken.every_run, std::move(woken.done), std::move(woken.executions), {}, {}};
      out.narrow = co_await read(reads, std::move(scope));
      qx::execution::ReadyRunsScope every{true, {}, {}, {}, {}};
      out.full = co_await read(reads, std::move(every));
      co_return out;
    });
  }

  // An execution of the graph that names its function, as every stored execution does.
  static std::string named_execution(const RunGraph& graph) {
    const std::string id = graph.execution();
    catalog_.sql(fmt::format("UPDATE executions SET function_id = '{}' WHERE id = '{}';", qx::testing::new_id(), id));
    return id;
  }

  static inline qx::testing::TestCatalog catalog_;
};

// Two failed runs, one reading a table an earlier execution committed, and the run of a later
// execution held behind the other: recovered, both failed runs are ready at once; the consumer,
// rescheduled with its producer in the later execution, waits for it; a failed run of the later
// execution is left as it was.
TEST_F(ReadyAfterRunActions, ARecoverNamesItsExecutionWhoseRecoveredRunsAreTheOnlyOnesReady) {
  const RunGraph graph(catalog_);
  const UserId developer = qx::testing::seed_user(catalog_, "develop_project", graph.project);
  const std::string earlier = named_execution(graph), earlier_transaction = graph.transaction(earlier);
  const std::string finished = graph.run(earlier, earlier_transaction, "C");
  const std::string execution = named_execution(graph), transaction = graph.transaction(execution);
  const std::string failed = graph.run(execution, transaction, "F");
  const std::string reads_finished = graph.run(execution, transaction, "F");
  graph.input(reads_finished, graph.version(earlier, earlier_transaction, finished, "B"));
  const std::string later = named_execution(graph), later_transaction = graph.transaction(later);
  const std::string consumer = graph.run(later, later_transaction, "H");
  graph.input(consumer, graph.version(execution, transaction, failed, "B"));
  const std::string untouched = graph.run(later, later_transaction, "F");

  const Reads reads = act_then_read(Action::Recover, execution, developer);
  EXPECT_EQ(graph.status_of(consumer), "RS") << "rescheduled with its producer";
  EXPECT_EQ(graph.status_of(untouched), "F");
  EXPECT_FALSE(reads.every_run);
  EXPECT_EQ(reads.executions, std::vector<std::string>{execution});
  auto sorted = [](std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(sorted(reads.full), sorted({failed, reads_finished}));
  EXPECT_EQ(sorted(reads.narrow), sorted(reads.full)) << "the execution's name finds every run the recover made ready";
}

// A cancel takes its execution's runs out of the waiting ones, with the consumers of another
// execution that read their tables, the ready one among them too: the wake names nothing, and nothing
// is ready.
TEST_F(ReadyAfterRunActions, ACancelNamesNoRunAndLeavesNoneReady) {
  const RunGraph graph(catalog_);
  const UserId developer = qx::testing::seed_user(catalog_, "develop_project", graph.project);
  const std::string execution = named_execution(graph), transaction = graph.transaction(execution);
  const std::string running = graph.run(execution, transaction, "R");
  const std::string done = graph.run(execution, transaction, "D");
  const std::string scheduled = graph.run(execution, transaction, "S");
  const std::string later = named_execution(graph), later_transaction = graph.transaction(later);
  const std::string blocked = graph.run(later, later_transaction, "S");
  graph.input(blocked, graph.version(execution, transaction, running, "B"));
  const std::string ready = graph.run(later, later_transaction, "S");
  graph.input(ready, graph.version(execution, transaction, done, "B"));

  const Reads reads = act_then_read(Action::Cancel, execution, developer);
  for (const std::string& run : {running, done, scheduled, blocked, ready})
    EXPECT_EQ(graph.status_of(run), "X") << run;
  EXPECT_FALSE(reads.every_run);
  EXPECT_TRUE(reads.executions.empty());
  EXPECT_TRUE(reads.full.empty());
  EXPECT_TRUE(reads.narrow.empty());
}

} // namespace ready_after_run_actions_test
