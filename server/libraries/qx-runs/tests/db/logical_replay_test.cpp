// Replaying a logical function run through its service envelope: the new attempt and its table data
// versions, the version it runs (planned version or patch parent, newest patch as of the request),
// the run and its pointers left alone, the refusals, and the scheduler woken once committed.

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
#include "qx/database/pg.hpp"
#include "qx/runs/logical/replay.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"

namespace logical_replay_test {

namespace records = qx::records;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qx::objects;
using namespace asio::experimental::awaitable_operators;
using qx::Result;
using qx::functions::SchedulerNotify;
using qx::runs::ReplayService;
using qx::testing::run_async;
using Outcome = Result<ReplayService::Response>;
using Rows = std::vector<std::vector<std::string>>;

const std::string admin(qx::schema::admin_user_id);
const std::string sys(qx::schema::system_user_id);

std::string new_id() { return Id::new_id().to_text(); }

// A seeded run: its function version, tables, execution, transaction, the run and its bound attempt.
struct SeededRun {
  std::string version;
  std::string function;
  std::vector<std::string> tables; // table_id of each table row, in insertion order
  std::string execution;
  std::string transaction;
  std::string run;
  std::string attempt;
};

// One project (base path "/p1") with a collection of its own base path and one without, a developer
// and a viewer of the project.
class Replay : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    (void)PhysicalFunctionRunId::init(std::nullopt);
    (void)PhysicalTableDataVersionId::init(std::nullopt);
    catalog_ = qx::testing::TestCatalog::installed("lfr_replay");
    const std::string dev_role = new_id(), view_role = new_id();
    catalog_.sql(fmt::format(
        "INSERT INTO projects VALUES ('{p}', 'one', '', '/p1', now(), '{a}', now(), '{a}', NULL);"
        "INSERT INTO groups VALUES ('{g}', '{p}', 'g', '', now(), '{a}', now(), '{a}', false);"
        "INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on, "
        "modified_by_id, group_id, base_path, collection_type) VALUES ('{c}', '{p}', 'sales', '', now(), '{a}', "
        "now(), '{a}', '{g}', '/own', 'F'), ('{c2}', '{p}', 'plain', '', now(), '{a}', now(), '{a}', '{g}', NULL, "
        "'F');"
        "INSERT INTO users VALUES ('{dev}', 'dev', 'U', NULL, now(), '{s}', now(), '{s}', '-', now(), false, true, "
        "false), ('{viewer}', 'viewer', 'U', NULL, now(), '{s}', now(), '{s}', '-', now(), false, true, false);"
        "INSERT INTO roles VALUES ('{dr}', 'devs', 'R', now(), '{s}', now(), '{s}', 'custom', NULL, false), "
        "('{vr}', 'viewers', 'R', now(), '{s}', now(), '{s}', 'custom', NULL, false);"
        "INSERT INTO permissions VALUES ('{pd}', '{dr}', 'develop_project', 'project', '{p}', '{s}', now(), false), "
        "('{pv}', '{vr}', 'view_project', 'project', '{p}', '{s}', now(), false);"
        "INSERT INTO users_roles VALUES ('{ud}', '{dev}', '{dr}', now(), '{s}', false), "
        "('{uv}', '{viewer}', '{vr}', now(), '{s}', false);",
        fmt::arg("p", project_id), fmt::arg("a", admin), fmt::arg("s", sys), fmt::arg("g", group_id),
        fmt::arg("c", collection_id), fmt::arg("c2", plain_collection_id), fmt::arg("dev", developer.to_text()),
        fmt::arg("viewer", viewer.to_text()), fmt::arg("dr", dev_role), fmt::arg("vr", view_role),
        fmt::arg("pd", new_id()), fmt::arg("pv", new_id()), fmt::arg("ud", new_id()), fmt::arg("uv", new_id())));
  }

  struct RunShape {
    std::string status = "D";
    std::optional<std::string> pointer = "B"; // the pointer's status; none: no pointer row
    bool pointer_has_attempt = true;
    std::string attempt_status = "D";
    int tables = 2;
    bool null_position_last = false; // the last table has no parameter position
    std::optional<std::string> version_base_path = std::nullopt;
    std::string collection = {};
    std::optional<std::string> planned = std::nullopt; // planned version id; the function version when absent
    std::optional<std::string> version = std::nullopt; // an existing function version to plan
  };

  static SeededRun seed_run(RunShape shape) {
    const std::string collection = shape.collection.empty() ? collection_id : shape.collection;
    SeededRun s;
    std::string sql;
    if (shape.version) {
      s.version = *shape.version;
      s.function = catalog_.column("SELECT function_id FROM functions WHERE id = '" + s.version + "'").at(0);
    } else {
      s.version = new_id();
      s.function = new_id();
      const std::string base = shape.version_base_path ? "'" + *shape.version_base_path + "'" : std::string("NULL");
      sql += fmt::format(
          "INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, "
          "function_id, base_path, stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, "
          "defined_by_id, status, enabled) VALUES ('{}', '{}', '{}', 'f{}', 'd', 'T', '{{}}', '{}', {}, '{}', '/', "
          "'V1', '{}', 'x', now() - interval '10 days', '{}', 'A', true);",
          s.version, project_id, collection, s.version.substr(20), s.function, base, new_id(), new_id(), admin);
      for (int i = 0; i < shape.tables; ++i) {
        s.tables.push_back(new_id());
        const bool no_position = shape.null_position_last && i + 1 == shape.tables;
        sql += fmt::format("INSERT INTO tables (id, project_id, collection_id, table_id, name, function_id, "
                           "function_version_id, function_param_pos, private, partitioned, defined_on, defined_by_id, "
                           "status, table_type) VALUES ('{}', '{}', '{}', '{}', 't{}', '{}', '{}', {}, false, false, "
                           "now() - interval '10 days', '{}', 'A', 'R');",
                           new_id(), project_id, collection, s.tables.back(), i, s.function, s.version,
                           no_position ? std::string("NULL") : std::to_string(i + 1), admin);
      }
    }
    s.execution = new_id();
    s.transaction = new_id();
    s.run = new_id();
    s.attempt = new_id();
    const std::string planned = shape.planned.value_or(s.version);
    sql += fmt::format(
        "INSERT INTO executions (id, project_id, collection_id, function_version_id, function_id, triggered_on, "
        "triggered_by_id) VALUES ('{e}', '{p}', '{c}', '{fv}', '{f}', now() - interval '1 hour', '{a}');"
        "INSERT INTO transactions VALUES ('{x}', '{p}', '{c}', '{e}', 'F', 'k', now() - interval '1 hour', '{a}', "
        "'{g}');"
        "INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id, function_id, "
        "function_version_id, trigger, triggered_on, triggered_by_id, status, group_id) VALUES ('{r}', '{p}', '{c}', "
        "'{e}', '{x}', '{f}', '{planned}', 'M', now() - interval '1 hour', '{a}', '{st}', '{g}');"
        "INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, execution_id, "
        "transaction_id, triggered_on, triggered_by_id, trigger, function_id, status) VALUES ('{pfr}', '{p}', '{c}', "
        "'{fv}', '{e}', '{x}', now() - interval '1 hour', '{a}', 'M', '{f}', '{ast}');",
        fmt::arg("e", s.execution), fmt::arg("p", project_id), fmt::arg("c", collection), fmt::arg("fv", s.version),
        fmt::arg("f", s.function), fmt::arg("a", admin), fmt::arg("x", s.transaction), fmt::arg("g", group_id),
        fmt::arg("r", s.run), fmt::arg("planned", planned), fmt::arg("st", shape.status), fmt::arg("pfr", s.attempt),
        fmt::arg("ast", shape.attempt_status));
    if (shape.pointer)
      sql += fmt::format("INSERT INTO logical_function_run_pointers VALUES ('{}', '{}', '{}', '{}', {}, now() - "
                         "interval '1 hour', '{}', 'ID');",
                         new_id(), project_id, s.run, *shape.pointer,
                         shape.pointer_has_attempt ? "'" + s.attempt + "'" : std::string("NULL"), admin);
    catalog_.sql(sql);
    return s;
  }

  // An attempt of the run's execution and function in the status, newer than the bound one.
  static std::string seed_attempt(const SeededRun& s, const std::string& status) {
    const std::string id = new_id();
    catalog_.sql(fmt::format("INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, "
                             "execution_id, transaction_id, triggered_on, triggered_by_id, trigger, function_id, "
                             "status) VALUES ('{}', '{}', '{}', '{}', '{}', '{}', now() - interval '1 minute', '{}', "
                             "'M', '{}', '{}');",
                             id, project_id, collection_id, s.version, s.execution, s.transaction, admin, s.function,
                             status));
    return id;
  }

  static std::string seed_patch(const std::string& version, const std::string& when) {
    const std::string id = new_id();
    catalog_.sql(fmt::format("INSERT INTO function_patches VALUES ('{}', '{}', '{}', (SELECT function_id FROM "
                             "functions WHERE id = '{}'), '{}', 'z', '{}', '{{}}', '', now() + interval '{}', '{}', "
                             "'A');",
                             id, project_id, version, version, collection_id, new_id(), when, admin));
    return id;
  }

  struct Call {
    Outcome outcome;
    bool woken = false;
    // What the wake asks the scheduler's next read to look at.
    qx::functions::SchedulerReadScope scope;
  };

  static Call replay(const std::string& run, const UserId& user = developer) {
    std::optional<Call> out;
    run_async([&]() -> asio::awaitable<int> {
      auto pool = co_await catalog_.open_serving(4);
      auto rbac = std::make_shared<qx::authz::SqlRbacSource>(
          std::make_shared<const qx::authz::RbacRegistry>(qx::authz::RbacRegistry::with_core_kinds()), pool);
      auto notify = std::make_shared<SchedulerNotify>();
      (void)notify->take_read_scope(); // the loop's first read, of every waiting run, is behind it
      ReplayService service = qx::runs::logical_function_run_replay_service(pool, rbac, notify);
      records::CreateRequest<records::LogicalFunctionRunParam> request{
          records::RequestContext::for_session(AccessTokenId::new_id(), user),
          records::LogicalFunctionRunParam{LogicalFunctionRunId::parse(run).value()},
          {}};
      auto outcome = co_await service.call(std::move(request));
      auto woken = co_await (notify->scheduler_notified() || wait_for(20ms));
      out.emplace(Call{std::move(outcome), woken.index() == 0, notify->take_read_scope()});
      co_return 0;
    });
    return std::move(*out);
  }

  static asio::awaitable<void> wait_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }

  static Rows rows(const std::string& query, const std::string& id) {
    return catalog_.texts(query, std::vector<qx::database::PgParam>{id});
  }
  static Rows attempts_of(const SeededRun& s) {
    return rows("SELECT id, status, function_version_id, coalesce(function_version_patch_id, '-'), project_id, "
                "collection_id, function_id, transaction_id, trigger, triggered_by_id, coalesce(dispatched_on::text, "
                "'-') FROM physical_function_runs WHERE execution_id = $1 ORDER BY triggered_on, id",
                s.execution);
  }

  static inline qx::testing::TestCatalog catalog_;
  static inline const std::string project_id = new_id();
  static inline const std::string group_id = new_id();
  static inline const std::string collection_id = new_id();
  static inline const std::string plain_collection_id = new_id();
  static inline const UserId developer = UserId::new_id();
  static inline const UserId viewer = UserId::new_id();
};

