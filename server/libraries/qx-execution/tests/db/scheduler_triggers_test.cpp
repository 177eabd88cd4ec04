// The trigger blocks of the request tick against a real catalog: which workers each block selects,
// the status and message status of the workers whose message was put, the messages the file queue
// holds afterwards, the workers left for the next tick, and the cluster forms of the messages.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "qx/bridge/provider.hpp"
#include "qx/common/logging.hpp"
#include "qx/execution/scheduler/triggers.hpp"
#include "qx/objects/clock.hpp"
#include "qx/queries/daos/scheduler.hpp"
#include "qx/runs/worker_input/message_builder.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/storage/storage.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/file_bridge.hpp"
#include "qx/testing/interleave.hpp"
#include "qx/testing/log_capture.hpp"

namespace scheduler_triggers_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sched = qx::execution::scheduler;
using namespace qx::objects;
using qx::testing::run_async;
using Db = qx::database::DomainConnection<qx::database::Apiserver>;
using Rows = std::vector<std::vector<std::string>>;

// Used for every author column of the seeded rows.
const std::string admin(qx::schema::admin_user_id);

// Random ids keep the seeded keys distinct without a table of constants; only the function version
// id is a fixed text.
std::string new_id() { return Id::new_id().to_text(); }

// The queue of a cluster runtime, which this build has no client for: it records what is put and
// refuses the ids it is told to.
class RecordingQueue final : public qx::bridge::MessageQueue {
public:
  // One accepted message with the id it was put under. The id is kept apart because the cluster
  // test looks its messages up by it.
  struct Put {
    std::string id;
    qx::bridge::OrchestratorMessage message;
  };
  std::vector<Put> puts;
  // Filled by a test before the tick. An id in here makes put fail and leaves no entry in puts, so
  // puts holds accepted messages only.
  std::set<std::string> refused;

  // The arguments are taken by value, so the coroutine owns them however long it is suspended. A
  // refusal comes back as an error value and not as an exception, which is the path the trigger
  // blocks must survive for one worker without losing the rest.
  asio::awaitable<std::expected<qx::bridge::QueuedMessage, qx::bridge::QueueError>>
  put(std::string id, qx::bridge::OrchestratorMessage message) override {
    if (refused.contains(id))
      co_return std::unexpected(qx::bridge::QueueError::backend("refused by the test"));
    // The message is copied here because the next statement moves it out. Swapping the two would
    // record an emptied message.
    puts.push_back({id, message});
    co_return qx::bridge::QueuedMessage{std::move(message), id, id + "_1", {}};
  }
  // Commit and rollback succeed without touching puts, so a test still sees each accepted message
  // after the tick.
  asio::awaitable<std::expected<void, qx::bridge::QueueError>> commit(const qx::bridge::QueuedMessage&) override {
    co_return std::expected<void, qx::bridge::QueueError>{};
  }
  asio::awaitable<std::expected<void, qx::bridge::QueueError>> rollback(const qx::bridge::QueuedMessage&) override {
    co_return std::expected<void, qx::bridge::QueueError>{};
  }
  // No message is ever held back from an earlier run, so a tick on this queue starts from a clean
  // slate.
  asio::awaitable<std::vector<qx::bridge::QueuedMessage>> locked_messages() override {
    co_return std::vector<qx::bridge::QueuedMessage>{};
  }
};

// A cluster bridge: the recording queue, the other components those of the local bridge.
class ClusterBridge final : public qx::bridge::BridgeProvider {
public:
  // Keeps a share of the local bridge, since the catalog, workspace and connection accessors hand
  // out references into it.
  explicit ClusterBridge(qx::bridge::BridgeProviderHandle local) : local_(std::move(local)) {}
  bool takes_supervisor_messages() const override { return false; }
  // Decides the status a stopped worker ends in: with true here the cluster test finds SP with
  // ended_on set, while a tick on the local bridge leaves SPR and no end time.
  bool stops_workers_at_once() const override { return true; }
  bool versions_name_connection_kind() const override { return true; }
  qx::bridge::ServerCatalog& catalog() override { return local_->catalog(); }
  qx::bridge::WorkerWorkspace& workspace() override { return local_->workspace(); }
  qx::bridge::ConnectionStore& connections() override { return local_->connections(); }
  // The same queue object the test holds through the public member, so what a tick puts can be
  // read back without a cast.
  qx::bridge::MessageQueue& messaging() override { return queue; }
  qx::bridge::WorkloadObserver* observer() override { return nullptr; }

  // Public so that a test can fill refused before the tick and read puts after it.
  RecordingQueue queue;

private:
  qx::bridge::BridgeProviderHandle local_;
};

