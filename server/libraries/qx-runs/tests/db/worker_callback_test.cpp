// Worker callbacks through the service on a real catalog: the road of an attempt (Running, Done,
// Failed), reports that arrive twice, late, out of order or for a superseded attempt, "Stopped",
// replays and what is recorded on the table data versions.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/common/logging.hpp"
#include "qx/runs/status/callback.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/run_graph.hpp"

namespace worker_callback_test {

namespace records = qx::records;

namespace asio = boost::asio;
using namespace qx::objects;
using qx::Result;
using qx::testing::run_async;
using qx::testing::RunGraph;
using Rows = std::vector<std::vector<std::string>>;
using Response = Result<qx::records::CtxResponse<qx::tower::Unit>>;

// 2026-03-04 05:06:07.008 UTC, and ten seconds later.
constexpr std::int64_t start_ms = 1772600767008;
constexpr std::int64_t end_ms = start_ms + 10000;

records::ResponseMessagePayload report(WorkerCallbackStatus status, std::optional<std::int64_t> start = std::nullopt,
                                       std::optional<std::int64_t> end = std::nullopt,
                                       std::optional<std::vector<records::WrittenTable>> written = std::nullopt) {
  records::ResponseMessagePayload out;
  out.status = status;
  out.start = start;
  out.end = end;
  if (written)
    out.context =
        records::WorkerOutput{records::Variant<"Function", records::FunctionOutput>{records::FunctionOutput{*written}}};
  return out;
}

records::WrittenTable data_table(const std::string& name, std::int64_t rows, const std::string& hash,
                                 std::optional<std::int64_t> bytes) {
  std::optional<ByteCount> b;
  if (bytes)
    b = ByteCount::try_from(*bytes).value();
  return records::WrittenTable{records::Variant<"Data", records::DataTable>{
      records::DataTable{TableName::try_from(name).value(),
                         records::TableInfo{ColumnCount::try_from(3).value(), RowCount::try_from(rows).value(),
                                            SchemaHash::try_from(hash).value(), b}}}};
}

records::WrittenTable no_data_table(const std::string& name) {
  return records::WrittenTable{
      records::Variant<"NoData", records::NoDataTable>{records::NoDataTable{TableName::try_from(name).value()}}};
}

std::vector<std::string> warning_codes(const Response& response) {
  std::vector<std::string> out;
  for (const records::Message& m : response->context.warnings)
    out.push_back(m.code);
  return out;
}

const std::string no_op = "UpdateStatusRunError::0004";
const std::string not_in_flight = "FunctionRunCallbackWarning::0000";

class WorkerCallback : public ::testing::Test {
protected:
  static void SetUpTestSuite() { catalog_ = qx::testing::TestCatalog::installed("callbacks"); }

  // Runs the reports one after the other, each as its own request.
  static std::vector<Response> call(const std::vector<std::pair<std::string, std::string>>& targets,
                                    const std::vector<qx::records::ResponseMessagePayload>& reports,
                                    std::shared_ptr<qx::functions::SchedulerNotify> notify = nullptr) {
    return run_async([&]() -> asio::awaitable<std::vector<Response>> {
      auto pool = co_await catalog_.open_serving(2);
      if (!notify)
        notify = std::make_shared<qx::functions::SchedulerNotify>();
      const auto service = qx::runs::function_run_callback_service(pool, notify);
      std::vector<Response> out;
      for (std::size_t i = 0; i < reports.size(); ++i)
        out.push_back(co_await service.call(request(targets[i].first, targets[i].second, reports[i])));
      co_return out;
    });
  }

  // Runs the reports at once, each as its own request on a serving pool of its own, so that each
  // writes on a connection of its own; the answers in the reports' order.
  static std::vector<Response> call_at_once(const std::vector<std::pair<std::string, std::string>>& targets,
                                            const std::vector<qx::records::ResponseMessagePayload>& reports) {
    return run_async([&]() -> asio::awaitable<std::vector<Response>> {
      auto executor = co_await asio::this_coro::executor;
      auto notify = std::make_shared<qx::functions::SchedulerNotify>();
      std::vector<std::shared_ptr<qx::database::ServingPool>> pools;
      for (std::size_t i = 0; i < reports.size(); ++i)
        pools.push_back(co_await catalog_.open_serving(1));
      std::vector<std::optional<Response>> answers(reports.size());
      std::atomic<std::size_t> finished = 0;
      for (std::size_t i = 0; i < reports.size(); ++i)
        asio::co_spawn(
            executor,
            [&, i]() -> asio::awaitable<void> {
              const auto service = qx::runs::function_run_callback_service(pools[i], notify);
              answers[i].emplace(co_await service.call(request(targets[i].first, targets[i].second, reports[i])));
              ++finished;
            },
            asio::detached);
      asio::steady_timer timer(executor);
      while (finished < reports.size()) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
      }
      std::vector<Response> out;
      for (std::optional<Response>& answer : answers)
        out.push_back(std::move(*answer));
      co_return out;
    });
  }