TEST_F(Replay, MintsOneRequestedAttemptWithATableDataVersionPerTableAndLeavesTheRunAlone) {
  const SeededRun s = seed_run({.tables = 3, .null_position_last = true});
  const Rows pointers_before = rows("SELECT id, status, physical_function_run_id FROM logical_function_run_pointers "
                                    "WHERE logical_function_run_id = $1",
                                    s.run);

  Call call = replay(s.run);
  ASSERT_TRUE(call.outcome) << call.outcome.error().message();
  const auto& answer = call.outcome->data;
  EXPECT_EQ(answer.logical_function_run_id.text(), s.run);
  EXPECT_EQ(answer.previous_function_run_id.text(), s.attempt);
  EXPECT_EQ(answer.function_version_id.text(), s.version);
  EXPECT_TRUE(call.woken);
  // The new attempt made no run ready: the tick finds it among the attempts waiting for a worker.
  EXPECT_FALSE(call.scope.every_run);
  EXPECT_TRUE(call.scope.done.empty());
  EXPECT_TRUE(call.scope.executions.empty());
  EXPECT_EQ(
      dxo::to_json_text(answer),
      fmt::format(R"({{"logical_function_run_id":"{}","previous_function_run_id":"{}","new_function_run_id":"{}",)"
                  R"("function_version_id":"{}"}})",
                  s.run, s.attempt, answer.new_function_run_id.json_text(), s.version));

  const std::string minted(answer.new_function_run_id.text());
  EXPECT_EQ(
      attempts_of(s),
      (Rows{{s.attempt, "D", s.version, "-", project_id, collection_id, s.function, s.transaction, "M", admin, "-"},
            {minted, "RR", s.version, "-", project_id, collection_id, s.function, s.transaction, "M", admin, "-"}}));
  // One per table, in table row id order descending (the rows were inserted with growing ids).
  const Rows versions = rows("SELECT table_id, name, function_version_id, coalesce(function_version_patch_id, '-'), "
                             "execution_id, transaction_id, function_param_pos::text, base_path, "
                             "coalesce(has_data::text, '-'), coalesce(row_count::text, '-') FROM "
                             "physical_table_data_versions WHERE physical_function_run_id = $1 ORDER BY id",
                             minted);
  const auto version_row = [&](int i, const std::string& position) {
    return std::vector<std::string>{s.tables[static_cast<std::size_t>(i)],
                                    "t" + std::to_string(i),
                                    s.version,
                                    "-",
                                    s.execution,
                                    s.transaction,
                                    position,
                                    "/own",
                                    "-",
                                    "-"};
  };
  EXPECT_EQ(versions, (Rows{version_row(2, "0"), version_row(1, "2"), version_row(0, "1")}));
  // The new attempt's versions are triggered with it.
  EXPECT_EQ(rows("SELECT count(*) FROM physical_table_data_versions v JOIN physical_function_runs r ON r.id = "
                 "v.physical_function_run_id WHERE r.id = $1 AND v.triggered_on = r.triggered_on",
                 minted),
            (Rows{{"3"}}));

  EXPECT_EQ(rows("SELECT status FROM logical_function_runs WHERE id = $1", s.run), (Rows{{"D"}}));
  EXPECT_EQ(rows("SELECT id, status, physical_function_run_id FROM logical_function_run_pointers WHERE "
                 "logical_function_run_id = $1",
                 s.run),
            pointers_before);

  // The new attempt is requested: a second replay is refused naming it.
  Call again = replay(s.run);
  ASSERT_FALSE(again.outcome);
  EXPECT_EQ(again.outcome.error().code(), "ReplayError::0003");
  EXPECT_EQ(again.outcome.error().message(),
            fmt::format("LFR [{}] has an in-flight attempt [{}] (status Requested); cannot replay until it finishes",
                        s.run, answer.new_function_run_id.text()));
  EXPECT_FALSE(again.woken);
  EXPECT_EQ(attempts_of(s).size(), 2U);
}