// The mapping value of a key, or null.
const dxo::Node* member(const dxo::Node& node, std::string_view key) {
  // Keys and items are parallel vectors, so the index of a key is the index of its value, and the
  // first match wins. The pointer leads into the node and is valid only while that node lives.
  // Callers here dereference it directly, so they must ask for keys that the message is known to
  // have.
  for (std::size_t i = 0; i < node.keys.size(); ++i)
    if (node.keys[i] == key)
      return &node.items[i];
  return nullptr;
}

// Picks the lines by their leading level word, so captured lines of other levels do not disturb a
// comparison of the exact warnings.
std::vector<std::string> warnings(const qx::testing::LogCapture& capture) {
  std::vector<std::string> out;
  for (const std::string& line : capture.lines())
    if (line.starts_with("warning "))
      out.push_back(line);
  return out;
}

// One catalog serves the whole suite because installing it is shared work; the workers table, the
// folder, the bridge and the storage are renewed for each test. Tests create rows with worker(),
// run tick() and then compare worker_rows() with the files or puts that came out.
class TriggerBlocks : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    (void)WorkerId::init(std::nullopt);
    (void)FunctionVersionId::init(std::nullopt);
    // Must come before any other use of catalog_, which is only default constructed until this
    // assignment.
    catalog_ = qx::testing::TestCatalog::installed("sched_triggers");
    // The inserts run from the referenced row to the referring one: project, group, collection,
    // bundle, function version. The values 'sales', 'f', 'T', '/bundled' and '/staged' return in
    // the expected messages, so changing one here means changing those checks. The doubled braces
    // are the format escape for an empty JSON object.
    catalog_.sql(fmt::format(
        "INSERT INTO projects VALUES ('{p}', 'one', '', '/p1', now(), '{a}', now(), '{a}', NULL);"
        "INSERT INTO groups VALUES ('{g}', '{p}', 'g', '', now(), '{a}', now(), '{a}', false);"
        "INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on, "
        "modified_by_id, group_id, collection_type) VALUES ('{c}', '{p}', 'sales', '', now(), '{a}', now(), '{a}', "
        "'{g}', 'F');"
        "INSERT INTO bundles VALUES ('{b}', '{p}', '{c}', 'h', '/bundled', 'A', now(), '{a}');"
        "INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, "
        "function_id, stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, defined_by_id, "
        "status, enabled) VALUES ('{v}', '{p}', '{c}', 'f', '', 'T', '{{}}', '{f}', '{s}', '/staged', 'V1', '{b}', "
        "'x', now(), '{a}', 'A', true);",
        fmt::arg("p", project_id), fmt::arg("a", admin), fmt::arg("g", new_id()), fmt::arg("c", collection_id),
        fmt::arg("b", bundle_id), fmt::arg("v", version_id), fmt::arg("f", new_id()), fmt::arg("s", stage_id)));
  }

  void SetUp() override {
    // The catalog outlives a test, so workers of an earlier one would be selected by this test's
    // tick and add messages. The project, collection and version rows stay, as no test changes
    // them.
    catalog_.sql("DELETE FROM workers");
    // mkdtemp writes the final name over the six X characters in place, so the pattern has to be a
    // writable string; afterwards it holds the real path.
    std::string pattern = (fs::temp_directory_path() / "qx-triggers-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    // Created up front because planned() iterates this folder and would throw if it were absent,
    // and because one test drops files into it before any message is put.
    fs::create_directories(folder_ / "msg" / "planned");
    fs::create_directories(folder_ / "storage");
    // The bridge gets the connections folder, while its messages are found beside it under
    // msg/planned.
    local_ = qx::testing::make_file_bridge_provider(folder_ / "connections", blocking_);
    auto storage = qx::storage::Storage::create(std::vector<qx::storage::MountDef>{
        {.id = "root", .path = "/", .uri = "file://" + (folder_ / "storage").string() + "/", .options = std::nullopt}});
    ASSERT_TRUE(storage.has_value());
    // Held by pointer because the storage can be made only once the test's folder exists, which is
    // after the fixture's members are constructed.
    storage_ = std::make_unique<qx::storage::Storage>(std::move(*storage));
  }
  void TearDown() override {
    // The error code overload does not throw on a failed removal, so leftovers on disk cannot turn
    // a passing test into a failing one.
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  // A worker of the shared function version; its id text.
  static std::string worker(std::string_view type, std::string_view status, bool enabled = true,
                            std::optional<std::string> config = std::nullopt) {
    // Made here and not by the database, so the caller can later name the row, its message file
    // and its callback URL.
    const std::string id(WorkerId::new_id().text());
    // Each worker begins with message status N and null start and end times, the state from which
    // the tests read a change. The configuration is pasted between single quotes, so it must not
    // contain one itself; without a configuration the column is a real NULL and not an empty text.
    catalog_.sql(fmt::format("INSERT INTO workers (id, project_id, collection_id, function_version_id, "
                             "message_status, status, worker_type, worker_enabled, worker_config) VALUES ('{}', '{}', "
                             "'{}', '{}', 'N', '{}', '{}', {}, {});",
                             id, project_id, collection_id, version_id, status, type, enabled,
                             config ? "'" + *config + "'" : std::string("NULL")));
    return id;
  }

  // One query per id keeps the rows in the order of the argument, so expectations can be written
  // by position. An id without a row makes at(0) throw.
  static Rows worker_rows(const std::vector<std::string>& ids) {
    Rows out;
    for (const std::string& id : ids) {
      // The end time is compared as whole milliseconds since the epoch, which is free of time zone
      // and format: a tick at 1'700'000'000'000 reads back as "1700000000000". A null end time
      // becomes '-'.
      Rows one = catalog_.texts("SELECT status, message_status, COALESCE((extract(epoch FROM ended_on) * "
                                "1000)::bigint::text, '-') FROM workers WHERE id = $1",
                                std::vector<qx::database::PgParam>{id});
      out.push_back(one.at(0));
    }
    return out;
  }

  // File names only, sorted because directory iteration has no defined order.
  std::vector<std::string> planned() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_ / "msg" / "planned"))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Reads the whole file and parses it back into a request message. The name must be that of a
  // readable message file. The check is an EXPECT because gtest's ASSERT macros return without a
  // value and so do not fit a function that returns one.
  qx::bridge::RequestMessagePayload message_file(const std::string& name) const {
    std::ifstream in(folder_ / "msg" / "planned" / name);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto read = qx::bridge::read_request_message(text);
    EXPECT_TRUE(read.has_value()) << name;
    return std::move(*read);
  }

  // Runs the four blocks on a bridge at a tick time; their outcome.
  qx::Result<void> tick(const qx::bridge::BridgeProviderHandle& bridge, const AtTime& at) {
    // The result is created inside the coroutine, so an optional holds its place until then.
    // Capturing by reference relies on run_async coming back only after the coroutine has
    // finished.
    std::optional<qx::Result<void>> out;
    run_async([&]() -> asio::awaitable<int> {
      auto c = co_await catalog_.connect();
      Db db(*c);
      // The address given here is the host and port of every callback URL the tests compare, and
      // jwt_ is also what they decode the callback token with.
      const sched::TriggerTick tick{db, at, bridge, "127.0.0.1:2458", jwt_, *storage_};
      out.emplace(co_await sched::trigger_worker_steps(tick));
      co_return 0;
    });
    return std::move(*out);
  }

  // Static so that the static helpers and all tests share the one installed catalog.
  static inline qx::testing::TestCatalog catalog_;
  static inline const std::string project_id = new_id();
  static inline const std::string collection_id = new_id();
  static inline const std::string bundle_id = new_id();
  static inline const std::string stage_id = new_id();
  // A fixed text in the form function version ids have, unlike the plain ids above. It shows up in
  // callback URLs and in the error message of an unknown version.
  static inline const std::string version_id = "fv20250101-0000000777";

  // Handed to the local bridge in SetUp. It is declared before local_ because members are
  // destroyed in reverse order, so the pool outlives the fixture's handle to the bridge.
  asio::thread_pool blocking_{1};
  fs::path folder_;
  qx::bridge::BridgeProviderHandle local_;
  std::unique_ptr<qx::storage::Storage> storage_;
  const qx::common::JwtConfig jwt_ = qx::common::jwt_config_from_secret("trigger-test-secret", 3600);
};