  static Response call_one(const std::string& attempt, const std::string& worker,
                           const records::ResponseMessagePayload& body) {
    return std::move(call({{attempt, worker}}, {body}).front());
  }

  static qx::runs::FunctionRunCallbackRequest request(const std::string& attempt, const std::string& worker,
                                                      const records::ResponseMessagePayload& body) {
    return {records::RequestContext::for_internal(),
            {PhysicalFunctionRunId::parse(attempt).value(), WorkerId::parse(worker).value()},
            body};
  }

  static Rows attempt_row(const std::string& attempt) {
    return catalog_.texts("SELECT status, coalesce(started_on::text, '-'), coalesce(ended_on::text, '-'), "
                          "coalesce(ended_on_hour_ms::text, '-'), coalesce(ended_on_day_ms::text, '-'), "
                          "coalesce(ended_on_week_ms::text, '-'), coalesce(ended_on_month_ms::text, '-'), "
                          "coalesce(metric_table_versions::text, '-'), coalesce(metric_rows::text, '-'), "
                          "coalesce(metric_data_bytes::text, '-') FROM physical_function_runs WHERE id = $1",
                          std::vector<qx::database::PgParam>{attempt});
  }

  static inline qx::testing::TestCatalog catalog_;
};

TEST_F(WorkerCallback, AnAttemptRunsAndFinishesDone) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string run = graph.run(execution, graph.transaction(execution), "RR");
  const std::string attempt = graph.attempt(run, "DP");
  const std::string worker = graph.worker(attempt);
  graph.physical_version(attempt, qx::testing::new_id(), "sales");
  graph.physical_version(attempt, qx::testing::new_id(), "empty");
  auto notify = std::make_shared<qx::functions::SchedulerNotify>();

  const auto first =
      call({{attempt, worker}, {attempt, worker}},
           {report(WorkerCallbackStatus::Running, start_ms), report(WorkerCallbackStatus::Running, start_ms + 5000)},
           notify);
  ASSERT_TRUE(first[0]) << first[0].error().message();
  ASSERT_TRUE(first[1]) << first[1].error().message();
  // The first start stays; nothing ends yet.
  EXPECT_EQ(attempt_row(attempt), (Rows{{"R", "2026-03-04 05:06:07.008+00", "-", "-", "-", "-", "-", "-", "-", "-"}}));
  EXPECT_EQ(graph.status_of(run), "R");
  EXPECT_EQ(graph.value("workers", "status", worker), "R");

  const Response done = call_one(attempt, worker,
                                 report(WorkerCallbackStatus::Done, start_ms, end_ms,
                                        std::vector{data_table("sales", 7, "h1", 700), no_data_table("empty")}));
  ASSERT_TRUE(done) << done.error().message();
  // End 05:06:17.008 on Wednesday 2026-03-04: hour, day, week (from Monday 03-02) and month buckets;
  // the table without data is no table version.
  EXPECT_EQ(attempt_row(attempt),
            (Rows{{"D", "2026-03-04 05:06:07.008+00", "2026-03-04 05:06:17.008+00", "1772600400000", "1772582400000",
                   "1772409600000", "1772323200000", "1", "7", "700"}}));
  // Its transaction had only this run: committed.
  EXPECT_EQ(graph.status_of(run), "C");
  EXPECT_EQ(graph.value("workers", "status", worker), "D");
  EXPECT_TRUE(done->context.warnings.empty());
}