TEST_F(Replay, OnlyFinishedRunsAreReplayed) {
  struct Case {
    std::string status;
    std::string name;
  };
  const std::vector<Case> finished{
      {"D", "Done"}, {"F", "Failed"}, {"C", "Committed"}, {"X", "Canceled"}, {"Y", "Yanked"}};
  for (const Case& c : finished) {
    const SeededRun s = seed_run({.status = c.status, .tables = 0});
    Call call = replay(s.run);
    ASSERT_TRUE(call.outcome) << c.name << ": " << call.outcome.error().message();
    EXPECT_EQ(attempts_of(s).size(), 2U) << c.name;
    EXPECT_EQ(rows("SELECT status FROM logical_function_runs WHERE id = $1", s.run), (Rows{{c.status}})) << c.name;
  }
  const std::vector<Case> unfinished{{"S", "Scheduled"}, {"RR", "Requested"}, {"RS", "ReScheduled"},
                                     {"R", "Running"},   {"E", "Error"},      {"H", "OnHold"}};
  for (const Case& c : unfinished) {
    const SeededRun s = seed_run({.status = c.status, .tables = 1});
    Call call = replay(s.run);
    ASSERT_FALSE(call.outcome) << c.name;
    EXPECT_EQ(call.outcome.error().code(), "ReplayError::0001") << c.name;
    EXPECT_EQ(call.outcome.error().api_error(), qx::ApiError::InputError);
    EXPECT_EQ(call.outcome.error().message(),
              fmt::format("LFR [{}] status [{}] is not terminal; cannot replay an in-flight run", s.run, c.name));
    EXPECT_EQ(attempts_of(s).size(), 1U) << c.name;
    EXPECT_FALSE(call.woken) << c.name;
  }
}