TEST_F(TriggerBlocks, EachBlockSelectsItsEnabledWorkersOfOneTypeAndStatusNewestFirst) {
  const std::string cron_a = worker("CT", "S");
  const std::string cron_b = worker("CT", "S");
  const std::string cron_stop = worker("CT", "SPS");
  // From here on, workers whose id is not kept must appear in no selection: disabled ones, one in
  // status R and those of type F. Each differs from a selected worker in a single property, so a
  // dropped condition shows up as an extra id.
  worker("CT", "S", false);
  worker("CT", "SPS", false);
  worker("CT", "R");
  const std::string stage_start = worker("ST", "S");
  const std::string stage_stop = worker("ST", "SPS");
  worker("F", "S");
  worker("F", "SPS");
  // The enum value doubles as the index into the selections, which is how the loop below finds the
  // row list of a case.
  struct Case {
    sched::TriggerBlock block;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {sched::TriggerBlock::CronStop, {cron_stop}},
      {sched::TriggerBlock::CronStart, {cron_b, cron_a}},
      {sched::TriggerBlock::StageStop, {stage_stop}},
      {sched::TriggerBlock::StageStart, {stage_start}},
  };
  std::optional<qx::Result<sched::TriggerSelections>> selected;
  run_async([&]() -> asio::awaitable<int> {
    auto conn = co_await catalog_.connect();
    Db db(*conn);
    // Selection alone, without a tick, so nothing is put.
    selected.emplace(co_await sched::select_trigger_workers(db));
    co_return 0;
  });
  ASSERT_TRUE(selected->has_value()) << selected->error().display();
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // Only ids are compared, but in order: cron_b was created after cron_a and must come first.
    for (const auto& row : (**selected)[static_cast<std::size_t>(c.block)])
      got.emplace_back(row.id.text());
    EXPECT_EQ(got, c.expected) << static_cast<int>(c.block);
  }
}