TEST_F(WorkerCallback, AFailedAttemptFailsItsRunAndHoldsTheRunsDownstream) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string tx = graph.transaction(execution);
  const std::string run = graph.run(execution, tx, "R"), downstream = graph.run(execution, tx, "S");
  graph.input(downstream, graph.version(execution, tx, run, "B"));
  const std::string attempt = graph.attempt(run, "R");
  const Response failed =
      call_one(attempt, graph.worker(attempt), report(WorkerCallbackStatus::Failed, start_ms, end_ms));
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(attempt_row(attempt)[0][0], "F");
  EXPECT_EQ(graph.status_of(run), "F");
  EXPECT_EQ(graph.status_of(downstream), "H");
}

TEST_F(WorkerCallback, LateDuplicateAndSupersededReportsChangeNothingTheyMustNot) {
  struct Case {
    std::string name;
    std::string attempt_before, run_before;
    WorkerCallbackStatus reported;
    std::string attempt_after, run_after;
  };
  const std::vector<Case> cases{
      // The same Done twice: the attempt is no longer in flight and carries no run.
      {"Done again", "D", "C", WorkerCallbackStatus::Done, "D", "C"},
      // Out of order: a Running after Done takes nothing back.
      {"Running after Done", "D", "D", WorkerCallbackStatus::Running, "D", "D"},
      {"Failed after Done", "D", "D", WorkerCallbackStatus::Failed, "D", "D"},
      {"Running after Failed", "F", "F", WorkerCallbackStatus::Running, "F", "F"},
      // An attempt recover abandoned finishes after all: its row records it, its rescheduled run stays.
      {"superseded attempt Done", "F", "RS", WorkerCallbackStatus::Done, "D", "RS"},
  };
  const RunGraph graph(catalog_);
  for (const Case& c : cases) {
    const std::string execution = graph.execution();
    const std::string run = graph.run(execution, graph.transaction(execution), c.run_before);
    const std::string attempt = graph.attempt(run, c.attempt_before);
    const std::string worker = graph.worker(attempt, c.attempt_before == "D" ? "D" : "F");
    const Response response = call_one(attempt, worker, report(c.reported, start_ms, end_ms));
    ASSERT_TRUE(response) << c.name << ": " << response.error().message();
    EXPECT_EQ(attempt_row(attempt)[0][0], c.attempt_after) << c.name;
    EXPECT_EQ(graph.status_of(run), c.run_after) << c.name;
    if (c.reported == WorkerCallbackStatus::Running) {
      // A Running report tells its worker that the attempt has ended, so that it ends the code.
      EXPECT_EQ(warning_codes(response), (std::vector<std::string>{no_op, not_in_flight})) << c.name;
      EXPECT_EQ(response->context.warnings.back().message,
                fmt::format("PFR [{}] is not in flight: its worker ends the function's code", attempt))
          << c.name;
      EXPECT_NE(graph.value("workers", "status", worker), "R") << c.name;
    } else {
      EXPECT_EQ(warning_codes(response), std::vector<std::string>{no_op}) << c.name;
    }
  }
}

// A Running report of an attempt in flight starts its run from Requested alone; from any other status
// the transition table decides, as for every status update.
TEST_F(WorkerCallback, ARunningReportStartsItsRunOnlyWhereTheTableMovesItToRunning) {
  struct Case {
    std::string run_before, run_after;
    std::vector<std::string> warnings; // codes; none when refused
    bool refused = false;
  };
  const std::string sticky = "UpdateStatusRunError::0000", absorbed = "UpdateStatusRunError::0005";
  const std::vector<Case> cases{
      {"RR", "R", {}},
      {"R", "R", {no_op}},
      {"D", "D", {absorbed, no_op}},
      {"F", "F", {absorbed, no_op}},
      {"X", "X", {sticky, no_op}},
      {"C", "C", {sticky, no_op}},
      {"RS", "RS", {}, true},
      {"S", "S", {}, true},
  };
  const RunGraph graph(catalog_);
  for (const Case& c : cases) {
    const std::string execution = graph.execution();
    const std::string run = graph.run(execution, graph.transaction(execution), c.run_before);
    const std::string attempt = graph.attempt(run, "DP");
    const Response response = call_one(attempt, graph.worker(attempt), report(WorkerCallbackStatus::Running, start_ms));
    EXPECT_EQ(graph.status_of(run), c.run_after) << c.run_before;
    if (c.refused) {
      ASSERT_FALSE(response) << c.run_before;
      EXPECT_EQ(attempt_row(attempt)[0][0], "DP") << c.run_before;
      continue;
    }
    ASSERT_TRUE(response) << c.run_before << ": " << response.error().message();
    EXPECT_EQ(attempt_row(attempt)[0][0], "R") << c.run_before;
    EXPECT_EQ(warning_codes(response), c.warnings) << c.run_before;
  }
}

