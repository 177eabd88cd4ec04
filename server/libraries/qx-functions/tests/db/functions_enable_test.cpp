// Enabling and disabling a function through its service envelope, on an installed catalog with the
// application role's serving pools: new versions with their tables and workers, the answer, the
// refusals, and the scheduler woken only once the new version is committed.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/authz/rbac/registry.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/database/pg.hpp"
#include "qx/functions/enable.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"

namespace functions_enable_test {

namespace records = qx::records;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qx::objects;
using namespace asio::experimental::awaitable_operators;
using qx::Result;
using qx::functions::FunctionEnableService;
using qx::functions::SchedulerNotify;
using qx::testing::run_async;
using Outcome = Result<FunctionEnableService::Response>;
using Rows = std::vector<std::vector<std::string>>;

const std::string admin(qx::schema::admin_user_id);
const std::string sys(qx::schema::system_user_id);

std::string new_id() { return Id::new_id().to_text(); }

// One project with a collection "sales" and two users: a developer of the project and a viewer.
class FunctionEnable : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The server seeds these generators from the catalog at start-up.
    (void)FunctionVersionId::init(std::nullopt);
    (void)WorkerId::init(std::nullopt);
    catalog_ = qx::testing::TestCatalog::installed("fn_enable");
    const std::string group = new_id(), dev_role = new_id(), view_role = new_id();
    catalog_.sql(fmt::format(
        "INSERT INTO projects VALUES ('{p}', 'one', '', '/p1', now(), '{a}', now(), '{a}', NULL);"
        "INSERT INTO groups VALUES ('{g}', '{p}', 'g', '', now(), '{a}', now(), '{a}', false);"
        "INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on, "
        "modified_by_id, group_id, collection_type) VALUES ('{c}', '{p}', 'sales', '', now(), '{a}', now(), '{a}', "
        "'{g}', 'F');"
        "INSERT INTO users VALUES ('{dev}', 'dev', 'U', NULL, now(), '{s}', now(), '{s}', '-', now(), false, true, "
        "false), ('{viewer}', 'viewer', 'U', NULL, now(), '{s}', now(), '{s}', '-', now(), false, true, false);"
        "INSERT INTO roles VALUES ('{dr}', 'devs', 'R', now(), '{s}', now(), '{s}', 'custom', NULL, false), "
        "('{vr}', 'viewers', 'R', now(), '{s}', now(), '{s}', 'custom', NULL, false);"
        "INSERT INTO permissions VALUES ('{pd}', '{dr}', 'develop_project', 'project', '{p}', '{s}', now(), false), "
        "('{pv}', '{vr}', 'view_project', 'project', '{p}', '{s}', now(), false);"
        "INSERT INTO users_roles VALUES ('{ud}', '{dev}', '{dr}', now(), '{s}', false), "
        "('{uv}', '{viewer}', '{vr}', now(), '{s}', false);",
        fmt::arg("p", project_id), fmt::arg("a", admin), fmt::arg("s", sys), fmt::arg("g", group),
        fmt::arg("c", collection_id), fmt::arg("dev", developer.to_text()), fmt::arg("viewer", viewer.to_text()),
        fmt::arg("dr", dev_role), fmt::arg("vr", view_role), fmt::arg("pd", new_id()), fmt::arg("pv", new_id()),
        fmt::arg("ud", new_id()), fmt::arg("uv", new_id())));
  }

  // A function "name" with one version, enabled, its output tables and its workers (type, status,
  // configuration); the function's id.
  struct Seeded {
    std::string function_id;
    std::string version_id;
    std::vector<std::string> table_ids;
    std::vector<std::string> worker_ids;
  };
  static Seeded seed_function(const std::string& name, int tables,
                              const std::vector<std::pair<std::string, std::string>>& workers) {
    Seeded s{new_id(), new_id(), {}, {}};
    std::string statements = fmt::format(
        "INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, "
        "function_id, stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, defined_by_id, "
        "status, enabled) VALUES ('{}', '{}', '{}', '{}', 'd', 'T', '{{}}', '{}', '{}', '/', 'V1', '{}', 'x', "
        "now() - interval '1 day', '{}', 'A', true);",
        s.version_id, project_id, collection_id, name, s.function_id, new_id(), new_id(), admin);
    for (int i = 0; i < tables; ++i) {
      s.table_ids.push_back(new_id());
      statements += fmt::format(
          "INSERT INTO tables (id, project_id, collection_id, table_id, name, function_id, function_version_id, "
          "function_param_pos, private, partitioned, defined_on, defined_by_id, status, table_type) VALUES ('{}', "
          "'{}', '{}', '{}', '{}_t{}', '{}', '{}', {}, false, false, now() - interval '1 day', '{}', 'A', 'R');",
          new_id(), project_id, collection_id, s.table_ids.back(), name, i, s.function_id, s.version_id, i, admin);
    }
    for (const auto& [type, status] : workers) {
      s.worker_ids.push_back(new_id());
      statements += fmt::format(
          "INSERT INTO workers (id, project_id, collection_id, function_version_id, message_status, status, "
          "worker_type, worker_enabled, worker_config) VALUES ('{}', '{}', '{}', '{}', 'N', '{}', '{}', true, "
          "'{{\"k\": \"{}\", \"mask\": \"0 * * * *\"}}');",
          s.worker_ids.back(), project_id, collection_id, s.version_id, status, type, type);
    }
    catalog_.sql(statements);
    return s;
  }

  struct Call {
    Outcome outcome;
    bool woken = false;                      // a wake-up was left for the request loop
    std::optional<std::string> seen_on_wake; // versions of the function a waiter saw when woken
  };

  // Calls the service as the user; a waiter on the request loop's signal counts the function's
  // versions from another connection the moment it is woken.
  static Call enable(const std::string& function, bool enabled, const UserId& user,
                     const std::string& counted_function_id = "") {
    std::optional<Call> out;
    run_async([&]() -> asio::awaitable<int> {
      auto executor = co_await asio::this_coro::executor;
      auto pool = co_await catalog_.open_serving(4);
      auto rbac = std::make_shared<qx::authz::SqlRbacSource>(
          std::make_shared<const qx::authz::RbacRegistry>(qx::authz::RbacRegistry::with_core_kinds()), pool);
      auto notify = std::make_shared<SchedulerNotify>();
      FunctionEnableService service = qx::functions::function_enable_service(pool, rbac, notify);

      std::optional<std::string> seen;
      bool waiter_done = false;
      // The waiter gives up once the call has returned: a wake-up comes before that or not at all.
      asio::steady_timer returned(executor, std::chrono::steady_clock::time_point::max());
      asio::co_spawn(
          executor,
          [&]() -> asio::awaitable<void> {
            auto woken =
                co_await (notify->scheduler_notified() || returned.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (woken.index() == 0) {
              auto c = co_await catalog_.connect();
              const std::vector<qx::database::PgParam> params{counted_function_id};
              auto rows = co_await c->query("SELECT count(*) FROM functions WHERE function_id = $1", params);
              seen = std::string(rows.value().value(0, 0));
            }
            waiter_done = true;
          },
          asio::detached);

      records::UpdateRequest<records::FunctionParam, records::FunctionEnable> request{
          records::RequestContext::for_session(AccessTokenId::new_id(), user),
          records::FunctionParam{CollectionIdName::parse("sales").value(), FunctionIdName::parse(function).value()},
          records::FunctionEnable{Enabled(enabled)}};
      qx::tower::ScopedRequest<decltype(request)> scoped{std::move(request), ProjectId::parse(project_id).value()};
      auto outcome = co_await service.call(std::move(scoped));
      // A wake-up raised by the call reaches the waiter through the queue: let it through first.
      co_await asio::post(executor, asio::use_awaitable);
      returned.cancel();
      while (!waiter_done)
        co_await wait_for(5ms);
      // A wake-up the waiter did not take stays as the signal's permit.
      auto left = co_await (notify->scheduler_notified() || wait_for(20ms));
      out.emplace(Call{std::move(outcome), seen.has_value() || left.index() == 0, seen});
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
  static std::string count(const std::string& table) { return catalog_.column("SELECT count(*) FROM " + table).at(0); }

  static inline qx::testing::TestCatalog catalog_;
  static inline const std::string project_id = new_id();
  static inline const std::string collection_id = new_id();
  static inline const UserId developer = UserId::new_id();
  static inline const UserId viewer = UserId::new_id();
};

TEST_F(FunctionEnable, DisablingThenEnablingWritesNewVersionsWithTablesAndWorkers) {
  const Seeded f = seed_function("loader", 2, {{"CT", "R"}, {"ST", "F"}});
  const std::string triggers_before = count("triggers"), dependencies_before = count("dependencies");

  // Disabled by name, enabled again by "~" and the function's id.
  std::vector<std::string> versions{f.version_id};
  for (const auto& [reference, enabled] :
       std::vector<std::pair<std::string, bool>>{{"loader", false}, {"~" + f.function_id, true}}) {
    Call call = enable(reference, enabled, developer, f.function_id);
    ASSERT_TRUE(call.outcome) << reference << ": " << call.outcome.error().message();
    const records::Function& answer = call.outcome->data;
    const std::string previous = versions.back();
    // The stored text: the dated id with its counter zero-padded.
    const std::string version(answer.id.text());
    versions.push_back(version);
    EXPECT_NE(version, previous);
    EXPECT_EQ(answer.enabled, enabled);
    EXPECT_EQ(answer.function_id.to_text(), f.function_id);
    EXPECT_EQ(answer.name, "loader");
    EXPECT_EQ(answer.collection, "sales");
    EXPECT_EQ(answer.defined_by_id, developer);
    EXPECT_EQ(answer.defined_by, "dev");
    EXPECT_EQ(answer.description, "d");

    // The new version is the current one, stamped by the request like its tables.
    EXPECT_EQ(
        rows("SELECT id, enabled::text, defined_by_id FROM functions_current WHERE function_id = $1", f.function_id),
        (Rows{{version, enabled ? "true" : "false", developer.to_text()}}));
    EXPECT_EQ(rows("SELECT count(*) FROM tables t JOIN functions f ON f.id = $1 WHERE t.function_version_id = f.id "
                   "AND t.defined_on = f.defined_on AND t.defined_by_id = f.defined_by_id",
                   version),
              (Rows{{"2"}}));

    // Tables: the same table ids, new row ids; the previous version keeps its own rows.
    const Rows old_tables = rows("SELECT table_id, name, function_param_pos::text, id FROM tables WHERE "
                                 "function_version_id = $1 ORDER BY table_id",
                                 previous);
    const Rows new_tables = rows("SELECT table_id, name, function_param_pos::text, id FROM tables WHERE "
                                 "function_version_id = $1 ORDER BY table_id",
                                 version);
    ASSERT_EQ(new_tables.size(), 2u);
    ASSERT_EQ(old_tables.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(std::vector(new_tables[i].begin(), new_tables[i].begin() + 3),
                std::vector(old_tables[i].begin(), old_tables[i].begin() + 3));
      EXPECT_NE(new_tables[i][3], old_tables[i][3]);
    }

    // Workers: every previous worker gets a successor carrying the new flag.
    EXPECT_EQ(rows("SELECT worker_type, status, message_status, worker_enabled::text, worker_config, project_id, "
                   "collection_id, execution_id IS NULL FROM workers WHERE function_version_id = $1 ORDER BY "
                   "worker_type",
                   version),
              (Rows{{"CT", "S", "N", enabled ? "true" : "false", R"({"k": "CT", "mask": "0 * * * *"})", project_id,
                     collection_id, "t"},
                    {"ST", "S", "N", enabled ? "true" : "false", R"({"k": "ST", "mask": "0 * * * *"})", project_id,
                     collection_id, "t"}}));

    // Woken once, after the new version was committed.
    EXPECT_TRUE(call.woken);
    EXPECT_EQ(call.seen_on_wake, std::to_string(versions.size()));
  }

  // Scheduled and running workers were stopped; later statuses were left alone.
  EXPECT_EQ(
      rows("SELECT worker_type, status FROM workers WHERE function_version_id = $1 ORDER BY worker_type", f.version_id),
      (Rows{{"CT", "SPS"}, {"ST", "F"}}));
  EXPECT_EQ(
      rows("SELECT worker_type, status FROM workers WHERE function_version_id = $1 ORDER BY worker_type", versions[1]),
      (Rows{{"CT", "SPS"}, {"ST", "SPS"}}));
  EXPECT_EQ(rows("SELECT count(*) FROM functions WHERE function_id = $1", f.function_id), (Rows{{"3"}}));
  EXPECT_EQ(count("triggers"), triggers_before);
  EXPECT_EQ(count("dependencies"), dependencies_before);
}

TEST_F(FunctionEnable, EnablingAnEnabledFunctionWithoutWorkersStillWritesAVersion) {
  const Seeded f = seed_function("plain", 0, {});
  Call call = enable("plain", true, developer, f.function_id);
  ASSERT_TRUE(call.outcome) << call.outcome.error().message();
  EXPECT_TRUE(call.outcome->data.enabled);
  EXPECT_NE(call.outcome->data.id.text(), f.version_id);
  EXPECT_EQ(rows("SELECT count(*) FROM functions WHERE function_id = $1", f.function_id), (Rows{{"2"}}));
  EXPECT_EQ(
      rows("SELECT count(*) FROM workers WHERE function_version_id = $1", std::string(call.outcome->data.id.text())),
      (Rows{{"0"}}));
  EXPECT_TRUE(call.woken);
}

// Refusals and failures leave nothing written and wake nothing.
TEST_F(FunctionEnable, FailuresWriteNothingAndWakeNothing) {
  const Seeded f = seed_function("guarded", 1, {{"CT", "R"}});
  // A table row the service cannot read back fails the request after the new version was inserted.
  const Seeded broken = seed_function("broken", 1, {{"CT", "R"}});
  catalog_.sql("UPDATE tables SET table_type = 'ZZ' WHERE function_version_id = '" + broken.version_id + "';");
  // A disabled version of "doomed" passes every step and is refused by the database at commit.
  const Seeded doomed = seed_function("doomed", 1, {{"CT", "R"}});
  catalog_.sql("CREATE FUNCTION refuse_doomed() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.name = 'doomed' "
               "AND NOT NEW.enabled THEN RAISE EXCEPTION 'doomed at commit'; END IF; RETURN NEW; END $$;"
               "CREATE CONSTRAINT TRIGGER refuse_doomed AFTER INSERT ON functions DEFERRABLE INITIALLY DEFERRED "
               "FOR EACH ROW EXECUTE FUNCTION refuse_doomed();");

  struct Case {
    std::string reference;
    UserId user;
    const Seeded* function; // whose worker rows must stay as they were
    std::string code;       // empty: any failure will do
    std::optional<qx::ApiError> kind;
  };
  const std::vector<Case> cases{
      {"nothing_here", developer, &f, "SqlError::1001", qx::ApiError::NotFound},
      {"~" + FunctionId::new_id().to_text(), developer, &f, "SqlError::1001", qx::ApiError::NotFound},
      {"guarded", viewer, &f, "RbacError::3000", std::nullopt},
      {"guarded", UserId::new_id(), &f, "RbacError::3000", std::nullopt},
      {"broken", developer, &broken, "", std::nullopt},
      {"doomed", developer, &doomed, "", qx::ApiError::InternalError},
  };
  for (const Case& c : cases) {
    const std::string functions_before = count("functions"), tables_before = count("tables"),
                      workers_before = count("workers");
    const std::string statuses = "SELECT id, status FROM workers WHERE function_version_id = $1 ORDER BY id";
    const Rows workers = rows(statuses, c.function->version_id);
    Call call = enable(c.reference, false, c.user, c.function->function_id);
    ASSERT_FALSE(call.outcome) << c.reference;
    if (!c.code.empty()) {
      EXPECT_EQ(call.outcome.error().code(), c.code) << c.reference << ": " << call.outcome.error().message();
    }
    if (c.kind) {
      EXPECT_EQ(call.outcome.error().api_error(), *c.kind) << c.reference;
    }
    EXPECT_EQ(count("functions"), functions_before) << c.reference;
    EXPECT_EQ(count("tables"), tables_before) << c.reference;
    EXPECT_EQ(count("workers"), workers_before) << c.reference;
    EXPECT_EQ(rows(statuses, c.function->version_id), workers) << c.reference;
    EXPECT_FALSE(call.woken) << c.reference;
  }
}

// A cron schedule stored before schedules were judged at registration is judged when its function is
// to run again; switching the function off always works, and keeps the text as it is.
TEST_F(FunctionEnable, AStoredCronScheduleIsJudgedWhenItsFunctionIsEnabled) {
  const Seeded f = seed_function("stale", 0, {{"CT", "SP"}});
  catalog_.sql("UPDATE workers SET worker_config = '{\"mask\": \"every minute\"}' WHERE function_version_id = '" +
               f.version_id + "';");
  const std::string functions_before = count("functions"), workers_before = count("workers");
  Call refused = enable("stale", true, developer, f.function_id);
  ASSERT_FALSE(refused.outcome);
  EXPECT_EQ(refused.outcome.error().code(), "RegisterFunctionError::0011");
  EXPECT_EQ(refused.outcome.error().api_error(), qx::ApiError::InputError);
  EXPECT_EQ(refused.outcome.error().message(),
            "Invalid cron trigger configuration: \"mask\" is not valid: Invalid cron expression: expected 5 fields "
            "(minute, hour, day of month, month, day of week), found 2");
  EXPECT_EQ(count("functions"), functions_before);
  EXPECT_EQ(count("workers"), workers_before);
  EXPECT_FALSE(refused.woken);

  Call disabled = enable("stale", false, developer, f.function_id);
  ASSERT_TRUE(disabled.outcome) << disabled.outcome.error().message();
  EXPECT_EQ(rows("SELECT worker_enabled::text, worker_config FROM workers WHERE function_version_id = $1",
                 std::string(disabled.outcome->data.id.text())),
            (Rows{{"false", R"({"mask": "every minute"})"}}));
}

} // namespace functions_enable_test