TEST_F(TriggerBlocks, UpdatesRunInChunksOf100IdsWithOneWarningAndKeepWhatTheyDoNotSet) {
  std::vector<std::string> texts;
  std::vector<WorkerId> ids;
  // 101 is the smallest count that overflows a chunk of 100, giving one statement with 100 ids and
  // one with a single id.
  for (int i = 0; i < 101; ++i) {
    texts.push_back(worker("CT", "SPS"));
    ids.push_back(WorkerId::parse(texts.back()).value());
  }
  // Gives the first worker times of its own, so that a kept value can be told from one never set.
  // The other 100 keep null in both columns.
  catalog_.sql(fmt::format("UPDATE workers SET ended_on = '2020-01-01 00:00:00+00', started_on = "
                           "'2019-01-01 00:00:00+00' WHERE id = '{}'",
                           texts[0]));
  const AtTime at = AtTime::from_millis(1'700'000'000'000).value();
  // Limited to the chunking log target, so the warning count below is not affected by other
  // loggers.
  qx::testing::LogCapture capture({&qx::common::log_target("qx_queries::primitives::chunked")});
  run_async([&]() -> asio::awaitable<int> {
    auto conn = co_await catalog_.connect();
    Db db(*conn);
    // The local supervisor is only asked: status SPR, ended_on kept.
    EXPECT_EQ((co_await qx::queries::update_workers_by_ids(db, sched::stop_worker_update(false, at), ids)).value(),
              101U);
    EXPECT_EQ(
        (co_await qx::queries::update_worker_message_status_by_ids(db, sched::locked_message_status(), ids)).value(),
        101U);
    // No id: no statement, no warning.
    EXPECT_EQ((co_await qx::queries::update_workers_by_ids(db, sched::start_worker_update(), {})).value(), 0U);
    co_return 0;
  });
  // One worker from each chunk: index 0 lies in the first, index 100 is alone in the second, so a
  // lost second statement would show. 1577836800000 is 2020-01-01 UTC, the end time set above; the
  // other worker still has none.
  EXPECT_EQ(worker_rows({texts[0], texts[100]}), (Rows{{"SPR", "L", "1577836800000"}, {"SPR", "L", "-"}}));
  const std::string log = capture.text();
  EXPECT_NE(log.find("entity=Update Worker values=101 max=100 chunks=2"), std::string::npos) << log;
  EXPECT_NE(log.find("entity=Update Worker Message Status values=101 max=100 chunks=2"), std::string::npos) << log;
  // Two updates with 101 ids each ran two statements, yet each warned once, and the empty list
  // added nothing: 2 and not 4 or 5.
  EXPECT_EQ(warnings(capture).size(), 2U) << log;

  run_async([&]() -> asio::awaitable<int> {
    auto conn = co_await catalog_.connect();
    Db db(*conn);
    // In a cluster the workload is gone at once: status SP, ended at the tick's time.
    EXPECT_TRUE(co_await qx::queries::update_workers_by_ids(db, sched::stop_worker_update(true, at), ids));
    co_return 0;
  });
  // The end time from 2020 is overwritten by the tick's time, while message status L from the
  // earlier update stays.
  EXPECT_EQ(worker_rows({texts[0]}), (Rows{{"SP", "L", "1700000000000"}}));
  // Exactly one row may come back. It shows that the first worker's start time, 1546300800000 or
  // 2019-01-01 UTC, survived all updates, and that none of them gave a start time to the other
  // 100.
  EXPECT_EQ(catalog_.column("SELECT (extract(epoch FROM started_on) * 1000)::bigint::text FROM workers WHERE "
                            "started_on IS NOT NULL"),
            std::vector<std::string>{"1546300800000"});
}