TEST_F(Replay, RefusesRunsNotBoundOrWithAnAttemptInFlight) {
  struct Case {
    std::string name;
    RunShape shape;
    std::optional<std::string> other_attempt; // status of a newer attempt of the same function
    qx::ApiError kind;
    std::string code;
    std::string message; // {0} the run, {1} the newer attempt
  };
  const std::vector<Case> cases{
      {"pending pointer",
       {.pointer = "P", .pointer_has_attempt = false},
       std::nullopt,
       qx::ApiError::InputError,
       "ReplayError::0000",
       "LFR [{0}] is not Bound to a finished function run; nothing to replay"},
      {"voided pointer",
       {.pointer = "V", .pointer_has_attempt = false},
       std::nullopt,
       qx::ApiError::InputError,
       "ReplayError::0000",
       "LFR [{0}] is not Bound to a finished function run; nothing to replay"},
      {"no pointer",
       {.pointer = std::nullopt},
       std::nullopt,
       qx::ApiError::NotFound,
       "SqlError::1001",
       "[Logical Function Run Pointer] The requested entity was not found"},
      {"requested attempt",
       {},
       "RR",
       qx::ApiError::InputError,
       "ReplayError::0003",
       "LFR [{0}] has an in-flight attempt [{1}] (status Requested); cannot replay until it finishes"},
      {"dispatched attempt",
       {},
       "DP",
       qx::ApiError::InputError,
       "ReplayError::0003",
       "LFR [{0}] has an in-flight attempt [{1}] (status Dispatched); cannot replay until it finishes"},
      {"running attempt",
       {},
       "R",
       qx::ApiError::InputError,
       "ReplayError::0003",
       "LFR [{0}] has an in-flight attempt [{1}] (status Running); cannot replay until it finishes"},
  };
  for (const Case& c : cases) {
    const SeededRun s = seed_run(c.shape);
    const std::string other = c.other_attempt ? seed_attempt(s, *c.other_attempt) : std::string();
    const std::size_t before = attempts_of(s).size();
    Call call = replay(s.run);
    ASSERT_FALSE(call.outcome) << c.name;
    EXPECT_EQ(call.outcome.error().api_error(), c.kind) << c.name;
    EXPECT_EQ(call.outcome.error().code(), c.code) << c.name;
    EXPECT_EQ(call.outcome.error().message(), fmt::format(fmt::runtime(c.message), s.run, other)) << c.name;
    EXPECT_EQ(attempts_of(s).size(), before) << c.name;
  }

  // Finished attempts of the same function do not block; the bound attempt itself is never in the way.
  const SeededRun s = seed_run({});
  seed_attempt(s, "F");
  seed_attempt(s, "E");
  EXPECT_TRUE(replay(s.run).outcome);
}

