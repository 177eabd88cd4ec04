// Cancel and recover of every run of a transaction or of an execution, through the service envelope:
// the target status per run status, the in-flight attempts recover ends, the runs of other
// transactions and executions left alone, and the refusals before anything is read.

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/authz/rbac/registry.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/runs/transactions/run_actions.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/run_graph.hpp"
#include "qx/testing/run_ids.hpp"
#include "qx/testing/service_catalog.hpp"

namespace run_actions_test {

namespace records = qx::records;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qx::objects;
using namespace asio::experimental::awaitable_operators;
using qx::testing::RunGraph;

// Action and Of together pick one of the four services that act() can call.
enum class Action { Cancel, Recover };
enum class Of { Transaction, Execution };

// What one call left behind: the service's answer, and what the scheduler would see of it.
struct ActionCall {
  qx::Result<qx::tower::CtxResponse<std::monostate>> outcome;
  // True when the notification won the race against the pause in act().
  bool woken = false;
  // What the wake asks the scheduler's next read to look at.
  qx::functions::SchedulerReadScope scope;
};

class RunActions : public ::testing::Test {
protected:
  static void SetUpTestSuite() { catalog_ = qx::testing::TestCatalog::installed("run_actions"); }

  // Waits on the calling coroutine's own executor; act() uses it as the time limit for a wake that
  // may not come.
  static asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // Runs one request from start to end with a pool, role source and notifier of its own, so a wake
  // or read scope seen here can come only from this call. The id must parse as the kind named by
  // `of`, or value() throws before the service is called.
  static ActionCall act(Action action, Of of, const std::string& id, const UserId& user) {
    std::optional<ActionCall> out;
    qx::testing::run_async([&]() -> asio::awaitable<int> {
      auto pool = co_await catalog_.open_serving(4);
      auto rbac = std::make_shared<qx::authz::SqlRbacSource>(
          std::make_shared<const qx::authz::RbacRegistry>(qx::authz::RbacRegistry::with_core_kinds()), pool);
      // The scope is taken once up front, so that the one taken after the call holds only what the
      // call added; otherwise every_run could not be expected to be false.
      auto notify = std::make_shared<qx::functions::SchedulerNotify>();
      (void)notify->take_read_scope(); // the loop's first read, of every waiting run, is behind it
      const auto context = qx::testing::session_of(user);
      // Starts as an error, so the outcome cannot pass for a success unless a service has really
      // answered.
      qx::Result<qx::tower::CtxResponse<std::monostate>> outcome = std::unexpected(qx::QxError::from_located_error(
          qx::InlineError::at(qx::ApiError::InternalError, "not called", {"test::refused", "test"})));
      if (of == Of::Transaction) {
        auto service = action == Action::Cancel ? qx::runs::transaction_cancel_service(pool, rbac, notify)
                                                : qx::runs::transaction_recover_service(pool, rbac, notify);
        records::UpdateRequest<records::TransactionParam> request{context, {TransactionId::parse(id).value()}, {}};
        outcome = co_await service.call(std::move(request));
      } else {
        auto service = action == Action::Cancel ? qx::runs::execution_cancel_service(pool, rbac, notify)
                                                : qx::runs::execution_recover_service(pool, rbac, notify);
        records::UpdateRequest<records::ExecutionParam> request{context, {ExecutionId::parse(id).value()}, {}};
        outcome = co_await service.call(std::move(request));
      }
      // The || operator finishes with whichever side completes first and cancels the other; index
      // 0 is the notification. The wait starts after the service has returned, so a wake sent
      // during the call has to be still pending here. A call that wakes nobody costs the full 20
      // ms.
      auto woken = co_await (notify->scheduler_notified() || pause(20ms));
      out.emplace(ActionCall{std::move(outcome), woken.index() == 0, notify->take_read_scope()});
      co_return 0;
    });
    return std::move(*out);
  }

  // An execution of the graph that names its function, as every stored execution does.
  static std::string named_execution(const RunGraph& graph) {
    const std::string id = graph.execution();
    // Needed by the tests that act on a whole execution; those that act on a transaction alone use
    // graph.execution() as it is.
    catalog_.sql(fmt::format("UPDATE executions SET function_id = '{}' WHERE id = '{}';", qx::testing::new_id(), id));
    return id;
  }

