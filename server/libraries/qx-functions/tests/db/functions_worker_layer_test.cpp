// The workers layer after a function version was stored: the requested worker, none, carried-over
// successors, the stop of the previous version's workers and the refusal of several workers.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/common/logging.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/database/pg.hpp"
#include "qx/functions/worker_layer.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/log_capture.hpp"

namespace functions_worker_layer_test {

namespace asio = boost::asio;
using namespace qx::objects;
using qx::Result;
using qx::functions::RequestedWorkers;
using qx::testing::run_async;
using Db = qx::database::DomainConnection<qx::database::Apiserver>;
using Rows = std::vector<std::vector<std::string>>;

// Stands in every created-by, modified-by and defined-by column of the rows seeded below.
const std::string admin(qx::schema::admin_user_id);

// A fresh id on each call keeps the rows of different tests and cases apart in the catalog they
// share.
std::string new_id() { return Id::new_id().to_text(); }

// Runs the layer against real rows. A test stores function versions with version(), hands one or
// two of them to run(), and reads the outcome back with workers_of() and from the captured log.
// The catalog, project and collection are set up once and shared by the suite; no test cleans up,
// since each works on versions with ids of its own and looks at workers by version id.
class WorkerLayer : public ::testing::Test {
protected:
  // The rows that version() refers to by project_id and collection_id are made here, once, before
  // the first test.
  static void SetUpTestSuite() {
    (void)WorkerId::init(std::nullopt);
    catalog_ = qx::testing::TestCatalog::installed("fn_workers");
    // The arguments are named so that new_id() for the group is evaluated once: the id in the
    // groups row and the group_id of the collection are then the same value. With two separate
    // calls they would differ.
    catalog_.sql(fmt::format(
        "INSERT INTO projects VALUES ('{p}', 'one', '', '/p1', now(), '{a}', now(), '{a}', NULL);"
        "INSERT INTO groups VALUES ('{g}', '{p}', 'g', '', now(), '{a}', now(), '{a}', false);"
        "INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on, "
        "modified_by_id, group_id, collection_type) VALUES ('{c}', '{p}', 'sales', '', now(), '{a}', now(), '{a}', "
        "'{g}', 'F');",
        fmt::arg("p", project_id), fmt::arg("a", admin), fmt::arg("g", new_id()), fmt::arg("c", collection_id)));
  }

  // A stored version of a function, with workers of the given type and status.
  static std::string version(bool enabled, const std::vector<std::pair<std::string, std::string>>& workers = {}) {
    // Kept in a variable because the function row, its worker rows and the caller all need the
    // same id.
    const std::string id = new_id();
    // The function_id is new on every call, so two stored versions share no function. What makes
    // one the predecessor of the other in these tests is only the id passed to run() as previous.
    // The doubled braces come out of the formatting as a plain {}.
    std::string statements = fmt::format(
        "INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, "
        "function_id, stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, defined_by_id, "
        "status, enabled) VALUES ('{}', '{}', '{}', 'f', '', 'T', '{{}}', '{}', '{}', '/', 'V1', '{}', 'x', now(), "
        "'{}', 'A', {});",
        id, project_id, collection_id, new_id(), new_id(), new_id(), admin, enabled);
    // The configuration names the worker's own type, so {"CT", "S"} is stored with {"of": "CT"},
    // which lets a test see that a successor took over its predecessor's configuration. The
    // workers are stored as enabled whatever the version's flag is, so a successor that reads
    // false cannot have copied the value.
    for (const auto& [type, status] : workers)
      statements += fmt::format("INSERT INTO workers (id, project_id, collection_id, function_version_id, "
                                "message_status, status, worker_type, worker_enabled, worker_config) VALUES ('{}', "
                                "'{}', '{}', '{}', 'N', '{}', '{}', true, '{{\"of\": \"{}\"}}');",
                                new_id(), project_id, collection_id, id, status, type, type);
    // The function's insert comes first in the text, ahead of the workers that carry its id.
    catalog_.sql(statements);
    return id;
  }

