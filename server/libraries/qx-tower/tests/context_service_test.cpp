// The context service without a database: seeding, the success envelope, provided values, the one
// log event per request, and the post-commit list.

#include "qx/tower/service_envelope.hpp"

#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "qx/testing/async.hpp"

namespace context_service_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals;
using qx::ApiError;
using qx::InlineError;
using qx::Result;
using qx::testing::run_async;
using qx::tower::ContextService;
using qx::tower::ProvideService;
using qx::tower::Unit;

// Greeting and Punctuation are separate types because a step asks for a provided value by its type
// alone.
struct Greeting {
  std::string text;
};
struct Punctuation {
  char mark;
};

using Greet = ContextService<std::string, std::string, ProvideService<Greeting, Punctuation>>;
using Nothing = ContextService<Unit, Unit>;
using Refuse = ContextService<Unit, Unit, ProvideService<ApiError>>;

// What the envelope does not give, the steps cannot ask for.
template <class Ctx>
concept HasConnection = requires(Ctx c) {
  c.connection;
};
template <class Ctx>
concept HasPostCommit = requires(Ctx c) {
  c.post_commit;
};
template <class Ctx>
concept HasProject = requires(Ctx c) {
  c.project_id;
};
// Greet lists no database layer and no scope, so a step of it that touched one of these members
// would not compile.
static_assert(!HasConnection<Greet::Ctx> && !HasPostCommit<Greet::Ctx> && !HasProject<Greet::Ctx>);
using Read = ContextService<Unit, Unit, ProvideService<>, qx::tower::ConnectionService, qx::tower::SystemScopeService>;
using Write =
    ContextService<Unit, Unit, ProvideService<>, qx::tower::TransactionService, qx::tower::ProjectScopeService>;
// A plain connection layer gives no post-commit list, and the system scope gives no project_id,
// since it belongs to no project.
static_assert(HasConnection<Read::Ctx> && !HasPostCommit<Read::Ctx> && !HasProject<Read::Ctx>);
static_assert(HasConnection<Write::Ctx> && HasPostCommit<Write::Ctx> && HasProject<Write::Ctx>);
// A project scope wraps the request so that the caller passes the project along with it; a system
// scope leaves the request type bare.
static_assert(std::is_same_v<Write::Request, qx::tower::ScopedRequest<Unit>>);
static_assert(std::is_same_v<Read::Request, Unit>);
// The repeated int stands apart from the first one, so comparing neighbours alone would miss it.
static_assert(qx::tower::detail::distinct_types<int, long, char>() &&
              !qx::tower::detail::distinct_types<int, long, int>());
// The handler's request forms plug in as they are.
using ReadOne = ContextService<qx::records::ReadRequest<std::string>, std::string, ProvideService<Greeting>,
                               qx::tower::ConnectionService, qx::tower::ProjectScopeService>;
static_assert(std::is_same_v<ReadOne::Request, qx::tower::ScopedRequest<qx::records::ReadRequest<std::string>>>);
// The steps see the inner request: its context is reached directly through ctx.request, without
// the ScopedRequest around it.
static_assert(std::is_same_v<decltype(std::declval<ReadOne::Ctx&>().request.context), qx::records::RequestContext>);

TEST(ContextService, StepsSeeTheRequestAndEveryProvidedValueAndAnswerInTheEnvelope) {
  Greet greet(std::make_shared<Greeting>(Greeting{"Hello"}), std::make_shared<Punctuation>(Punctuation{'!'}),
              [](Greet::Ctx& ctx) -> asio::awaitable<Result<std::string>> {
                // A warning pushed here must turn up in the answer's context, beside the data and
                // without making the call fail.
                ctx.req_ctx.warnings.push_back({"W1", "greeting", "shouted", std::nullopt, std::nullopt, std::nullopt});
                co_return ctx.provided<Greeting>().text + ", " + ctx.request + ctx.provided<Punctuation>().mark;
              });
  auto response = run_async([&]() { return greet.call("world"); });
  ASSERT_TRUE(response.has_value()) << response.error().debug();
  EXPECT_EQ(response->version, "1");
  EXPECT_EQ(response->data, "Hello, world!");
  ASSERT_EQ(response->context.warnings.size(), 1u);
  EXPECT_EQ(response->context.warnings[0].code, "W1");
  EXPECT_TRUE(response->context.errors.empty());
  EXPECT_TRUE(response->context.notifications.empty());
}

TEST(ContextService, ProvidedValuesAreSharedNotCopied) {
  auto greeting = std::make_shared<Greeting>(Greeting{"Hi"});
  Greet greet(greeting, std::make_shared<Punctuation>(Punctuation{'.'}),
              [](Greet::Ctx& ctx) -> asio::awaitable<Result<std::string>> {
                // The address itself is the answer, because comparing texts could not tell a
                // shared Greeting from an equal copy.
                co_return std::to_string(reinterpret_cast<std::uintptr_t>(&ctx.provided<Greeting>()));
              });
  Greet copy = greet; // copies share the composition
  auto first = run_async([&]() { return greet.call(""); });
  auto second = run_async([&]() { return copy.call(""); });
  EXPECT_EQ(first->data, std::to_string(reinterpret_cast<std::uintptr_t>(greeting.get())));
  EXPECT_EQ(second->data, first->data);
}

