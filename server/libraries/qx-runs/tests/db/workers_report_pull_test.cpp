// A worker's report on itself and a worker's pull of its input, through their envelopes on a real
// catalog: the status each report stores, the first start kept, late reports that change nothing;
// the input of each kind of worker, the refusals, and the message marked taken only on success.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "qx/common/log_span.hpp"
#include "qx/common/logging.hpp"
#include "qx/objects/clock.hpp"
#include "qx/runs/status/callback.hpp"
#include "qx/runs/workers/worker_callback.hpp"
#include "qx/runs/workers/worker_message.hpp"
#include "qx/storage/storage.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/run_graph.hpp"

namespace workers_report_pull_test {

namespace records = qx::records;

namespace asio = boost::asio;
using namespace qx::objects;
using qx::Result;
using qx::testing::new_id;
using qx::testing::run_async;
using qx::testing::RunGraph;
using Rows = std::vector<std::vector<std::string>>;

// The log spans an event was written in.
std::string entered_spans() {
  // LogCapture is handed this function to label the lines it captures. With no current span the
  // label is empty, so such a line still gets captured but shows no path.
  const qx::common::LogSpan* span = qx::common::current_log_span();
  return span != nullptr ? span->path() : std::string();
}

// 2026-03-04 05:06:07.008 UTC.
constexpr std::int64_t first_start_ms = 1772600767008;

// Carries only a status and the two times; the other payload fields keep their defaults. A time
// passed as nullopt means the report says nothing about it, which the tests set apart from a time
// that is given.
records::ResponseMessagePayload self_report(WorkerCallbackStatus status, std::optional<std::int64_t> start,
                                            std::optional<std::int64_t> end) {
  records::ResponseMessagePayload out;
  out.status = status;
  out.start = start;
  out.end = end;
  return out;
}

// The catalog and the storage folder are shared by the suite, so each test makes its own RunGraph
// and workers and looks only at those rows. A test that alters the catalog itself has to undo that
// before it can return.
class WorkersReportPull : public ::testing::Test {
protected:
  // The folder name contains a fresh id, so two runs on one machine do not share a folder, and the
  // teardown removes only what this run made.
  static void SetUpTestSuite() {
    catalog_ = qx::testing::TestCatalog::installed("workers_report_pull");
    root_ = std::filesystem::temp_directory_path() / ("qx-pull-" + new_id());
    std::filesystem::create_directories(root_);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(root_); }

  // A trigger worker of the graph's function version.
  static std::string trigger_worker(const RunGraph& graph, const std::string& type, const std::string& status,
                                    const std::string& config_sql = "NULL") {
    // The configuration is placed in the statement unquoted: the default becomes SQL NULL, and a
    // caller passing JSON must bring its own single quotes. Every worker starts with message
    // status N, so a later U shows that a pull took the message. No function run is linked, as the
    // row is meant for a trigger worker.
    const std::string id = new_id();
    catalog_.sql(fmt::format("INSERT INTO workers (id, project_id, collection_id, function_version_id, "
                             "message_status, status, worker_type, worker_enabled, worker_config) VALUES ('{}', '{}', "
                             "'{}', '{}', 'N', '{}', '{}', true, {});",
                             id, graph.project, graph.collection, graph.function_version, status, type, config_sql));
    return id;
  }

  // The graph's function version with a real stage and bundle, as the pulls build their locations.
  static void with_locations(const RunGraph& graph) {
    // Gives the function row fresh stage and bundle ids. Tests whose pull builds storage locations
    // call this before pulling; the cron test does without it.
    catalog_.sql(fmt::format("UPDATE functions SET stage_id = '{}', bundle_id = '{}' WHERE id = '{}';", new_id(),
                             new_id(), graph.function_version));
  }

  static std::vector<Result<qx::records::CtxResponse<qx::tower::Unit>>>
  report(const std::string& worker, const std::vector<qx::records::ResponseMessagePayload>& reports) {
    // The reports go through one service, each awaited before the next is sent, so they take
    // effect in the order given. The answers come back in the same order, and a refused report is
    // kept as a failed entry and does not stop the ones after it.
    return run_async([&]() -> asio::awaitable<std::vector<Result<qx::records::CtxResponse<qx::tower::Unit>>>> {
      auto pool = co_await catalog_.open_serving(2);
      const auto service = qx::runs::worker_callback_service(pool);
      std::vector<Result<qx::records::CtxResponse<qx::tower::Unit>>> out;
      for (const records::ResponseMessagePayload& body : reports)
        out.push_back(co_await service.call(qx::runs::WorkerCallbackRequest{
            records::RequestContext::for_internal(), records::WorkerIdParam{WorkerId::parse(worker).value()}, body}));
      co_return out;
    });
  }