TEST_F(WorkerCallback, StoppedIsRefusedAsInputAndWritesNothing) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string run = graph.run(execution, graph.transaction(execution), "R");
  const std::string attempt = graph.attempt(run, "R");
  const std::string worker = graph.worker(attempt, "R");
  const Response stopped = call_one(attempt, worker, report(WorkerCallbackStatus::Stopped, start_ms, end_ms));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().api_error(), qx::ApiError::InputError);
  EXPECT_EQ(stopped.error().code(), "qx_objects::types::basic::typed_enum::306");
  EXPECT_EQ(stopped.error().message(), "Cannot stop a function run worker via worker callback.");
  EXPECT_EQ(attempt_row(attempt)[0][0], "R");
  EXPECT_EQ(graph.status_of(run), "R");
  EXPECT_EQ(graph.value("workers", "status", worker), "R");
  // The worker is looked up before the report is judged: an unknown one is not found.
  const Response unknown =
      call_one(attempt, qx::testing::new_id(), report(WorkerCallbackStatus::Stopped, start_ms, end_ms));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().api_error(), qx::ApiError::NotFound);
  EXPECT_NE(unknown.error().message().find("Worker"), std::string::npos) << unknown.error().message();
  EXPECT_EQ(attempt_row(attempt)[0][0], "R");
}

TEST_F(WorkerCallback, UnknownWorkersAndAttempts) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string run = graph.run(execution, graph.transaction(execution), "R");
  const std::string attempt = graph.attempt(run, "R");
  const std::string worker = graph.worker(attempt, "R");
  const std::string unknown = qx::testing::new_id();

  const Response no_worker = call_one(attempt, unknown, report(WorkerCallbackStatus::Done, start_ms, end_ms));
  ASSERT_FALSE(no_worker);
  EXPECT_EQ(no_worker.error().api_error(), qx::ApiError::NotFound);
  EXPECT_NE(no_worker.error().message().find("Worker"), std::string::npos) << no_worker.error().message();
  EXPECT_EQ(attempt_row(attempt)[0][0], "R");

  const Response no_attempt = call_one(unknown, worker, report(WorkerCallbackStatus::Done, start_ms, end_ms));
  ASSERT_TRUE(no_attempt) << no_attempt.error().message();
  EXPECT_EQ(warning_codes(no_attempt), std::vector<std::string>{no_op});
  EXPECT_EQ(graph.status_of(run), "R");

  // A Running report on an attempt that does not exist tells its worker too.
  const Response running = call_one(unknown, worker, report(WorkerCallbackStatus::Running, start_ms));
  ASSERT_TRUE(running) << running.error().message();
  EXPECT_EQ(warning_codes(running), (std::vector<std::string>{no_op, not_in_flight}));

  const Response no_version = call_one(
      unknown, worker,
      report(WorkerCallbackStatus::Done, start_ms, end_ms, std::vector{data_table("sales", 1, "h", std::nullopt)}));
  ASSERT_FALSE(no_version);
  EXPECT_EQ(no_version.error().api_error(), qx::ApiError::NotFound);
  EXPECT_NE(no_version.error().message().find("Physical Table Data Version"), std::string::npos)
      << no_version.error().message();
}