// One worker for each of the four blocks plus two that no block may take, all in a single tick on
// the local bridge.
TEST_F(TriggerBlocks, TheFileQueueGetsStartAndStopMessagesAndTheWorkersTheirRequestedStatus) {
  const std::string cron_start = worker("CT", "S");
  const std::string cron_stop = worker("CT", "SPS");
  // A configuration with double quotes and a line break.
  const std::string stage_start = worker("ST", "S", true, R"({"note":
 "say \"hi\""})");
  const std::string stage_stop = worker("ST", "SPS");
  const std::string disabled = worker("CT", "S", false);
  const std::string function_run = worker("F", "S");
  ASSERT_TRUE(tick(local_, AtTime::from_millis(1'700'000'000'000).value()));

  // Starts go from S to RR and stops from SPS to SPR, with L as the message status once the
  // message is put. Stopped workers have no end time yet, because the local bridge has only been
  // asked to stop them. The last two rows must be untouched.
  EXPECT_EQ(
      worker_rows({cron_start, cron_stop, stage_start, stage_stop, disabled, function_run}),
      (Rows{
          {"RR", "L", "-"}, {"SPR", "L", "-"}, {"RR", "L", "-"}, {"SPR", "L", "-"}, {"S", "N", "-"}, {"S", "N", "-"}}));

  // Starts under the worker's id; stops under fresh ids, so a stop never takes a start's file name.
  const std::vector<std::string> files = planned();
  ASSERT_EQ(files.size(), 4U);
  EXPECT_TRUE(std::find(files.begin(), files.end(), cron_start + "_1.lock") != files.end());
  EXPECT_TRUE(std::find(files.begin(), files.end(), stage_start + "_1.lock") != files.end());
  std::vector<std::string> stops;
  // Checks what starts and stops have in common, and gathers the stops on the way, since their
  // file names cannot be predicted from the worker ids.
  for (const std::string& name : files) {
    auto message = message_file(name);
    EXPECT_EQ(message.klass, qx::bridge::WorkerClass::Ephemeral);
    EXPECT_TRUE(message.arguments.empty());
    ASSERT_TRUE(message.callback.has_value());
    EXPECT_EQ(message.callback->url.buffer(), "http://127.0.0.1:2458/api/v1/internal/workers/" + message.worker_id);
    EXPECT_EQ(message.callback->method.name(), "POST");
    // The responder's token allows that one call of that one worker.
    const std::string bearer = message.callback->headers.at("authorization");
    // The first seven characters are the scheme "Bearer" and its space; what follows is the token.
    auto claims = qx::common::decode_internal_token(jwt_, std::string_view(bearer).substr(7));
    ASSERT_TRUE(claims.has_value());
    // The claim is matched on the path template plus its parameters, so the same method and
    // template with another worker's id must be refused.
    EXPECT_TRUE(claims->authorizes("POST", "/api/v1/internal/workers/{worker_id}", {{"worker_id", message.worker_id}}));
    EXPECT_FALSE(claims->authorizes("POST", "/api/v1/internal/workers/{worker_id}", {{"worker_id", disabled}}));
    if (message.action == MessageAction::Stop) {
      EXPECT_FALSE(message.context.has_value());
      // The name of a stop is a fresh plain id and the suffix, so its length is all that can be
      // checked. The worker it concerns is known from worker_id inside the message.
      EXPECT_EQ(name.size(), Id::text_length + std::string_view("_1.lock").size()) << name;
      stops.push_back(message.worker + " " + message.worker_id);
    }
  }
  // Collected in the order of random file names. After sorting, the type word comes first, so
  // "crontrigger" precedes "stagetrigger" whatever the ids are.
  std::sort(stops.begin(), stops.end());
  EXPECT_EQ(stops, (std::vector<std::string>{"crontrigger " + cron_stop, "stagetrigger " + stage_stop}));

  // A cron worker without configuration gets the text "null"; its task executes its version.
  const auto cron = message_file(cron_start + "_1.lock");
  EXPECT_EQ((std::pair{cron.worker, cron.action}), (std::pair{std::string("crontrigger"), MessageAction::Start}));
  ASSERT_TRUE(cron.context.has_value());
  EXPECT_EQ(cron.context->tag, "CronTrigger");
  const dxo::Node& cron_info = *member(*cron.context, "info");
  // Inside the input the id takes the form records write it in.
  EXPECT_EQ(member(cron_info, "worker_id")->text, WorkerId::parse(cron_start).value().json_text());
  EXPECT_EQ(member(cron_info, "config")->text, "null");
  EXPECT_EQ(member(*member(cron_info, "task"), "url")->text,
            "http://127.0.0.1:2458/api/v1/internal/function-versions/" + version_id + "/execute");
  EXPECT_EQ(member(*member(*member(cron_info, "task"), "headers"), "content-type")->text, "application/json");

  // A stage worker gets its version's three locations and three callbacks, its configuration as a
  // JSON string literal.
  const auto stage = message_file(stage_start + "_1.lock");
  EXPECT_EQ(stage.worker, "stagetrigger");
  ASSERT_TRUE(stage.context.has_value());
  EXPECT_EQ(stage.context->tag, "StageTrigger");
  const dxo::Node& info = *member(*stage.context, "info");
  // Compared as a list, so the order of the keys is part of the expectation and not just their
  // presence.
  std::vector<std::string> keys(info.keys.begin(), info.keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"worker_id", "project_id", "collection_id", "collection",
                                            "function_version_id", "function_defined_on", "function", "function_bundle",
                                            "function_stage", "function_checkpoint", "scheduled_on", "fn_trigger",
                                            "fn_state", "fn_status", "config"}));
  // Without a trailing slash, because each location appended below begins with one.
  const std::string storage_uri = "file://" + (folder_ / "storage").string();
  // The base path is that of the bundle row, '/bundled'. Stage and checkpoint instead use the
  // version's own '/staged' and share its stage id, differing only in the folder word.
  EXPECT_EQ(member(*member(info, "function_bundle"), "uri")->text,
            storage_uri + "/bundled/bundles/c/" + collection_id + "/f/" + bundle_id + ".tar.zst");
  EXPECT_EQ(member(*member(info, "function_stage"), "uri")->text,
            storage_uri + "/staged/stages/c/" + collection_id + "/f/" + stage_id);
  EXPECT_EQ(member(*member(info, "function_checkpoint"), "uri")->text,
            storage_uri + "/staged/checkpoints/c/" + collection_id + "/f/" + stage_id);
  // The state and status callbacks are told apart by their body as well as by their URL.
  EXPECT_EQ(member(*member(info, "fn_state"), "body")->text, "false");
  EXPECT_EQ(member(*member(info, "fn_status"), "body")->text, "true");
  EXPECT_EQ(member(*member(info, "fn_status"), "method")->text, "GET");
  EXPECT_EQ(member(*member(info, "fn_state"), "url")->text,
            "http://127.0.0.1:2458/api/v1/internal/function-versions/" + version_id + "/download-state");
  EXPECT_EQ(member(info, "config")->text, R"("{\"note\":\n \"say \\\"hi\\\"\"}")");
}