  static Result<qx::records::CtxResponse<qx::records::WorkerInput>> pull(const std::string& worker) {
    // Held in an optional: the input has no empty value for the test's runner to start from.
    using Pulled = std::optional<Result<qx::records::CtxResponse<qx::records::WorkerInput>>>;
    return *run_async([&]() -> asio::awaitable<Pulled> {
      auto pool = co_await catalog_.open_serving(2);
      // The single mount maps the root path to the suite's temporary folder, which is why the
      // locations in a pulled input begin with that folder's file URI.
      auto storage = qx::storage::Storage::create(std::vector<qx::storage::MountDef>{
          {.id = "root", .path = "/", .uri = "file://" + root_.string() + "/", .options = std::nullopt}});
      // A storage that cannot be built is a broken setup and not an answer of the service. It is
      // thrown so that no test can mistake it for a refused pull.
      if (!storage)
        throw std::runtime_error(storage.error().message());
      const auto service =
          qx::runs::worker_message_service(pool, std::make_shared<qx::storage::Storage>(std::move(*storage)));
      co_return Pulled(co_await service.call(qx::records::ReadRequest<qx::records::WorkerIdParam>{
          qx::records::RequestContext::for_internal(), qx::records::WorkerIdParam{WorkerId::parse(worker).value()}}));
    });
  }

  static Rows worker_row(const std::string& worker) {
    // Returns status, start, end and message status, in that order, and tests index into these
    // columns. Times are read as whole milliseconds so they compare exactly with the reported
    // numbers, and a missing time reads as a dash. A running worker with a start gives R,
    // 1772600767008, -, N.
    return catalog_.texts("SELECT status, coalesce((extract(epoch from started_on) * 1000)::bigint::text, '-'), "
                          "coalesce((extract(epoch from ended_on) * 1000)::bigint::text, '-'), message_status "
                          "FROM workers WHERE id = $1",
                          std::vector<qx::database::PgParam>{worker});
  }