// The worker's row and the attempt's are written in one round trip: a refusal of either names the
// write that was refused and keeps neither, and a report for no such worker is not found whatever
// the attempt's write would have answered.
// Each write of a Done report that writes a table, refused in turn: the worker's, the attempt's, the
// run's status, the table's data version (these two go out in one round trip) and the commit of the
// run's transaction. A run whose transaction commits is written Committed, never Done: its status
// write is refused where another run of its transaction still waits.
TEST_F(WorkerCallback, ARefusedWriteNamesItselfAndKeepsNeitherRow) {
  struct Case {
    const char* name;
    const char* refused_table; // the table whose row refuses the report's write
    const char* refused_value; // what that row may not become
    bool known_worker;
    bool transaction_waits; // another run of the run's transaction is still running
    qx::ApiError error;
    const char* named;
  };
  const Case cases[] = {
      {"worker refused", "workers", "status = 'D'", true, false, qx::ApiError::InputError, "[Update Worker]"},
      {"attempt refused", "physical_function_runs", "status = 'D'", true, false, qx::ApiError::InputError,
       "[Update Physical Function Run]"},
      {"no such worker, attempt refused", "physical_function_runs", "status = 'D'", false, false,
       qx::ApiError::NotFound, "Worker"},
      {"run refused", "logical_function_runs", "status = 'D'", true, true, qx::ApiError::InputError,
       "[Update Logical Function Run]"},
      {"data version refused", "physical_table_data_versions", "has_data", true, false, qx::ApiError::InputError,
       "[Update Table Data Version]"},
      {"commit refused", "logical_function_runs", "status = 'C'", true, false, qx::ApiError::InputError,
       "[Commit Logical Function Run]"},
  };
  for (const Case& c : cases) {
    const RunGraph graph(catalog_);
    const std::string execution = graph.execution();
    const std::string tx = graph.transaction(execution);
    const std::string run = graph.run(execution, tx, "R");
    if (c.transaction_waits)
      graph.run(execution, tx, "R");
    const std::string table = qx::testing::new_id();
    const std::string version = graph.version(execution, tx, run, std::nullopt, table);
    const std::string attempt = graph.attempt(run, "R");
    const std::string physical = graph.physical_version(attempt, table, "sales");
    graph.version_pointer(version, "B", physical, "2026-01-01 00:00:00+00", "ID");
    const std::string worker = graph.worker(attempt, "R");
    const auto data = [&] { return graph.value("physical_table_data_versions", "row_count", physical); };
    const std::string data_before = data();
    const std::map<std::string, std::string> rows = {{"workers", worker},
                                                     {"physical_function_runs", attempt},
                                                     {"logical_function_runs", run},
                                                     {"physical_table_data_versions", physical}};
    const std::string& refused = rows.at(c.refused_table);
    const std::string refusal = "refuse_" + refused;
    catalog_.sql(fmt::format("ALTER TABLE {} ADD CONSTRAINT {} CHECK (id <> '{}' OR NOT ({})) NOT VALID;",
                             c.refused_table, refusal, refused, c.refused_value));
    const Response answer =
        call_one(attempt, c.known_worker ? worker : qx::testing::new_id(),
                 report(WorkerCallbackStatus::Done, start_ms, end_ms, {{data_table("sales", 5, "h1", 50)}}));
    catalog_.sql(fmt::format("ALTER TABLE {} DROP CONSTRAINT {};", c.refused_table, refusal));
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().api_error(), c.error) << c.name << ": " << answer.error().message();
    EXPECT_NE(answer.error().message().find(c.named), std::string::npos) << c.name << ": " << answer.error().message();
    EXPECT_EQ(attempt_row(attempt)[0][0], "R") << c.name;
    EXPECT_EQ(graph.value("workers", "status", worker), "R") << c.name;
    EXPECT_EQ(graph.status_of(run), "R") << c.name;
    EXPECT_EQ(data(), data_before) << c.name;
  }
}