TEST(ContextService, UnitServiceAnswersTheUnitValueAndLogsSuccessAtTrace) {
  qx::tower::testing::TargetLog log("qx_tower::default_services");
  Nothing nothing([](Nothing::Ctx&) -> asio::awaitable<Result<Unit>> { co_return Unit{}; });
  auto response = run_async([&]() { return nothing.call(Unit{}); });
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->data, Unit{});
  // Comparing the whole text pins the key order, the empty lists being written out, and Unit
  // becoming null.
  EXPECT_EQ(qx::objects::dxo::to_json_text(*response),
            R"({"version":"1","context":{"errors":[],"warnings":[],"notifications":[]},"data":null})");
  // Equality with the full captured text also shows that the call logged this one event and
  // nothing else on the target.
  EXPECT_EQ(log.text(), "trace Service completed successfully\n");
}

TEST(ContextService, FailuresComeBackUnchangedAndAreLoggedOnceAtTheLevelOfTheirKind) {
  struct Case {
    ApiError kind;
    std::string level;
  };
  // The pair any(499) and any(500) marks the boundary: 499 is still a warning and 500 is already
  // an error. The named kinds fill in both sides.
  const Case cases[] = {
      {ApiError::InputError, "warning"}, {ApiError::NotFound, "warning"},      {ApiError::NotAllowed, "warning"},
      {ApiError::Forbidden, "warning"},  {ApiError::NotAuthorized, "warning"}, {ApiError::any(499), "warning"},
      {ApiError::any(500), "error"},     {ApiError::InternalError, "error"},   {ApiError::NotImplemented, "error"},
      {ApiError::Unexpected, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind.debug());
    // A new capture for each case, so that the exact comparison below meets this case's event
    // alone.
    qx::tower::testing::TargetLog log("qx_tower::default_services");
    Refuse refuse(std::make_shared<ApiError>(c.kind), [](Refuse::Ctx& ctx) -> asio::awaitable<Result<Unit>> {
      // A failed call answers with an error in place of the envelope, so this entry has nothing to
      // travel in.
      ctx.req_ctx.errors.push_back({"E", "g", "never sent", std::nullopt, std::nullopt, std::nullopt});
      co_return qx::fail(InlineError::at(ctx.provided<ApiError>(), "refused", {"test::refused", "test"}));
    });
    auto response = run_async([&]() { return refuse.call(Unit{}); });
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().api_error(), c.kind);
    EXPECT_EQ(response.error().message(), "refused");
    // The logged text must be the level followed by the error's debug(true) form, once; a second
    // event would break the equality.
    EXPECT_EQ(log.text(), c.level + " " + response.error().debug(true) + "\n");
    EXPECT_FALSE(log.contains("Service completed successfully"));
  }
}

TEST(ConnectionHolderDeathTest, UsingATakenConnectionEndsTheProcess) {
  // A null pool is enough, as the test asks for no connection from it. The holder still counts as
  // full, because it holds an ApiConnection.
  qx::tower::ConnectionHolder holder{qx::tower::ApiConnection(std::shared_ptr<qx::database::ServingPool>())};
  EXPECT_TRUE(holder.has_value());
  EXPECT_EQ(holder.open_transaction(), nullptr); // only a pool: no transaction to commit
  auto taken = holder.take();
  EXPECT_TRUE(taken.has_value());
  EXPECT_FALSE(holder.has_value());
  // The statement runs in a child process, so the panic ends that one and the test goes on.
  EXPECT_DEATH((void)*holder, "MutRef value already consumed");
}

TEST(PostCommitActions, RunInOrderEachToItsEndAndAFailingOneDoesNotStopTheRest) {
  std::vector<std::string> seen;
  qx::tower::PostCommitActions actions;
  actions.push([&]() -> asio::awaitable<void> {
    seen.push_back("first started");
    // The first action waits 30 ms and the third 1 ms. If the actions were started together,
    // "third" would be expected before "first done".
    asio::steady_timer wait(co_await asio::this_coro::executor, 30ms);
    co_await wait.async_wait(asio::use_awaitable);
    seen.push_back("first done");
  });
  actions.push([&]() -> asio::awaitable<void> {
    seen.push_back("second");
    throw std::runtime_error("second failed");
    // Not reached, but it makes the lambda a coroutine, so the exception surfaces where run()
    // awaits the action.
    co_return;
  });
  actions.push([&, owned = std::string("third")]() -> asio::awaitable<void> {
    asio::steady_timer wait(co_await asio::this_coro::executor, 1ms);
    co_await wait.async_wait(asio::use_awaitable);
    seen.push_back(owned); // the capture outlives the suspension
  });
  EXPECT_EQ(actions.size(), 3u);
  // The capture must be in place before run(), because a failed action is reported in the log and
  // not to the caller.
  qx::tower::testing::TargetLog log("qx_tower::post_commit");
  run_async([&]() -> asio::awaitable<int> {
    // run() is rvalue-qualified: it takes the list's contents, so the list has to be given up with
    // a move.
    co_await std::move(actions).run();
    co_return 0;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"first started", "first done", "second", "third"}));
  EXPECT_TRUE(log.contains("error Post-commit action failed: second failed"));
}

} // namespace context_service_test