  static inline qx::testing::TestCatalog catalog_;
  static inline std::filesystem::path root_;
};

// ---- reports ------------------------------------------------------------------------------------

TEST_F(WorkersReportPull, EachReportedStatusIsStoredAsItsWorkerStatus) {
  const RunGraph graph(catalog_);
  const std::pair<WorkerCallbackStatus, const char*> cases[] = {{WorkerCallbackStatus::Running, "R"},
                                                                {WorkerCallbackStatus::Done, "D"},
                                                                {WorkerCallbackStatus::Failed, "F"},
                                                                {WorkerCallbackStatus::Stopped, "SP"}};
  // Each status gets a worker of its own, so no case is affected by what an earlier report stored.
  // The dashes show that a report without times writes none, even for Done, and the N that
  // reporting leaves the message alone.
  for (const auto& [status, code] : cases) {
    const std::string worker = trigger_worker(graph, "CT", "RR");
    const auto answers = report(worker, {self_report(status, std::nullopt, std::nullopt)});
    ASSERT_TRUE(answers[0]) << code << ": " << answers[0].error().message();
    EXPECT_EQ(worker_row(worker), (Rows{{code, "-", "-", "N"}})) << code;
  }
}

TEST_F(WorkersReportPull, TheFirstStartStaysAndAnEndIsWrittenOnlyWhenGiven) {
  const RunGraph graph(catalog_);
  const std::string worker = trigger_worker(graph, "ST", "RR");
  const std::int64_t end = first_start_ms + 60000;
  // The first report sets the start. The second, 5 ms later, does not move it. The third brings
  // the end, 1772600827008, and leaves the start alone. The fourth changes the status to D but
  // neither replaces the start with its own nor clears the end it does not mention.
  const auto answers = report(worker, {self_report(WorkerCallbackStatus::Running, first_start_ms, std::nullopt),
                                       self_report(WorkerCallbackStatus::Running, first_start_ms + 5, std::nullopt),
                                       self_report(WorkerCallbackStatus::Failed, std::nullopt, end),
                                       self_report(WorkerCallbackStatus::Done, first_start_ms + 9, std::nullopt)});
  for (const auto& answer : answers)
    ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(worker_row(worker), (Rows{{"D", std::to_string(first_start_ms), std::to_string(end), "N"}}));
  // A later end replaces the stored one.
  ASSERT_TRUE(report(worker, {self_report(WorkerCallbackStatus::Done, std::nullopt, end + 1)})[0]);
  EXPECT_EQ(worker_row(worker)[0][2], std::to_string(end + 1));
}

TEST_F(WorkersReportPull, ALateRunningLeavesAFinishedOrStoppingWorkerAsItIs) {
  const RunGraph graph(catalog_);
  // Finished, failed, canceled, or asked to stop (scheduled, requested, done): a Running that arrives
  // after any of these would keep an old trigger worker alive.
  for (const char* finished : {"D", "F", "E", "X", "SPS", "SPR", "SP"}) {
    // The late report is answered with success although it changes nothing, so a worker that
    // reports late gets no error. The start it carries must be dropped too, hence the dash:
    // storing the time but not the status would leave a half-applied report.
    const std::string worker = trigger_worker(graph, "CT", finished);
    ASSERT_TRUE(report(worker, {self_report(WorkerCallbackStatus::Running, first_start_ms, std::nullopt)})[0]);
    EXPECT_EQ(worker_row(worker), (Rows{{finished, "-", "-", "N"}})) << finished;
  }
  // A failed report still ends a running worker, and a done one may follow a failure.
  const std::string worker = trigger_worker(graph, "CT", "R");
  // Only Running is held back by a finished state. The worker goes from R to F and then to D, so a
  // later final report still replaces an earlier one.
  ASSERT_TRUE(report(worker, {self_report(WorkerCallbackStatus::Failed, std::nullopt, first_start_ms)})[0]);
  ASSERT_TRUE(report(worker, {self_report(WorkerCallbackStatus::Done, std::nullopt, first_start_ms)})[0]);
  EXPECT_EQ(worker_row(worker)[0][0], "D");
}

TEST_F(WorkersReportPull, AReportForAnUnknownWorkerIsNotFoundAndOneOutOfRangeWritesNothing) {
  const auto unknown = report(new_id(), {self_report(WorkerCallbackStatus::Running, std::nullopt, std::nullopt)});
  ASSERT_FALSE(unknown[0]);
  EXPECT_EQ(unknown[0].error().api_error(), qx::ApiError::NotFound);
  EXPECT_NE(unknown[0].error().message().find("Worker"), std::string::npos) << unknown[0].error().message();

  const RunGraph graph(catalog_);
  const std::string worker = trigger_worker(graph, "CT", "RR");
  // One millisecond past the largest allowed time is the smallest start that must be refused. The
  // row still reads RR, which shows that the refusal covers the whole report: the status is not
  // stored without its time.
  const auto out_of_range =
      report(worker, {self_report(WorkerCallbackStatus::Running, max_utc_millis + 1, std::nullopt)});
  ASSERT_FALSE(out_of_range[0]);
  EXPECT_EQ(worker_row(worker), (Rows{{"RR", "-", "-", "N"}}));
}

TEST_F(WorkersReportPull, AnAttemptsReportKeepsTheFirstStartOnItsWorkerToo) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  // The worker hangs off an attempt, the attempt off a run, and the run off a transaction of an
  // execution, so the graph is built in that order.
  const std::string run = graph.run(execution, graph.transaction(execution), "RR");
  const std::string attempt = graph.attempt(run, "DP");
  const std::string worker = graph.worker(attempt);
  const int sent = run_async([&]() -> asio::awaitable<int> {
    auto pool = co_await catalog_.open_serving(2);
    const auto service =
        qx::runs::function_run_callback_service(pool, std::make_shared<qx::functions::SchedulerNotify>());
    // Both reports say Running, the second with a start 7 ms later. This path goes through the
    // function run callback and not the worker callback, yet the worker's row must keep the first
    // start in the same way.
    const std::array<std::int64_t, 2> starts{first_start_ms, first_start_ms + 7};
    for (std::int64_t start : starts) {
      auto answer = co_await service.call(qx::runs::FunctionRunCallbackRequest{
          qx::records::RequestContext::for_internal(),
          {PhysicalFunctionRunId::parse(attempt).value(), WorkerId::parse(worker).value()},
          self_report(WorkerCallbackStatus::Running, start, std::nullopt)});
      // This is EXPECT and not ASSERT because a failed ASSERT expands to a plain return, which a
      // coroutine does not allow.
      EXPECT_TRUE(answer) << answer.error().message();
    }
    co_return 2;
  });
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(worker_row(worker), (Rows{{"R", std::to_string(first_start_ms), "-", "N"}}));
}

// ---- pulls --------------------------------------------------------------------------------------