TEST_F(TriggerBlocks, AStartWhoseEarlierMessageIsStillQueuedWaitsForTheNextTickWhileStopsGoOn) {
  const std::string waiting = worker("CT", "S");
  const std::string started = worker("CT", "S");
  const std::string stopping = worker("CT", "SPS");
  // Both workers get a file under their own id, but it can only block the start: a stop is put
  // under a fresh id. The planted files end in .yaml while new ones end in .lock, so an earlier
  // message counts whichever of the two endings it has.
  for (const std::string& id : {waiting, stopping})
    std::ofstream(folder_ / "msg" / "planned" / (id + "_1.yaml")) << "class: ephemeral\n";
  qx::testing::LogCapture capture({&qx::common::log_target("qx_services::scheduler::layers::request::cron_trigger")});
  ASSERT_TRUE(tick(local_, AtTime::from_millis(1'700'000'000'000).value()));
  // The refused start keeps S and N, which is exactly what makes a later tick select it again. The
  // worker beside it is started all the same, so one refusal does not end the block.
  EXPECT_EQ(worker_rows({waiting, started, stopping}), (Rows{{"S", "N", "-"}, {"RR", "L", "-"}, {"SPR", "L", "-"}}));
  // The whole list is compared, so the tick must warn once and only about the waiting worker.
  EXPECT_EQ(warnings(capture),
            std::vector<std::string>{fmt::format("warning request: skipping cron-trigger start; will retry next tick "
                                                 "worker_id={} reason=Message already exists: {}",
                                                 waiting, waiting)});

  // Once the supervisor has taken the old file, the next tick starts it.
  fs::remove(folder_ / "msg" / "planned" / (waiting + "_1.yaml"));
  ASSERT_TRUE(tick(local_, AtTime::from_millis(1'700'000'001'000).value()));
  EXPECT_EQ(worker_rows({waiting}), (Rows{{"RR", "L", "-"}}));
}