TEST_F(Replay, RunsThePlannedVersionOrThePatchParentWithItsNewestPatchAsOfNow) {
  const SeededRun first = seed_run({.tables = 1, .version_base_path = "/fn", .collection = plain_collection_id});
  const std::string older = seed_patch(first.version, "-2 days");
  const std::string newest = seed_patch(first.version, "-1 day");
  seed_patch(first.version, "1 day"); // not defined yet at the request's time

  // Planned with the version, and with its older patch: both run the parent with the newest patch.
  const SeededRun by_patch =
      seed_run({.tables = 0, .collection = plain_collection_id, .planned = older, .version = first.version});
  for (const SeededRun* s : {&first, &by_patch}) {
    Call call = replay(s->run);
    ASSERT_TRUE(call.outcome) << call.outcome.error().message();
    EXPECT_EQ(call.outcome->data.function_version_id.text(), newest);
    const std::string minted(call.outcome->data.new_function_run_id.text());
    EXPECT_EQ(
        rows("SELECT function_version_id, function_version_patch_id FROM physical_function_runs WHERE id = $1", minted),
        (Rows{{first.version, newest}}));
    EXPECT_EQ(rows("SELECT function_version_id, function_version_patch_id, base_path FROM "
                   "physical_table_data_versions WHERE physical_function_run_id = $1",
                   minted),
              (Rows{{first.version, newest, "/fn"}}));
  }

  // Neither a version nor a patch: not found naming the patch.
  const SeededRun lost = seed_run({.tables = 0, .planned = new_id()});
  Call call = replay(lost.run);
  ASSERT_FALSE(call.outcome);
  EXPECT_EQ(call.outcome.error().code(), "SqlError::1001");
  EXPECT_EQ(call.outcome.error().message(), "[Function Patch] The requested entity was not found");
}

TEST_F(Replay, TablesWithoutABasePathTakeTheProjectsAndViewersAreRefusedFirst) {
  const SeededRun s = seed_run({.tables = 1, .collection = plain_collection_id});
  Call refused = replay(s.run, viewer);
  ASSERT_FALSE(refused.outcome);
  EXPECT_EQ(refused.outcome.error().code(), "RbacError::3000");
  // Refused before the run's checks: an unfinished run answers the same.
  const SeededRun running = seed_run({.status = "R", .tables = 0});
  EXPECT_EQ(replay(running.run, viewer).outcome.error().code(), "RbacError::3000");

  Call call = replay(s.run);
  ASSERT_TRUE(call.outcome) << call.outcome.error().message();
  EXPECT_EQ(rows("SELECT base_path FROM physical_table_data_versions WHERE physical_function_run_id = $1",
                 std::string(call.outcome->data.new_function_run_id.text())),
            (Rows{{"/p1"}}));

  Call missing = replay(new_id());
  ASSERT_FALSE(missing.outcome);
  EXPECT_EQ(missing.outcome.error().code(), "SqlError::1001");
  EXPECT_EQ(missing.outcome.error().message(), "[Logical Function Run] The requested entity was not found");
}

} // namespace logical_replay_test
