/*
 * Runs a ServerRunner over fake servers that end, fail, throw, stop on request or ignore the
 * request, and checks the result, the elapsed time and the log lines. A runner test builds its
 * runner with runner_of and hands it to run, which captures the log while the runner works and
 * returns what is left in a Ran. The elapsed times are compared with wide bounds only, so that a
 * slow machine does not fail a test. The last test needs no runner: it checks how durations are
 * written in the log.
 */
#include "qx/common/server_runner.hpp"

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "fake_server.hpp"
#include "test_support.hpp"

namespace server_runner_test {

using namespace std::chrono_literals;
using qx::common::ServerRunner;
using qx::testing::expect_in_order;
using qx::testing::FakeServer;
using Mode = FakeServer::Mode;
using Clock = std::chrono::steady_clock;

// What remains of one run after its log capture and its runner are gone.
struct Ran {
  qx::Result<void> result;
  std::vector<std::string> lines;
  Clock::duration elapsed;
};

// The runner with the servers added, in their order.
template <class... Servers> ServerRunner runner_of(ServerRunner runner, Servers... servers) {
  (runner.add_server(std::move(servers)), ...);
  // A by-value parameter is moved on return, so the servers inside are handed on and not copied.
  return runner;
}

Ran run(ServerRunner runner) {
  // The capture has to exist before the runner starts, or the first lines would be lost. Only the
  // runner's and the stop signal's targets are captured.
  qx::testing::LogCapture log(
      {&qx::common::log_target("qx_common::server_runner"), &qx::common::log_target("qx_common::signal")});
  auto start = Clock::now();
  // The runner is moved from here: one runner serves one run.
  qx::Result<void> result = qx::testing::run_on_threads(std::move(runner).run());
  // A braced list is evaluated from left to right, so the clock is read last and elapsed covers at
  // least the whole run.
  return Ran{std::move(result), log.lines(), Clock::now() - start};
}

TEST(ServerRunner, WithoutServersFinishesSuccessfully) {
  Ran ran = run(ServerRunner());
  EXPECT_TRUE(ran.result.has_value());
  expect_in_order(ran.lines, {"info Server runner finished successfully"});
}

TEST(ServerRunner, ServerEndingNormallyLeavesTheOthersRunning) {
  // Quick ends after 5 ms and Slow after 80 ms. A runner that returned at the first normal end
  // would fail the 80 ms lower bound.
  Ran ran = run(runner_of(ServerRunner(), FakeServer::make("qx_test::Quick", Mode::ends, 5ms),
                          FakeServer::make("qx_test::Slow", Mode::ends, 80ms)));
  EXPECT_TRUE(ran.result.has_value());
  EXPECT_GE(ran.elapsed, 80ms);
  expect_in_order(ran.lines,
                  {"debug Server 'qx_test::Quick' finished normally", "debug Server 'qx_test::Slow' finished normally",
                   "info Server runner finished successfully"});
  // Checked as a list of its own, because Quick's spawning and despawning come before the line
  // with which the list above begins.
  expect_in_order(ran.lines,
                  {"debug Spawning server 'qx_test::Quick'", "debug Despawning finished server 'qx_test::Quick'",
                   "debug Server 'qx_test::Quick' finished normally"});
  // A normal end is not a failure, so the other server must not be told to stop.
  EXPECT_EQ(qx::testing::find_line(ran.lines, "debug Triggering cancellation"), std::string::npos);
}

TEST(ServerRunner, FailureStopsTheOthersWithinTheGracePeriod) {
  // Failing fails at 10 ms, which makes the runner ask the others to stop; Careful needs 30 ms
  // more. The run therefore takes about 40 ms, and the 2 s bound below shows that the runner does
  // not sit out its 5 s grace period once every server is done.
  Ran ran = run(runner_of(ServerRunner(5s), FakeServer::make("qx_test::Failing", Mode::ends, 10ms, true),
                          FakeServer::make("qx_test::Fast", Mode::stops),
                          FakeServer::make("qx_test::Careful", Mode::stops, 30ms)));
  ASSERT_FALSE(ran.result.has_value());
  EXPECT_EQ(ran.result.error().api_error(), qx::ApiError::InternalError);
  EXPECT_EQ(ran.result.error().message(), "Server runner finished with errors");
  EXPECT_LT(ran.elapsed, 2s);
  expect_in_order(ran.lines, {"error Server 'qx_test::Failing' failed with error: QxError {",
                              "debug Triggering cancellation for remaining tasks...",
                              "debug Server 'qx_test::Fast' exited gracefully after cancellation",
                              "debug Server 'qx_test::Careful' exited gracefully after cancellation",
                              "info All remaining tasks exited gracefully after cancellation",
                              "error Server runner finished with errors"});
  // The error's debug form is the multi-line one.
  std::size_t failed = qx::testing::find_line(ran.lines, "error Server 'qx_test::Failing' failed with error: ");
  // One log entry is one element of lines even when its text spans several lines, so a line feed
  // inside the element shows the multi-line form.
  EXPECT_NE(ran.lines[failed].find('\n'), std::string::npos);
  EXPECT_NE(ran.lines[failed].find("fake failure of qx_test::Failing"), std::string::npos);
}

// Deaf never reacts to the stop request, so only the forced abort can end the run: not before the
// 100 ms are over, and well before the 5 s bound. Fast still gets its graceful exit in the
// meantime.
TEST(ServerRunner, ServerIgnoringShutdownIsAbortedAfterTheGracePeriod) {
  Ran ran =
      run(runner_of(ServerRunner(100ms), FakeServer::make("qx_test::Failing", Mode::ends, 10ms, true),
                    FakeServer::make("qx_test::Deaf", Mode::hangs), FakeServer::make("qx_test::Fast", Mode::stops)));
  ASSERT_FALSE(ran.result.has_value());
  EXPECT_GE(ran.elapsed, 100ms);
  EXPECT_LT(ran.elapsed, 5s);
  expect_in_order(ran.lines, {"error Server 'qx_test::Failing' failed with error: ",
                              "debug Server 'qx_test::Fast' exited gracefully after cancellation",
                              "warning Graceful shutdown timed out after 100ms, force-aborting remaining tasks...",
                              "error Server failed after force-abort: task ",
                              "warning All remaining tasks force-aborted", "error Server runner finished with errors"});
  std::size_t aborted = qx::testing::find_line(ran.lines, "error Server failed after force-abort: ");
  // The task number differs from run to run, so only the shape of the line is compared.
  EXPECT_TRUE(std::regex_match(ran.lines[aborted],
                               std::regex("error Server failed after force-abort: task [0-9]+ was cancelled")))
      << ran.lines[aborted];
}

TEST(ServerRunner, DrainingReportsEachOutcome) {
  struct Case {
    const char* label;
    // Without a value the runner drains with no time limit.
    std::optional<std::chrono::nanoseconds> grace;
    std::vector<std::string_view> expected;
  };
  // The grace period decides the wording and the level. With one, Grumpy "exited after
  // cancellation with error" and Calm is logged at debug; without one, Grumpy "exited with error"
  // and Calm is logged at info. In the last case, adding the largest duration to the current time
  // would overflow, and the runner must still behave as with any long grace period.
  const Case cases[] = {
      {"within the grace period",
       5s,
       {"error Server 'qx_test::Failing' failed with error: ",
        "error Server 'qx_test::Grumpy' exited after cancellation with error: QxError {",
        "debug Server 'qx_test::Calm' exited gracefully after cancellation",
        "info All remaining tasks exited gracefully after cancellation", "error Server runner finished with errors"}},
      {"without a grace period",
       std::nullopt,
       {"error Server 'qx_test::Failing' failed with error: ",
        "error Server 'qx_test::Grumpy' exited with error: QxError {", "info Server 'qx_test::Calm' exited gracefully",
        "debug All remaining tasks exited gracefully", "error Server runner finished with errors"}},
      {"with a grace period too long for the clock",
       std::chrono::nanoseconds::max(),
       {"error Server 'qx_test::Failing' failed with error: ",
        "error Server 'qx_test::Grumpy' exited after cancellation with error: ",
        "debug Server 'qx_test::Calm' exited gracefully after cancellation",
        "info All remaining tasks exited gracefully after cancellation", "error Server runner finished with errors"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The delays fix the order of the lines: Failing at 10 ms, Grumpy right after the stop
    // request, Calm 50 ms later.
    Ran ran = run(runner_of(ServerRunner(c.grace), FakeServer::make("qx_test::Failing", Mode::ends, 10ms, true),
                            FakeServer::make("qx_test::Grumpy", Mode::stops, 0ms, true),
                            FakeServer::make("qx_test::Calm", Mode::stops, 50ms)));
    // One failed server is enough to fail the run, however well the others stop.
    EXPECT_FALSE(ran.result.has_value());
    expect_in_order(ran.lines, c.expected);
  }
}

TEST(ServerRunner, EscapedExceptionCountsAsAFailedTask) {
  // The exception leaves the server's task instead of coming back as a failed Result. The runner
  // has to catch it, log it as a panic and stop the other servers just as for an ordinary failure.
  Ran ran = run(runner_of(ServerRunner(5s), FakeServer::make("qx_test::Throwing", Mode::throws),
                          FakeServer::make("qx_test::Fast", Mode::stops)));
  ASSERT_FALSE(ran.result.has_value());
  expect_in_order(ran.lines, {"error Server panicked: task ", "debug Triggering cancellation for remaining tasks...",
                              "debug Server 'qx_test::Fast' exited gracefully after cancellation",
                              "error Server runner finished with errors"});
  std::size_t line = qx::testing::find_line(ran.lines, "error Server panicked: ");
  // The exception's text is quoted in the line; the raw string spares escaping those quotes.
  EXPECT_TRUE(std::regex_match(ran.lines[line],
                               std::regex(R"(error Server panicked: task [0-9]+ panicked with message "boom")")))
      << ran.lines[line];
}

TEST(DurationText, ReadsAsTheLogShowsIt) {
  struct Case {
    std::chrono::nanoseconds duration;
    const char* text;
  };
  // The unit is the largest of s, ms, µs and ns in which the value is at least one: 1500 µs
  // becomes 1.5ms, while 250 µs stays as it is. Nothing goes above seconds, so 61 s is not split
  // into minutes. Trailing zeros are dropped but no digit is rounded away, as 1 s + 1 ns shows,
  // and zero is written in ns.
  const Case cases[] = {
      {30s, "30s"},      {1500ms, "1.5s"},           {61s, "61s"},        {100ms, "100ms"},
      {1500us, "1.5ms"}, {250us, "250µs"},           {1001ns, "1.001µs"}, {7ns, "7ns"},
      {0ns, "0ns"},      {1s + 1ns, "1.000000001s"}, {-2s, "-2s"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qx::common::duration_text(c.duration), c.text) << c.duration.count();
}

} // namespace server_runner_test