// A stop is being scheduled for a worker (the writer's transaction still open) when the tick selects
// the workers to start: the tick leaves that worker to a later tick, so the stop holds and the worker
// is never started.
TEST_F(TriggerBlocks, AWorkerWhoseStopIsBeingScheduledIsLeftToALaterTickAndTheStopHolds) {
  namespace race = qx::testing::interleave_detail;
  const std::string stopping = worker("CT", "S");
  // A second worker that nobody touches, to show that the tick still does its work around the row
  // being changed.
  const std::string starting = worker("CT", "S");
  // Shared with the spawned tick, which outlives this frame when a wait below fails.
  auto ticked = std::make_shared<std::optional<qx::Result<void>>>();
  run_async([&]() -> asio::awaitable<int> {
    // One connection holds the stop's transaction open; the other watches for sessions blocked by
    // it, outside that transaction.
    auto gate = co_await catalog_.connect();
    auto watch = co_await catalog_.connect();
    // The backend's process id is how the watching connection recognises a session that waits for
    // this one.
    const auto pid_row = co_await race::sql_rows(*gate, "SELECT pg_backend_pid()");
    const int gate_pid = std::stoi(std::string(pid_row.value(0, 0)));
    (void)co_await race::sql_rows(*gate, "BEGIN");
    // Until the commit, other sessions still read status S for this row, but the row is locked. A
    // tick that trusted what it reads would start a worker that is about to be stopped.
    const std::string stop = fmt::format("UPDATE workers SET status = 'SPS' WHERE id = '{}'", stopping);
    (void)co_await race::sql_rows(*gate, stop);
    // The tick runs on this coroutine's own executor, so it advances whenever this coroutine is
    // suspended in a co_await.
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [this, ticked]() -> asio::awaitable<void> {
          // A separate connection is essential: on the gate's own one the tick would be part of
          // the open transaction and would meet no lock.
          auto c = co_await catalog_.connect();
          Db db(*c);
          const sched::TriggerTick tick{
              db, AtTime::from_millis(1'700'000'000'000).value(), local_, "127.0.0.1:2458", jwt_, *storage_};
          auto outcome = co_await sched::trigger_worker_steps(tick);
          // Filling the optional is the signal both loops below wait for. An exception in the
          // detached tick would never fill it and would surface as their timeout.
          ticked->emplace(std::move(outcome));
        },
        asio::detached);
    // The tick ends, or waits on the stop being written.
    const auto until = std::chrono::steady_clock::now() + race::wait_limit;
    // Both outcomes are accepted, a tick that passes over the locked row and ends or one that
    // blocks on it. What matters is that the commit comes only after the tick has met the open
    // transaction.
    while (!*ticked && co_await race::waiting_on(*watch, gate_pid, std::to_string(gate_pid)) == 0) {
      // A throw and not an ASSERT, because those macros use a plain return, which a coroutine does
      // not allow.
      if (std::chrono::steady_clock::now() > until)
        throw std::runtime_error("the tick neither ended nor waited");
      co_await race::pause(race::poll_every);
    }
    (void)co_await race::sql_rows(*gate, "COMMIT");
    // A tick that was blocked can go on now that the lock is released; one that had already ended
    // leaves this loop at once.
    while (!*ticked) {
      if (std::chrono::steady_clock::now() > until)
        throw std::runtime_error("the tick did not end");
      co_await race::pause(race::poll_every);
    }
    co_return 0;
  });
  ASSERT_TRUE(**ticked);
  // The stop is still SPS with message status N, so a later tick's stop block can take it.
  EXPECT_EQ(worker_rows({stopping, starting}), (Rows{{"SPS", "N", "-"}, {"RR", "L", "-"}}));
  // A single file means that neither a start nor a stop was put for the worker in question.
  EXPECT_EQ(planned(), std::vector<std::string>{starting + "_1.lock"});
}