  static UserId developer_of(const RunGraph& graph) {
    return qx::testing::seed_user(catalog_, "develop_project", graph.project);
  }

  static inline qx::testing::TestCatalog catalog_;
};

TEST_F(RunActions, EachRunStatusGoesToTheTargetIsLeftOrRefusesTheWholeRequest) {
  // Per status: after cancel, after recover; "!" refuses the request and leaves every run as it was.
  struct Case {
    // Status codes as stored; a target equal to `status` means that the run is left alone and the
    // request still succeeds.
    std::string status, cancelled, recovered;
  };
  // For example, F goes to X on cancel and to RS on recover, while X is left by a cancel but
  // refuses a recover. C and Y refuse both actions.
  const std::vector<Case> cases{{"S", "X", "S"}, {"RR", "X", "RS"}, {"RS", "X", "RS"}, {"R", "X", "R"},
                                {"D", "X", "D"}, {"E", "X", "E"},   {"F", "X", "RS"},  {"H", "X", "RS"},
                                {"C", "!", "!"}, {"X", "X", "!"},   {"Y", "!", "!"}};
  const RunGraph graph(catalog_);
  const UserId developer = developer_of(graph);
  for (const Case& c : cases)
    for (Action action : {Action::Cancel, Action::Recover}) {
      const std::string label = fmt::format("{} {}", c.status, action == Action::Cancel ? "cancel" : "recover");
      // Each pair of status and action gets a new execution and transaction, because the action
      // touches all runs of the transaction and would otherwise meet runs left by earlier pairs.
      const std::string execution = graph.execution();
      const std::string transaction = graph.transaction(execution);
      const std::string run = graph.run(execution, transaction, c.status);
      // A Scheduled run of the same transaction: cancelled along, never recovered.
      const std::string companion = graph.run(execution, transaction, "S");
      const std::string expected = action == Action::Cancel ? c.cancelled : c.recovered;
      ActionCall call = act(action, Of::Transaction, transaction, developer);
      if (expected == "!") {
        ASSERT_FALSE(call.outcome) << label;
        EXPECT_EQ(call.outcome.error().api_error(), qx::ApiError::InputError) << label;
        EXPECT_EQ(graph.status_of(run), c.status) << label;
        // The companion could be cancelled on its own, so its staying S shows that one refusing
        // run holds back the whole request, not just itself.
        EXPECT_EQ(graph.status_of(companion), "S") << label;
        EXPECT_FALSE(call.woken) << label;
      } else {
        ASSERT_TRUE(call.outcome) << label << ": " << call.outcome.error().message();
        EXPECT_EQ(graph.status_of(run), expected) << label;
        EXPECT_EQ(graph.status_of(companion), action == Action::Cancel ? "X" : "S") << label;
        // The wake is expected even when no status changed: recovering S beside S leaves both as
        // they were, yet it wakes the scheduler and names the execution.
        EXPECT_TRUE(call.woken) << label;
        // A cancel makes no run ready; a recover only runs of the execution it acted on.
        EXPECT_FALSE(call.scope.every_run) << label;
        EXPECT_TRUE(call.scope.done.empty()) << label;
        const std::vector<std::string> executions = qx::testing::id_texts(call.scope.executions);
        EXPECT_EQ(executions,
                  action == Action::Cancel ? std::vector<std::string>{} : std::vector<std::string>{execution})
            << label;
      }
    }
}

TEST_F(RunActions, RecoverEndsTheInFlightAttemptsOfRequestedRunsOnly) {
  const RunGraph graph(catalog_);
  const UserId developer = developer_of(graph);
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  const std::string requested = graph.run(execution, transaction, "RR");
  const std::string failed = graph.run(execution, transaction, "F");
  // Both attempts are in flight, in different statuses, and both belong to the RR run, so both
  // must end.
  const std::string queued = graph.attempt(requested, "RR"), dispatched = graph.attempt(requested, "DP");
  const std::string finished = graph.attempt(requested, "D");
  // Also in flight, but its run is F: the run is recovered to RS while this attempt keeps its
  // status R.
  const std::string other = graph.attempt(failed, "R");

  ActionCall call = act(Action::Recover, Of::Transaction, transaction, developer);
  ASSERT_TRUE(call.outcome) << call.outcome.error().message();
  EXPECT_EQ(qx::testing::id_texts(call.scope.executions), std::vector<std::string>{execution});
  EXPECT_EQ(graph.status_of(requested), "RS");
  EXPECT_EQ(graph.status_of(failed), "RS");
  for (const auto& [attempt, status] : std::vector<std::pair<std::string, std::string>>{
           {queued, "F"}, {dispatched, "F"}, {finished, "D"}, {other, "R"}})
    EXPECT_EQ(graph.value("physical_function_runs", "status", attempt), status) << attempt;
  // Only the presence of an end time is checked, since the service takes the request time itself
  // and the test cannot know it.
  EXPECT_NE(graph.value("physical_function_runs", "coalesce(ended_on::text, '-')", queued), "-");
}

TEST_F(RunActions, AnExecutionActsOnTheRunsOfAllItsTransactionsOnly) {
  const RunGraph graph(catalog_);
  const UserId developer = developer_of(graph);
  const std::string execution = named_execution(graph), other_execution = named_execution(graph);
  // The two runs sit in separate transactions, so cancelling both shows that the action reaches
  // beyond a single transaction.
  const std::string first = graph.run(execution, graph.transaction(execution), "S");
  const std::string second = graph.run(execution, graph.transaction(execution), "R");
  // A run in S would be cancelled if it were reached, so its status tells whether the action
  // stayed within its execution.
  const std::string elsewhere = graph.run(other_execution, graph.transaction(other_execution), "S");

  ActionCall call = act(Action::Cancel, Of::Execution, execution, developer);
  ASSERT_TRUE(call.outcome) << call.outcome.error().message();
  EXPECT_TRUE(call.woken);
  EXPECT_FALSE(call.scope.every_run);
  EXPECT_EQ(graph.status_of(first), "X");
  EXPECT_EQ(graph.status_of(second), "X");
  EXPECT_EQ(graph.status_of(elsewhere), "S");

  // Nothing left to cancel: every run warns, the request succeeds with the no-op warning last.
  ActionCall again = act(Action::Cancel, Of::Execution, execution, developer);
  ASSERT_TRUE(again.outcome) << again.outcome.error().message();
  // Two runs already in X give one warning each, and the no-op warning makes three.
  ASSERT_EQ(again.outcome->context.warnings.size(), 3U);
  EXPECT_EQ(again.outcome->context.warnings.back().message, "No LFR status update was performed");
}

// The four cases cover both actions and both kinds of target. The unknown ids are sent by a
// developer, so a missing role is not what refuses them; the viewer's ids exist, so only the role
// can be the reason.
TEST_F(RunActions, UnknownEntitiesAreNotFoundAndViewersAreRefusedBeforeAnyRunIsRead) {
  const RunGraph graph(catalog_);
  const UserId developer = developer_of(graph);
  const UserId viewer = qx::testing::seed_user(catalog_, "view_project", graph.project);
  const std::string execution = named_execution(graph);
  const std::string transaction = graph.transaction(execution);
  const std::string run = graph.run(execution, transaction, "S");

  struct Case {
    Action action;
    Of of;
    std::string id;
    UserId user;
    // An empty message means that only the code is compared.
    std::string code, message;
  };
  const std::vector<Case> cases{
      {Action::Cancel, Of::Transaction, qx::testing::new_id(), developer, "SqlError::1001",
       "[Transaction] The requested entity was not found"},
      {Action::Recover, Of::Execution, qx::testing::new_id(), developer, "SqlError::1001",
       "[Execution] The requested entity was not found"},
      {Action::Cancel, Of::Transaction, transaction, viewer, "RbacError::3000", ""},
      {Action::Recover, Of::Execution, execution, viewer, "RbacError::3000", ""},
  };
  for (const Case& c : cases) {
    ActionCall call = act(c.action, c.of, c.id, c.user);
    // A fatal check, because error() may be read only when the outcome holds no value.
    ASSERT_FALSE(call.outcome) << c.code;
    EXPECT_EQ(call.outcome.error().code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(call.outcome.error().message(), c.message);
    }
    EXPECT_FALSE(call.woken);
  }
  // Checked once after all cases: the viewer's cancel would have turned the run to X, whereas a
  // recover leaves S as it is and would not show here.
  EXPECT_EQ(graph.status_of(run), "S");
}

} // namespace run_actions_test