  // Runs the layer for the stored version; the new version's id, or the failure.
  static Result<FunctionVersionId> run(const std::optional<std::string>& previous, const std::string& stored,
                                       const RequestedWorkers& requested) {
    // Filled from inside the coroutine through the reference capture and read only after run_async
    // has returned. The optional leaves it empty until then, so no placeholder result has to be
    // made up.
    std::optional<Result<FunctionVersionId>> out;
    run_async([&]() -> asio::awaitable<int> {
      auto c = co_await catalog_.connect();
      Db db(*c);
      const auto& functions = qx::queries::relations::functions;
      // The row is read back by its key rather than built by hand, so the layer is given the
      // version as the catalog holds it, including the enabled flag.
      auto key = qx::queries::key_condition(functions, FunctionVersionId::parse(stored).value());
      qx::queries::Select select;
      select.columns(functions.columns).from(functions.name).where(std::move(key.value()));
      const qx::queries::SqlStatement statement = select.statement();
      auto row = (co_await qx::database::fetch_one_of<qx::records::FunctionDB>(db, "Function", statement)).value();
      std::optional<FunctionVersionId> previous_id;
      // Without a previous version the layer gets an empty optional, which is the case of a newly
      // registered function.
      if (previous)
        previous_id = FunctionVersionId::parse(*previous).value();
      const ProjectId project = ProjectId::parse(project_id).value();
      // The result is stored without being unwrapped, because several tests expect a failure and
      // inspect its message and code.
      out.emplace(co_await qx::functions::worker_layer(db, previous_id, row, project, requested));
      co_return 0;
    });
    return std::move(*out);
  }

  // Tests compare whole rows or pick columns by position: 1 is the status and 4 the configuration,
  // so a new column belongs at the end. The order by type and then status makes the result
  // independent of the order of insertion.
  static Rows workers_of(const std::string& version) {
    return catalog_.texts("SELECT worker_type, status, message_status, worker_enabled::text, worker_config, "
                          "project_id, collection_id FROM workers WHERE function_version_id = $1 ORDER BY "
                          "worker_type, status",
                          std::vector<qx::database::PgParam>{version});
  }

  // An empty argument gives a map without entries, which is not the same request as std::nullopt:
  // the former asks for no workers, the latter lets the previous version's workers be carried
  // over.
  static RequestedWorkers requested(const std::map<WorkerTypeDto, std::string>& entries) {
    std::map<WorkerTypeDto, WorkerConfig> out;
    for (const auto& [type, config] : entries)
      out.emplace(type, WorkerConfig::try_from(config).value());
    return out;
  }