TEST_F(TriggerBlocks, InAClusterStopsEndTheWorkersAndStartsCarryTheScheduleOrAreSkipped) {
  const std::string stop_1 = worker("CT", "SPS");
  const std::string stop_2 = worker("CT", "SPS");
  const std::string stop_3 = worker("CT", "SPS");
  // The extra key checks that only the mask reaches the schedule and that unknown entries do not
  // spoil the configuration.
  const std::string every_five = worker("CT", "S", true, R"({"mask": "*/5 * * * *", "extra": [1]})");
  const std::string no_config = worker("CT", "S");
  const std::string alias = worker("CT", "S", true, R"({"mask": "@daily"})");
  const std::string stage = worker("ST", "S");
  // Kept under its concrete type, since the tick sees only the bridge interface while the test
  // needs the queue.
  auto cluster = std::make_shared<ClusterBridge>(local_);
  // The refused stop is the middle one of three, so the stops around it show that the block
  // carries on on both sides.
  cluster->queue.refused.insert(stop_2);
  qx::testing::LogCapture capture({&qx::common::log_target("qx_services::scheduler::layers::request::cron_trigger")});
  // The tick as a whole succeeds although three of its workers are skipped; their failures appear
  // only in the log and in their unchanged rows.
  ASSERT_TRUE(tick(cluster, AtTime::from_millis(1'700'000'000'000).value()));

  const std::string ended = "1700000000000";
  // Accepted stops go straight to SP with the tick's time as end. The three skipped workers keep
  // their status and N, so they remain eligible for the next tick.
  EXPECT_EQ(worker_rows({stop_1, stop_2, stop_3, every_five, no_config, alias, stage}), (Rows{{"SP", "L", ended},
                                                                                              {"SPS", "N", "-"},
                                                                                              {"SP", "L", ended},
                                                                                              {"RR", "L", "-"},
                                                                                              {"S", "N", "-"},
                                                                                              {"S", "N", "-"},
                                                                                              {"RR", "L", "-"}}));
  const std::string log = capture.text();
  EXPECT_NE(
      log.find(fmt::format("request: skipping cron-trigger stop; will retry next tick worker_id={} reason=", stop_2)),
      std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format("worker_id={} reason=Cron trigger worker '{}' is missing its worker config", no_config,
                                 no_config)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format("reason=Could not parse cron trigger worker config for '{}': mask: Invalid cron "
                                 "expression: '@' aliases not supported",
                                 alias)),
            std::string::npos)
      << log;

  // Stops and starts are put under the worker's id, in the cluster's own forms.
  std::map<std::string, const qx::bridge::OrchestratorMessage*> by_id;
  // The pointers lead into the puts vector and hold because nothing is put after the tick.
  for (const auto& put : cluster->queue.puts)
    by_id[put.id] = &put.message;
  // Seven workers less the refused stop and the two starts without a usable schedule: stop_1,
  // stop_3, every_five and stage.
  EXPECT_EQ(by_id.size(), 4U);
  // get_if gives null when the message is of another form, so the ASSERT after it guards the
  // dereference.
  const auto* stop = std::get_if<qx::bridge::OrchestratorCronRequestMessagePayload>(by_id.at(stop_3));
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(std::get<qx::bridge::CronStopRequest>(stop->request).worker_id, stop_3);
  const auto* start = std::get_if<qx::bridge::OrchestratorCronRequestMessagePayload>(by_id.at(every_five));
  ASSERT_NE(start, nullptr);
  const auto& request = std::get<qx::bridge::CronStartRequest>(start->request);
  EXPECT_EQ(request.schedule, "*/5 * * * *");
  EXPECT_EQ((std::pair{request.collection, request.function}), (std::pair{std::string("sales"), std::string("f")}));
  // The resolver is a GET on the worker's message path, distinct from the responder's POST on the
  // worker itself.
  EXPECT_EQ(request.resolver.url.buffer(), "http://127.0.0.1:2458/api/v1/internal/workers/" + every_five + "/message");
  EXPECT_EQ(request.resolver.method.name(), "GET");
  EXPECT_EQ(request.trigger.headers.at("content-type"), "application/json");
  const auto* stage_start = std::get_if<qx::bridge::OrchestratorStageTriggerRequestMessagePayload>(by_id.at(stage));
  ASSERT_NE(stage_start, nullptr);
  const auto& stage_request = std::get<qx::bridge::StageTriggerStartRequest>(stage_start->request);
  // The decorator, like the collection and function names above, comes from the seeded rows and
  // not from the worker.
  EXPECT_EQ(code(stage_request.decorator), "T");
  // The counterpart of the cron check above: the cron trigger's call declares a content type, the
  // stage trigger's does not.
  EXPECT_FALSE(stage_request.trigger.headers.contains("content-type"));
}

TEST_F(TriggerBlocks, AStageWorkerWhoseFunctionVersionIsNotLoadedPutsNothing) {
  worker("ST", "S");
  std::optional<qx::Result<void>> out;
  run_async([&]() -> asio::awaitable<int> {
    auto conn = co_await catalog_.connect();
    Db db(*conn);
    auto selected = co_await sched::select_trigger_workers(db);
    EXPECT_TRUE(selected.has_value());
    // A reference into the selections, which stay alive in this coroutine's frame while the
    // message is built.
    const auto& rows = (*selected)[static_cast<std::size_t>(sched::TriggerBlock::StageStart)];
    EXPECT_EQ(rows.size(), 1U);
    // Calls the builder directly with an empty list in place of the loaded versions, although the
    // version exists in the catalog. That is how the lookup can be made to fail.
    out.emplace(co_await sched::build_stage_trigger_start_message(
        local_, *storage_, sched::CallbackTarget{"127.0.0.1:2458", jwt_}, rows.at(0), {}, true));
    co_return 0;
  });
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().message(), "stage trigger worker references unknown function_version_id " + version_id);
  EXPECT_EQ(out->error().api_error(), qx::ApiError::InternalError);
  // The failure comes before anything reaches the queue, so no half-made message is left behind.
  EXPECT_TRUE(planned().empty());
}

TEST_F(TriggerBlocks, TheFunctionVersionsOfAListAreLoadedWithTheirBundlePathOnceEach) {
  // 150 copies of one id split into chunks of 100 and 50. Repeats within a statement do not
  // multiply its row, so two rows come back, neither 150 nor 1; callers have to cope with the same
  // version appearing twice.
  std::vector<FunctionVersionId> ids(150, FunctionVersionId::parse(version_id).value());
  run_async([&]() -> asio::awaitable<int> {
    auto conn = co_await catalog_.connect();
    Db db(*conn);
    auto rows = co_await qx::runs::load_function_versions_with_bundle_path(db, ids);
    EXPECT_TRUE(rows.has_value());
    // One row per statement that names the version: two chunks.
    EXPECT_EQ(rows->size(), 2U);
    EXPECT_EQ(rows->at(0).bundle_base_path.view(), "/bundled");
    co_return 0;
  });
}

} // namespace scheduler_triggers_test