TEST_F(WorkersReportPull, ACronWorkerPullsItsConfigurationAsJsonTextAndItsMessageIsTaken) {
  const RunGraph graph(catalog_);
  // The configuration arrives as JSON text: the stored text is wrapped in quotes and its inner
  // quotes are escaped, so a reader has to decode it twice. A worker without a configuration gets
  // the bare word null, not an empty string.
  const struct {
    std::string config_sql;
    std::string config_text;
  } cases[] = {{"'{\"mask\": \"* * * * *\"}'", R"("{\"mask\": \"* * * * *\"}")"}, {"NULL", "null"}};
  for (const auto& c : cases) {
    const std::string worker = trigger_worker(graph, "CT", "R", c.config_sql);
    // The clock is read before the pull, so it is a lower bound for scheduled_on. The check
    // therefore needs no fixed time.
    const std::int64_t before = now_millis();
    auto first = pull(worker);
    ASSERT_TRUE(first) << first.error().message();
    // get_if returns null when the input is of another kind. The assertion stops the test before
    // the pointer is used and prints the kind that did arrive.
    const auto* cron = first->data.get_if<qx::records::Variant<"Cron", qx::records::CronInput>>();
    ASSERT_NE(cron, nullptr) << first->data.variant_name();
    EXPECT_EQ(cron->info.worker_id.text(), WorkerId::parse(worker).value().text());
    EXPECT_EQ(cron->info.function_version_id.text(), graph.function_version);
    EXPECT_EQ(cron->info.config, c.config_text);
    EXPECT_GE(cron->info.scheduled_on.millis(), before);
    EXPECT_EQ(worker_row(worker)[0][3], "U");
    // A second pull builds it again, later.
    auto second = pull(worker);
    ASSERT_TRUE(second) << second.error().message();
    const auto* again = second->data.get_if<qx::records::Variant<"Cron", qx::records::CronInput>>();
    ASSERT_NE(again, nullptr);
    // The time is made anew on each pull and is not stored with the worker. The first pull has
    // already set the message to U, so this also shows that a taken message can be pulled again.
    EXPECT_GT(again->info.scheduled_on.millis(), cron->info.scheduled_on.millis());
  }
}

TEST_F(WorkersReportPull, AStageWorkerPullsTheLocationsOfItsFunction) {
  const RunGraph graph(catalog_);
  // The function row needs its stage and bundle ids before the pull, since the streamer's input
  // names the function's stage by a location built from them.
  with_locations(graph);
  const std::string worker = trigger_worker(graph, "ST", "S");
  auto pulled = pull(worker);
  ASSERT_TRUE(pulled) << pulled.error().message();
  const auto* streamer = pulled->data.get_if<qx::records::Variant<"Streamer", qx::records::StreamerInput>>();
  ASSERT_NE(streamer, nullptr) << pulled->data.variant_name();
  EXPECT_EQ(streamer->info.project_id.to_text(), graph.project);
  EXPECT_EQ(streamer->info.function_version_id.text(), graph.function_version);
  EXPECT_TRUE(streamer->info.function_stage.uri.to_text().starts_with("file://" + root_.string() + "/"))
      << streamer->info.function_stage.uri.to_text();
  EXPECT_EQ(worker_row(worker)[0][3], "U");
}

TEST_F(WorkersReportPull, RefusedPullsLeaveTheMessageAsItWas) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string run = graph.run(execution, graph.transaction(execution), "R");
  struct Case {
    std::string worker;
    qx::ApiError kind;
    std::string message;
  };
  std::vector<Case> cases;
  // Trigger workers are refused on their own status, here each stopping or stopped one for both
  // types. Function runners, in the next loop, are refused on the status of their attempt. The two
  // groups therefore differ in both setup and message.
  for (const char* type : {"CT", "ST"})
    for (const char* status : {"SPS", "SPR", "SP"}) {
      const std::string worker = trigger_worker(graph, type, status);
      cases.push_back(
          {worker, qx::ApiError::NotFound, fmt::format("trigger worker [{}] is stopping or stopped", worker)});
    }
  for (const char* status : {"D", "E", "F"}) {
    const std::string attempt = graph.attempt(run, status);
    const std::string worker = graph.worker(attempt);
    cases.push_back({worker, qx::ApiError::NotFound,
                     fmt::format("function run [{}] for worker [{}] is not in flight", attempt, worker)});
  }
  // A function-runner row with no run linked to it. Its status is SPS, which would refuse a
  // trigger worker as stopping; the expected internal error shows that the missing run id is what
  // counts for this type.
  const std::string runless = new_id();
  catalog_.sql(fmt::format("INSERT INTO workers (id, project_id, collection_id, function_version_id, message_status, "
                           "status, worker_type, worker_enabled) VALUES ('{}', '{}', '{}', '{}', 'N', 'SPS', 'F', "
                           "true);",
                           runless, graph.project, graph.collection, graph.function_version));
  cases.push_back({runless, qx::ApiError::InternalError,
                   fmt::format("function-runner worker [{}] has no physical_function_run_id", runless)});
  for (const Case& c : cases) {
    auto pulled = pull(c.worker);
    ASSERT_FALSE(pulled) << c.message;
    EXPECT_EQ(pulled.error().api_error(), c.kind) << c.message;
    EXPECT_EQ(pulled.error().message(), c.message);
    // The message must still read N after a refusal. If it were marked first and checked
    // afterwards, a worker that got no input would appear to have taken it.
    EXPECT_EQ(worker_row(c.worker)[0][3], "N") << c.message;
  }
  // Kept out of the table because there is no worker row whose message status could be read back.
  auto unknown = pull(new_id());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().api_error(), qx::ApiError::NotFound);
}