TEST_F(WorkerCallback, AFinishedReplayMovesThePointersOfItsRunAndItsTables) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string tx = graph.transaction(execution);
  const std::string run = graph.run(execution, tx, "C");
  const std::string table = qx::testing::new_id(), other_table = qx::testing::new_id();
  const std::string version = graph.version(execution, tx, run, std::nullopt, table);
  const std::string first = graph.attempt(run, "D", "2026-01-01 00:00:00+00");
  const std::string first_version = graph.physical_version(first, table, "sales", "2026-01-01 00:00:00+00");
  graph.run_pointer(run, "B", first, "2026-01-01 00:00:01+00", "ID");
  graph.version_pointer(version, "B", first_version, "2026-01-01 00:00:01+00", "ID");
  // The replay, minted later, writes the same table and one the run never produced.
  const std::string replay = graph.attempt(run, "R", "2026-02-01 00:00:00+00");
  const std::string replay_version = graph.physical_version(replay, table, "sales", "2026-02-01 00:00:00+00");
  graph.physical_version(replay, other_table, "extra", "2026-02-01 00:00:00+00");

  const Response done = call_one(replay, graph.worker(replay), report(WorkerCallbackStatus::Done, start_ms, end_ms));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(graph.status_of(run), "C");
  EXPECT_EQ(warning_codes(done), (std::vector<std::string>{"UpdateStatusRunError::0000", no_op}));
  EXPECT_EQ(catalog_.texts("SELECT status, physical_function_run_id, reason FROM logical_function_run_pointers_current "
                           "WHERE logical_function_run_id = $1",
                           std::vector<qx::database::PgParam>{run}),
            (Rows{{"B", replay, "RR"}}));
  EXPECT_EQ(catalog_.texts("SELECT status, physical_table_data_version_id, reason FROM "
                           "logical_table_data_version_pointers_current WHERE logical_table_data_version_id = $1",
                           std::vector<qx::database::PgParam>{version}),
            (Rows{{"B", replay_version, "RR"}}));

  // A second Done of the same attempt finds the pointer on it already: no new row.
  ASSERT_TRUE(call_one(replay, graph.worker(replay), report(WorkerCallbackStatus::Done, start_ms, end_ms)));
  EXPECT_EQ(catalog_.texts("SELECT count(*) FROM logical_function_run_pointers WHERE logical_function_run_id = $1",
                           std::vector<qx::database::PgParam>{run}),
            (Rows{{"2"}}));

  // An attempt triggered before the pointer was set does not move it.
  const std::string stale = graph.attempt(run, "R", "2026-01-01 00:00:00+00");
  ASSERT_TRUE(call_one(stale, graph.worker(stale), report(WorkerCallbackStatus::Done, start_ms, end_ms)));
  EXPECT_EQ(catalog_.texts("SELECT physical_function_run_id FROM logical_function_run_pointers_current WHERE "
                           "logical_function_run_id = $1",
                           std::vector<qx::database::PgParam>{run}),
            (Rows{{replay}}));
}

// A read of the versions the report wrote that fails (here the application may no longer read them)
// is the answer, naming what it read, and nothing of the report stays.
TEST_F(WorkerCallback, AFailedReadOfTheWrittenVersionsNamesThemAndKeepsNothing) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string run = graph.run(execution, graph.transaction(execution), "R");
  const std::string attempt = graph.attempt(run, "R");
  const std::string worker = graph.worker(attempt, "R");
  graph.physical_version(attempt, qx::testing::new_id(), "sales");
  // The application role of the schema "callbacks_<pid>_<n>" is "callbacks_app_<pid>_<n>".
  const std::string app = "callbacks_app_" + catalog_.schema().substr(std::string_view("callbacks_").size());
  catalog_.sql(fmt::format("REVOKE SELECT ON physical_table_data_versions FROM {};", app));
  const Response done =
      call_one(attempt, worker,
               report(WorkerCallbackStatus::Done, start_ms, end_ms, std::vector{data_table("sales", 1, "h", 10)}));
  catalog_.sql(fmt::format("GRANT SELECT ON physical_table_data_versions TO {};", app));
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message().find("[Physical Table Data Version]"), std::string::npos) << done.error().message();
  EXPECT_EQ(attempt_row(attempt)[0][0], "R");
  EXPECT_EQ(graph.value("workers", "status", worker), "R");
  EXPECT_EQ(graph.status_of(run), "R");
}

// A replay's Done moves its table's pointer to the version it wrote before that version is recorded:
// a replay that wrote no data finds no earlier data through the moved pointer, and carries none.
TEST_F(WorkerCallback, AReplaysWrittenTablesAreRecordedOnceItsTablesPointersMoved) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string tx = graph.transaction(execution);
  const std::string run = graph.run(execution, tx, "C");
  const std::string table = qx::testing::new_id();
  const std::string day = "2026-01-01 00:00:00+00", later = "2026-02-01 00:00:00+00";
  const std::string version = graph.version(execution, tx, run, std::nullopt, table, day);
  const std::string first = graph.attempt(run, "D", day);
  const std::string first_version = graph.physical_version(first, table, "sales", day);
  catalog_.sql(fmt::format("UPDATE physical_table_data_versions SET has_data = true, column_count = 3, row_count = 5, "
                           "schema_hash = 'h1' WHERE id = '{}';",
                           first_version));
  graph.run_pointer(run, "B", first, "2026-01-01 00:00:01+00", "ID");
  graph.version_pointer(version, "B", first_version, "2026-01-01 00:00:01+00", "ID");
  const std::string replay = graph.attempt(run, "R", later);
  const std::string replay_version = graph.physical_version(replay, table, "sales", later);

  const Response done =
      call_one(replay, graph.worker(replay),
               report(WorkerCallbackStatus::Done, start_ms, end_ms, std::vector{no_data_table("sales")}));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(catalog_.texts("SELECT physical_table_data_version_id FROM logical_table_data_version_pointers_current "
                           "WHERE logical_table_data_version_id = $1",
                           std::vector<qx::database::PgParam>{version}),
            (Rows{{replay_version}}));
  EXPECT_EQ(
      catalog_.texts("SELECT has_data::text, coalesce(row_count::text, '-'), coalesce(schema_hash, '-'), "
                     "coalesce(with_data_table_data_version_id, '-') FROM physical_table_data_versions WHERE id = $1",
                     std::vector<qx::database::PgParam>{replay_version}),
      (Rows{{"false", "-", "-", "-"}}));
}