  // Holds no installed catalog until SetUpTestSuite assigns one.
  static inline qx::testing::TestCatalog catalog_;
  // Drawn once per process, so the seeded rows, the stored versions and the project passed to the
  // layer agree.
  static inline const std::string project_id = new_id();
  static inline const std::string collection_id = new_id();
};

// The new worker takes its enabled flag from the function version: the disabled version yields
// "false", the enabled one "true". A missing map and an empty map both leave no rows, so only the
// log line tells these two paths apart.
TEST_F(WorkerLayer, ANewFunctionGetsTheRequestedWorkerOrNone) {
  // The expected rows follow the column order of workers_of().
  struct Case {
    std::string name;
    bool enabled;
    RequestedWorkers requested;
    Rows expected;
    std::string logged;
  };
  const std::string cron = R"({"mask": "0 * * * *"})";
  const std::vector<Case> cases{
      {"cron trigger, disabled function",
       false,
       requested({{WorkerTypeDto::CronTrigger, cron}}),
       {{"CT", "S", "N", "false", cron, project_id, collection_id}},
       "debug function.register: new worker created worker_type=CT"},
      {"stage trigger, enabled function",
       true,
       requested({{WorkerTypeDto::StageTrigger, "{}"}}),
       {{"ST", "S", "N", "true", "{}", project_id, collection_id}},
       "debug function.register: new worker created worker_type=ST"},
      {"no map", true, std::nullopt, {}, "debug Created 0 new workers."},
      {"empty map", true, requested({}), {}, "debug No workers specified."},
  };
  for (const Case& c : cases) {
    const std::string stored = version(c.enabled);
    // Created inside the loop and before the run, so each case is matched against its own log
    // lines and not those of an earlier case.
    qx::testing::LogCapture log({&qx::common::log_target("qx_services::function::layers::register")});
    auto ran = run(std::nullopt, stored, c.requested);
    ASSERT_TRUE(ran) << c.name << ": " << ran.error().message();
    EXPECT_EQ(ran->text(), stored) << c.name;
    EXPECT_EQ(workers_of(stored), c.expected) << c.name;
    EXPECT_TRUE(log.contains(c.logged)) << c.name << "\n" << log.text();
  }
}

// Six workers in six statuses are given to the previous version. S, RR and R become SPS, while D,
// F and SP stay as they were.
TEST_F(WorkerLayer, ANewVersionStopsScheduledAndRunningWorkersOfThePreviousOne) {
  const std::vector<std::pair<std::string, std::string>> previous_workers{{"CT", "S"}, {"CT", "RR"}, {"CT", "R"},
                                                                          {"CT", "D"}, {"CT", "F"},  {"CT", "SP"}};
  // With an empty map nothing is carried over; without a map every worker gets a successor.
  for (const bool carry_over : {false, true}) {
    // A new previous version for each round, because the first round changes the statuses of its
    // workers.
    const std::string previous = version(true, previous_workers);
    // The new version is disabled on purpose: its carried-over cron configurations, {"of": "CT"},
    // have no mask, and they would be judged if the version were enabled.
    const std::string stored = version(false);
    qx::testing::LogCapture log({&qx::common::log_target("qx_services::function::layers::register")});
    auto ran = run(previous, stored, carry_over ? std::nullopt : requested({}));
    ASSERT_TRUE(ran) << ran.error().message();
    Rows statuses;
    for (const auto& row : workers_of(previous))
      statuses.push_back({row[1]});
    // The rows come sorted by status, so the three untouched ones, D, F and SP, stand before the
    // three that became SPS.
    EXPECT_EQ(statuses, (Rows{{"D"}, {"F"}, {"SP"}, {"SPS"}, {"SPS"}, {"SPS"}}));
    EXPECT_TRUE(log.contains(fmt::format("Set stopped status in 3 workers for function version {}.", previous)))
        << log.text();
    EXPECT_TRUE(log.contains("Ignoring stop of worker")) << log.text();
    const std::string of_ct = R"({"of": "CT"})";
    const Rows successors = workers_of(stored);
    if (carry_over) {
      // All six get a successor, also those that were not stopped. Each starts at S with the old
      // configuration, and its flag is false because the new version is disabled, although the
      // predecessors were stored as enabled.
      EXPECT_EQ(successors, Rows(6, {"CT", "S", "N", "false", of_ct, project_id, collection_id}));
    } else {
      EXPECT_TRUE(successors.empty());
    }
  }
}

TEST_F(WorkerLayer, MoreThanOneRequestedWorkerIsRefused) {
  const std::string previous = version(true, {{"CT", "R"}});
  const std::string stored = version(true);
  qx::testing::LogCapture log({&qx::common::log_target("qx_services::function::layers::register")});
  // The cron entry has no mask and would be refused on its own with another code. The error
  // expected below is the one about several workers, so the number of entries is checked before
  // any schedule is judged.
  auto ran =
      run(previous, stored, requested({{WorkerTypeDto::CronTrigger, "{}"}, {WorkerTypeDto::StageTrigger, "{}"}}));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "Multiple workers are not supported.");
  EXPECT_EQ(ran.error().code(), "qx_services::function::layers::register::776");
  EXPECT_EQ(ran.error().api_error(), qx::ApiError::InputError);
  EXPECT_TRUE(log.contains("error Multiple workers specified. This is not supported.")) << log.text();
  // The refusal comes before any write: neither of the two requested workers has a row.
  EXPECT_TRUE(workers_of(stored).empty());
}

TEST_F(WorkerLayer, LongListsOfWorkersAreStoppedAndCarriedOverInChunks) {
  // Stage triggers are used because the new version is enabled: a carried-over cron worker with
  // the configuration version() writes would be judged and has no mask.
  const std::vector<std::pair<std::string, std::string>> many(130, {"ST", "S"});
  const std::string previous = version(true, many);
  const std::string stored = version(true);
  qx::testing::LogCapture log({&qx::common::log_target("qx_queries::primitives::chunked")});
  auto ran = run(previous, stored, std::nullopt);
  ASSERT_TRUE(ran) << ran.error().message();
  // Grouping by status makes a worker missed in one chunk visible: it would add a second row or
  // lower the count of 130.
  EXPECT_EQ(catalog_.texts("SELECT status, count(*) FROM workers WHERE function_version_id = $1 GROUP BY status",
                           std::vector<qx::database::PgParam>{previous}),
            (Rows{{"SPS", "130"}}));
  // The same count on the new version shows that each of the 130 got one successor, none lost or
  // doubled between chunks.
  EXPECT_EQ(catalog_.texts("SELECT status, count(*) FROM workers WHERE function_version_id = $1 GROUP BY status",
                           std::vector<qx::database::PgParam>{stored}),
            (Rows{{"S", "130"}}));
  EXPECT_TRUE(log.contains("Chunked query exceeded MAX_QUERY_PARAMS entity=Worker values=130")) << log.text();
}