TEST_F(WorkersReportPull, AFunctionRunnerInFlightPullsTheInputOfItsAttempt) {
  const RunGraph graph(catalog_);
  with_locations(graph);
  const std::string execution = graph.execution();
  const std::string run = graph.run(execution, graph.transaction(execution), "RR");
  // These are the attempt states that count as in flight, the counterpart of D, E and F in the
  // refusal test. Each gets its own attempt and worker under the same run, so every pull starts
  // from an untaken message.
  for (const char* status : {"RR", "DP", "R"}) {
    const std::string attempt = graph.attempt(run, status);
    // The worker's own stop state does not matter for a function runner.
    const std::string worker = graph.worker(attempt, "SPS");
    auto pulled = pull(worker);
    ASSERT_TRUE(pulled) << status << ": " << pulled.error().message();
    const auto* function = pulled->data.get_if<qx::records::Variant<"Function", qx::records::FunctionInput>>();
    ASSERT_NE(function, nullptr) << pulled->data.variant_name();
    EXPECT_EQ(function->info.function_run_id.text(), attempt);
    EXPECT_EQ(function->info.execution_id.text(), execution);
    EXPECT_EQ(worker_row(worker)[0][3], "U");
  }
}

TEST_F(WorkersReportPull, AFailedReportOrPullLogsItsErrorInTheStepsSpan) {
  const RunGraph graph(catalog_);
  const std::string reporting = trigger_worker(graph, "CT", "R");
  const std::string stopping = trigger_worker(graph, "CT", "SPS");
  // The catalog refuses to record this worker as done: the report's update fails.
  const std::string refusal = "refuse_done_" + reporting;
  // The check names one worker id and one status, so other updates still pass. NOT VALID skips the
  // check of rows already stored, while new writes are tested at once. That makes the report's
  // update fail inside the database, after the request itself was accepted.
  catalog_.sql(fmt::format("ALTER TABLE workers ADD CONSTRAINT {} CHECK (id <> '{}' OR status <> 'D') NOT VALID;",
                           refusal, reporting));
  // The capture starts after the seeding and listens to the two log targets only, so the exact
  // line count below is not upset by other output.
  qx::testing::LogCapture log({&qx::common::log_target("qx_services::workers::callback"),
                               &qx::common::log_target("qx_services::workers::message")},
                              entered_spans);
  const auto answers = report(reporting, {self_report(WorkerCallbackStatus::Done, std::nullopt, first_start_ms)});
  // The constraint is dropped before the first assertion. A failed ASSERT leaves the test at once,
  // and the table is shared with the rest of the suite, so a later drop might never run.
  catalog_.sql(fmt::format("ALTER TABLE workers DROP CONSTRAINT {};", refusal));
  ASSERT_FALSE(answers[0]);
  EXPECT_EQ(worker_row(reporting)[0][0], "R");
  ASSERT_FALSE(pull(stopping));

  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 2U) << log.text();
  // The doubled braces are fmt's escape: the line reads worker.callback{worker_id=...}, with the
  // reporting worker's id inside. The report ran before the pull, so its line is the first of the
  // two.
  const std::string in_callback =
      fmt::format("error worker.callback{{worker_id={}}}: error=qx::error ", WorkerId::parse(reporting).value().text());
  EXPECT_TRUE(lines[0].starts_with(in_callback)) << lines[0];
  EXPECT_NE(lines[0].find("Update Worker"), std::string::npos) << lines[0];
  // The pull's span carries no fields, so its path is followed directly by the colon. The worker
  // is named only in the error text, which is why the end of the line is checked as well.
  EXPECT_TRUE(lines[1].starts_with("error scheduler.resolve_worker_message: error=qx::error ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(fmt::format("trigger worker [{}] is stopping or stopped", stopping))) << lines[1];
}

} // namespace workers_report_pull_test