TEST_F(WorkerCallback, WrittenTablesAreRecordedOnTheAttemptsVersions) {
  const RunGraph graph(catalog_);
  const std::string table = qx::testing::new_id(), fresh_table = qx::testing::new_id();
  const auto tdv = [&](const std::string& id) {
    return catalog_.texts("SELECT has_data::text, schema_changed::text, coalesce(column_count::text, '-'), "
                          "coalesce(row_count::text, '-'), coalesce(data_bytes::text, '-'), "
                          "coalesce(schema_hash, '-'), coalesce(with_data_table_data_version_id, '-') FROM "
                          "physical_table_data_versions WHERE id = $1",
                          std::vector<qx::database::PgParam>{id});
  };
  // One run per execution writes the table, each later than the one before.
  const auto write = [&](const std::string& day, const std::vector<qx::records::WrittenTable>& written,
                         const std::string& table_id) {
    const std::string execution = graph.execution();
    const std::string tx = graph.transaction(execution);
    const std::string run = graph.run(execution, tx, "R");
    const std::string version = graph.version(execution, tx, run, std::nullopt, table_id, day);
    const std::string attempt = graph.attempt(run, "R", day);
    const std::string physical = graph.physical_version(attempt, table_id, "sales", day);
    graph.version_pointer(version, "B", physical, day, "ID");
    const Response done =
        call_one(attempt, graph.worker(attempt), report(WorkerCallbackStatus::Done, start_ms, end_ms, written));
    EXPECT_TRUE(done) << done.error().message();
    return physical;
  };
  const std::string first = write("2026-01-01 00:00:00+00", {data_table("sales", 5, "h1", 50)}, table);
  EXPECT_EQ(tdv(first), (Rows{{"true", "false", "3", "5", "50", "h1", first}}));
  const std::string same = write("2026-01-02 00:00:00+00", {data_table("sales", 6, "h1", std::nullopt)}, table);
  EXPECT_EQ(tdv(same), (Rows{{"true", "false", "3", "6", "-", "h1", same}}));
  const std::string changed = write("2026-01-03 00:00:00+00", {data_table("sales", 7, "h2", 70)}, table);
  EXPECT_EQ(tdv(changed), (Rows{{"true", "true", "3", "7", "70", "h2", changed}}));
  const std::string empty = write("2026-01-04 00:00:00+00", {no_data_table("sales")}, table);
  EXPECT_EQ(tdv(empty), (Rows{{"false", "false", "3", "7", "70", "h2", changed}}));
  const std::string never = write("2026-01-05 00:00:00+00", {no_data_table("sales")}, fresh_table);
  EXPECT_EQ(tdv(never), (Rows{{"false", "false", "-", "-", "-", "-", "-"}}));
}