// A cron trigger's schedule is judged before its row is written: a requested one always, a carried-over
// one when the new version is enabled. The text is stored as it came.
TEST_F(WorkerLayer, CronSchedulesAreJudgedBeforeTheyAreStored) {
  // Each case sets either carry or requested, not both. A case that is to be stored needs one of
  // them, since the expected configuration is taken from there.
  struct Case {
    std::string name;
    bool enabled;                     // the new version
    std::optional<std::string> carry; // a previous version's cron worker with this configuration
    RequestedWorkers requested;
    std::string refusal; // empty: stored
  };
  // Two words count as two fields, hence the "found 2" in the first refusal.
  const std::string words = R"({"mask": "every minute"})";
  // A refusal is compared as a prefix, so an entry may stop where the wording of the parser's own
  // message begins, as the bad start does.
  const std::vector<Case> cases{
      {"requested, a mask in words", false, std::nullopt, requested({{WorkerTypeDto::CronTrigger, words}}),
       "Invalid cron trigger configuration: \"mask\" is not valid: Invalid cron expression: expected 5 fields "
       "(minute, hour, day of month, month, day of week), found 2"},
      {"requested, no mask", true, std::nullopt, requested({{WorkerTypeDto::CronTrigger, R"({"cron": "* * * * *"})"}}),
       "Invalid cron trigger configuration: \"mask\" is required: a five-field cron expression such as "
       "\"*/5 * * * *\""},
      {"requested, seconds", true, std::nullopt,
       requested({{WorkerTypeDto::CronTrigger, R"({"mask": "* * * * * *"})"}}),
       "Invalid cron trigger configuration: \"mask\" is not valid: Invalid cron expression: expected 5 fields "
       "(minute, hour, day of month, month, day of week), found 6; a seconds field is not allowed"},
      {"requested, a bad start", true, std::nullopt,
       requested({{WorkerTypeDto::CronTrigger, R"({"mask": "* * * * *", "start": "soon"})"}}),
       "Invalid cron trigger configuration: \"start\" is not valid: "},
      {"requested, no object", true, std::nullopt, requested({{WorkerTypeDto::CronTrigger, R"(["* * * * *"])"}}),
       "Invalid cron trigger configuration: the configuration is sequence, not a JSON object; give a JSON object "
       "such as {\"mask\": \"*/5 * * * *\"}, with optional \"start\" and \"end\" date-times"},
      {"requested, kept as written", true, std::nullopt,
       requested({{WorkerTypeDto::CronTrigger, R"({"mask": " 0 9 * * mon ", "zone": "UTC"})"}}), ""},
      {"a stage trigger is not a schedule", true, std::nullopt,
       requested({{WorkerTypeDto::StageTrigger, R"({"mask": "nope"})"}}), ""},
      {"carried into an enabled version", true, words, std::nullopt, "Invalid cron trigger configuration: "},
      {"carried into a disabled version", false, words, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    std::optional<std::string> previous;
    if (c.carry) {
      // A worker at F is not stopped but still gets a successor, so the carried configuration
      // reaches the new version.
      previous = version(true, {{"CT", "F"}});
      // version() writes its own configuration, so the one under test replaces it afterwards. It
      // is pasted into a quoted SQL literal and therefore must not contain a single quote.
      catalog_.sql("UPDATE workers SET worker_config = '" + *c.carry + "' WHERE function_version_id = '" + *previous +
                   "';");
    }
    const std::string stored = version(c.enabled);
    auto ran = run(previous, stored, c.requested);
    if (c.refusal.empty()) {
      ASSERT_TRUE(ran) << c.name << ": " << ran.error().message();
      // The text must come back unchanged, including the outer blanks of " 0 9 * * mon " and the
      // extra "zone" key.
      const std::string expected = c.carry ? *c.carry : c.requested->begin()->second.str();
      // Fatal on purpose, since the next line indexes the first row.
      ASSERT_EQ(workers_of(stored).size(), 1u) << c.name;
      EXPECT_EQ(workers_of(stored)[0][4], expected) << c.name;
      continue;
    }
    ASSERT_FALSE(ran) << c.name;
    // Every refused schedule has this one code, whether requested or carried over; only the
    // message tells the causes apart.
    EXPECT_EQ(ran.error().code(), "RegisterFunctionError::0011") << c.name;
    EXPECT_EQ(ran.error().api_error(), qx::ApiError::InputError) << c.name;
    EXPECT_TRUE(ran.error().message().starts_with(c.refusal)) << c.name << ": " << ran.error().message();
    EXPECT_TRUE(workers_of(stored).empty()) << c.name;
  }
}

} // namespace functions_worker_layer_test