// The last Done report of a transaction, and the Done report of another execution's run that reads
// what the transaction produces, at once on connections of their own: whichever comes second sees
// the other's run Done, and each transaction commits once, with all its runs. Earlier reports of the
// transaction, also at once, leave its runs Done. Several rounds, for the two to meet.
TEST_F(WorkerCallback, DoneReportsOfOneTransactionAtOnceCommitItOnceWithTheLast) {
  constexpr int runs_count = 6;
  const RunGraph graph(catalog_);
  for (int round = 0; round < 4; ++round) {
    const std::string execution = graph.execution(), reading_execution = graph.execution();
    const std::string tx = graph.transaction(execution);
    const std::vector<std::string> runs = graph.runs(execution, tx, "R", runs_count);
    const std::string reader = graph.run(reading_execution, graph.transaction(reading_execution), "R");
    graph.input(reader, graph.version(execution, tx, runs.back(), "B"));
    std::vector<std::pair<std::string, std::string>> targets;
    for (const std::string& run : runs) {
      const std::string attempt = graph.attempt(run, "R");
      targets.emplace_back(attempt, graph.worker(attempt));
    }
    const std::string reader_attempt = graph.attempt(reader, "R");
    targets.emplace_back(reader_attempt, graph.worker(reader_attempt));
    const records::ResponseMessagePayload done = report(WorkerCallbackStatus::Done, start_ms, end_ms);

    const std::vector<std::pair<std::string, std::string>> earlier(targets.begin(), targets.end() - 2);
    for (const Response& answer : call_at_once(earlier, std::vector(earlier.size(), done)))
      ASSERT_TRUE(answer) << answer.error().message();
    for (std::size_t i = 0; i + 1 < runs.size(); ++i)
      EXPECT_EQ(graph.status_of(runs[i]), "D") << runs[i];

    qx::testing::LogCapture log({&qx::common::log_target("qx_services::execution::layers::commit")});
    const std::vector<std::pair<std::string, std::string>> last(targets.end() - 2, targets.end());
    for (const Response& answer : call_at_once(last, std::vector(last.size(), done)))
      ASSERT_TRUE(answer) << answer.error().message();
    for (const std::string& run : runs)
      EXPECT_EQ(graph.status_of(run), "C") << run;
    EXPECT_EQ(graph.status_of(reader), "C");
    // Both in one round of the last report, or each in a round of its own: every run committed once.
    const std::string text = log.text();
    int committed = 0;
    const std::string line = "committed LFR(s) committed_count=";
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
      committed += std::stoi(text.substr(at + line.size()));
    EXPECT_EQ(committed, runs_count + 1) << text;
  }
}

// A fan-out: one run produces what many runs of transactions of their own read. Each commits when its
// own run reports Done; a transaction with a Failed run keeps its Done run Done, and the run reading
// its output is held.
TEST_F(WorkerCallback, AFanOutOfManyRunsEndsWithEachTransactionsStatuses) {
  constexpr int readers_count = 40;
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string root = graph.run(execution, graph.transaction(execution), "R");
  const std::string produced = graph.version(execution, graph.transaction(execution), root, "B");
  std::vector<std::string> readers;
  for (int i = 0; i < readers_count; ++i) {
    readers.push_back(graph.run(execution, graph.transaction(execution), "R"));
    graph.input(readers.back(), produced);
  }
  const std::string pair_tx = graph.transaction(execution);
  const std::string done_half = graph.run(execution, pair_tx, "R"), failed_half = graph.run(execution, pair_tx, "R");
  const std::string held = graph.run(execution, graph.transaction(execution), "S");
  graph.input(held, graph.version(execution, pair_tx, failed_half, "B"));

  std::vector<std::pair<std::string, std::string>> targets;
  std::vector<records::ResponseMessagePayload> reports;
  auto add = [&](const std::string& run, WorkerCallbackStatus status) {
    const std::string attempt = graph.attempt(run, "R");
    targets.emplace_back(attempt, graph.worker(attempt));
    reports.push_back(report(status, start_ms, end_ms));
  };
  add(root, WorkerCallbackStatus::Done);
  for (const std::string& reader : readers)
    add(reader, WorkerCallbackStatus::Done);
  add(done_half, WorkerCallbackStatus::Done);
  add(failed_half, WorkerCallbackStatus::Failed);
  const std::vector<Response> answers = call(targets, reports);
  for (const Response& answer : answers)
    ASSERT_TRUE(answer) << answer.error().message();

  EXPECT_EQ(graph.status_of(root), "C");
  for (const std::string& reader : readers)
    EXPECT_EQ(graph.status_of(reader), "C") << reader;
  EXPECT_EQ(graph.status_of(done_half), "D");
  EXPECT_EQ(graph.status_of(failed_half), "F");
  EXPECT_EQ(graph.status_of(held), "H");
}

} // namespace worker_callback_test
