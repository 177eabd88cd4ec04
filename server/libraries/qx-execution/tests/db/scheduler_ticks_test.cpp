// The request and dispatch ticks against a real catalog and a file queue in a folder of the test's own:
// which runs are ready (limit, order, blocking inputs, the full-batch flag, and what the writer's turn
// reads of them), the workers and locked messages of a tick, attempts that wait for a worker (an
// orphan among them skipped), and the branches of the hand-over.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "qx/bridge/provider.hpp"
#include "qx/common/log_span.hpp"
#include "qx/common/logging.hpp"
#include "qx/database/access.hpp"
#include "qx/execution/scheduler/scheduler.hpp"
#include "qx/objects/clock.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/runs/worker_input/message_builder.hpp"
#include "qx/storage/storage.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/rows_read.hpp"
#include "qx/testing/run_graph.hpp"
#include "qx/testing/service_catalog.hpp"
#include "scheduler_fixture.hpp"

namespace scheduler_ticks_test {

namespace records = qx::records;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace qx::objects;
using qx::testing::new_id;
using qx::testing::run_async;
using qx::testing::RunGraph;
using TickRows = std::vector<std::vector<std::string>>;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The log spans an event was written in.
std::string entered_spans() {
  const qx::common::LogSpan* span = qx::common::current_log_span();
  return span != nullptr ? span->path() : std::string();
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder))
    out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class SchedulerTicks : public scheduler_fixture::SchedulerFixture<SchedulerTicks> {
public:
  static constexpr std::string_view catalog_name = "scheduler_ticks";
  static constexpr std::string_view folder_prefix = "qx-scheduler-";

protected:
  static void triggered_at(const std::string& run, const std::string& at) {
    catalog_.sql(fmt::format("UPDATE logical_function_runs SET triggered_on = '{}' WHERE id = '{}';", at, run));
  }

  struct Fetched {
    std::vector<std::string> read; // the candidates read before the tick
    std::vector<std::string> runs; // and those the tick holds
    bool saturated = false;
  };
  static Fetched fetch(std::uint64_t limit) {
    return run_async([&]() -> asio::awaitable<Fetched> {
      auto c = co_await catalog_.connect();
      qx::tower::ApiConnection db(*c);
      qx::execution::DispatchSaturated saturated;
      const AtTime at(unique_utc_now());
      const qx::execution::SchedulerConfig config{limit};
      auto candidates = (co_await qx::execution::read_ready_runs(db, at, config)).value();
      auto rows = co_await qx::execution::fetch_lfr_to_dispatch(db, at, config, candidates.ids, saturated);
      Fetched out;
      for (const LogicalFunctionRunId& id : candidates.ids)
        out.read.emplace_back(id.text());
      for (const auto& row : std::move(rows).value())
        out.runs.emplace_back(row.id.text());
      out.saturated = saturated.value;
      co_return out;
    });
  }

  qx::Result<void> request_tick(std::uint64_t limit = 50) {
    return run_async([&]() -> asio::awaitable<qx::Result<void>> {
      auto pool = co_await catalog_.open_serving(2);
      const auto config = std::make_shared<const qx::execution::SchedulerConfig>(qx::execution::SchedulerConfig{limit});
      const auto service = qx::execution::request_tick_service(
          pool, storage_, bridge_,
          std::make_shared<const qx::execution::InternalServerEndpoint>(
              qx::execution::InternalServerEndpoint{"127.0.0.1:4001"}),
          notify_, std::make_shared<const qx::common::JwtConfig>(qx::common::jwt_config_from_secret("secret", 3600)),
          config);
      // A memory of its own: every tick reads every waiting run, as the loop's first does.
      qx::execution::ReadyRunsMemory memory(notify_, config->check_frequency);
      QX_CO_CHECK(co_await qx::execution::run_request_tick(qx::execution::ready_runs_read_service(pool, config),
                                                           service, memory));
      co_return qx::Result<void>{};
    });
  }

  qx::Result<void> dispatch_tick() {
    return run_async([&]() -> asio::awaitable<qx::Result<void>> {
      auto pool = co_await catalog_.open_serving(2);
      const auto service = qx::execution::dispatch_tick_service(pool, bridge_);
      QX_CO_CHECK(co_await qx::execution::run_dispatch_tick(service, *bridge_));
      co_return qx::Result<void>{};
    });
  }

  // A message under the queue id `id` for the worker `worker` (the same, but for a trigger's stop).
  void put_other_message(const std::string& id, const std::string& worker_kind,
                         qx::bridge::MessageAction action = qx::bridge::MessageAction::Start,
                         std::optional<std::string> worker = std::nullopt,
                         std::optional<qx::objects::dxo::Node> context = std::nullopt) {
    qx::bridge::RequestMessagePayload payload{qx::bridge::WorkerClass::Regular,
                                              worker_kind,
                                              worker.value_or(id),
                                              action,
                                              {},
                                              std::nullopt,
                                              std::move(context)};
    ASSERT_TRUE(bridge_->messaging().put_now(id, qx::bridge::OrchestratorRequestMessagePayload{payload}));
  }

  static TickRows rows(const std::string& query) { return catalog_.texts(query, {}); }

  std::shared_ptr<qx::functions::SchedulerNotify> notify_ = std::make_shared<qx::functions::SchedulerNotify>();
};

TEST_F(SchedulerTicks, ReadyRunsAreThoseWhoseInputsBlockNothingOldestFirstAndAFullBatchSetsTheFlag) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  auto run = [&](const std::string& status) { return graph.run(execution, transaction, status); };
  struct Case {
    std::string name;
    std::string run;
    bool ready;
  };
  std::vector<Case> cases;
  cases.push_back({"scheduled, no input", run("S"), true});
  cases.push_back({"rescheduled, no input", run("RS"), true});
  cases.push_back({"running", run("R"), false});
  cases.push_back({"requested", run("RR"), false});
  auto reading = [&](const std::string& name, const std::optional<std::string>& producer_status,
                     const std::optional<std::string>& pointer, bool ready, bool self = false) {
    const std::string reader = run("S");
    std::optional<std::string> producer;
    if (producer_status)
      producer = run(*producer_status);
    if (self)
      producer = reader;
    graph.input(reader, graph.version(execution, transaction, producer, pointer));
    cases.push_back({name, reader, ready});
  };
  reading("input pending", std::nullopt, "P", false);
  reading("input voided", std::nullopt, "V", false);
  reading("input bound, producer running", "R", "B", false);
  reading("input bound, producer done", "D", "B", true);
  reading("input bound, producer committed", "C", "B", true);
  reading("input without a pointer, producer running", "R", std::nullopt, true);
  reading("input pending but produced by the reader itself", std::nullopt, "P", true, true);
  // A pointer set after the tick's time is not looked at: the earlier bound one counts.
  {
    const std::string reader = run("S");
    const std::string version = graph.version(execution, transaction, std::nullopt, "B");
    graph.version_pointer(version, "V", std::nullopt, "2999-01-01 00:00:00+00", "OV");
    graph.input(reader, version);
    cases.push_back({"input voided only in the future", reader, true});
  }
  // Distinct trigger times, in case order.
  for (std::size_t i = 0; i < cases.size(); ++i)
    triggered_at(cases[i].run, fmt::format("2026-02-01 00:00:{:02}+00", i));

  std::vector<std::string> ready;
  for (const Case& c : cases)
    if (c.ready)
      ready.push_back(c.run);
  const Fetched all = fetch(50);
  // The read before the tick finds the ready runs by itself, and the tick holds them all.
  EXPECT_EQ(all.read, ready);
  EXPECT_EQ(all.runs, ready);
  EXPECT_FALSE(all.saturated);
  for (const Case& c : cases)
    EXPECT_EQ(std::count(all.runs.begin(), all.runs.end(), c.run), c.ready ? 1 : 0) << c.name;

  const Fetched capped = fetch(3);
  EXPECT_EQ(capped.read, std::vector<std::string>(ready.begin(), ready.begin() + 3));
  EXPECT_EQ(capped.runs, std::vector<std::string>(ready.begin(), ready.begin() + 3));
  EXPECT_TRUE(capped.saturated);
  // Exactly the limit counts as full.
  EXPECT_TRUE(fetch(ready.size()).saturated);
  EXPECT_FALSE(fetch(ready.size() + 1).saturated);
}

// A fan-out waits for its producer: 3,000 scheduled runs read a version that is still pending, and two
// runs after them in trigger order read nothing. The ready runs are read before the tick takes the
// writer; in the writer's transaction the tick holds the candidates by their ids, as they then stand,
// and reads no other waiting run (it walked every blocked one first, on every tick: a tenth of a
// second among 10,000, while every other write waited). A candidate changed since the read is left.
TEST_F(SchedulerTicks, TheTickHoldsTheCandidatesReadBeforeItAsTheyStandAndReadsNoOtherWaitingRun) {
  constexpr int blocked = 3000;
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  const std::string producer = graph.run(execution, transaction, "R");
  const std::string version = graph.version(execution, transaction, producer, "P");
  graph.runs(execution, transaction, "S", blocked);
  catalog_.sql(fmt::format(
      "INSERT INTO logical_function_run_inputs (id, project_id, collection_id, execution_id, transaction_id, "
      "logical_function_run_id, requirement_logical_table_data_version_id, requirement_input_idx, "
      "requirement_dependency_pos, requirement_version_pos) SELECT r.id || 'i', r.project_id, r.collection_id, "
      "r.execution_id, r.transaction_id, r.id, '{}', 0, 0, 0 FROM logical_function_runs AS r WHERE r.execution_id = "
      "'{}' AND r.status = 'S';"
      "UPDATE logical_function_runs SET triggered_on = '2026-02-01 00:00:00+00' WHERE execution_id = '{}';",
      version, execution, execution));
  const std::string ready = graph.run(execution, transaction, "S"), changed = graph.run(execution, transaction, "S");
  triggered_at(ready, "2026-02-01 00:00:01+00");
  triggered_at(changed, "2026-02-01 00:00:02+00");
  catalog_.sql("ANALYZE logical_function_runs; ANALYZE logical_function_run_inputs;");

  struct Ticked {
    std::vector<std::string> candidates, held;
    std::int64_t runs_read = 0;
  };
  const auto ticked = run_async([&]() -> asio::awaitable<qx::Result<Ticked>> {
    // The read on a connection of its own, as on the read-only pool: the writer's counts are its own.
    auto reader = co_await catalog_.connect();
    qx::tower::ApiConnection read_db(*reader);
    const AtTime at(unique_utc_now());
    const qx::execution::SchedulerConfig config{50};
    QX_CO_TRY(auto candidates, co_await qx::execution::read_ready_runs(read_db, at, config));
    auto c = co_await catalog_.connect();
    qx::tower::ApiConnection db(*c);
    Ticked out;
    for (const LogicalFunctionRunId& id : candidates.ids)
      out.candidates.emplace_back(id.text());
    catalog_.sql(fmt::format("UPDATE logical_function_runs SET status = 'X' WHERE id = '{}';", changed));
    (void)(co_await c->execute_script("BEGIN")).value();
    qx::execution::DispatchSaturated saturated;
    QX_CO_TRY(auto rows, co_await qx::execution::fetch_lfr_to_dispatch(db, at, config, candidates.ids, saturated));
    for (const auto& row : rows)
      out.held.emplace_back(row.id.text());
    out.runs_read = co_await qx::testing::rows_read_in_transaction(db, "logical_function_runs",
                                                                   qx::testing::RowsRead::ScannedOrFetched);
    (void)(co_await c->execute_script("COMMIT")).value();
    co_return out;
  });
  ASSERT_TRUE(ticked) << ticked.error().display();
  EXPECT_EQ(ticked->candidates, (std::vector<std::string>{ready, changed}));
  EXPECT_EQ(ticked->held, std::vector<std::string>{ready});
  EXPECT_LT(ticked->runs_read, 100);
}

// A read after Done reports and new executions alone looks at the runs that read the Done runs'
// tables, the waiting runs of the executions and the candidates carried from the read before, through
// the real read service: an older ready run outside that scope is left to a full read, and so is a
// scope of more runs than a few ticks take.
TEST_F(SchedulerTicks, ANarrowReadLooksOnlyAtTheDoneRunsConsumersTheNewExecutionsAndTheCarriedCandidates) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  const std::string done = graph.run(execution, transaction, "D"), lone = graph.run(execution, transaction, "D");
  const std::string version = graph.version(execution, transaction, done, "B");
  const std::string other = graph.run(execution, transaction, "S");
  const std::string first = graph.run(execution, transaction, "S"), second = graph.run(execution, transaction, "S");
  const std::string blocked = graph.run(execution, transaction, "S");
  for (const std::string& reader : {first, second, blocked})
    graph.input(reader, version);
  // A consumer that also reads a version still pending stays blocked.
  graph.input(blocked, graph.version(execution, transaction, std::nullopt, "P"));
  // A new execution: a ready run, and one that another execution's Done run does not unblock.
  const std::string planned = graph.execution();
  const std::string planned_transaction = graph.transaction(planned);
  const std::string fresh = graph.run(planned, planned_transaction, "S");
  const std::string waiting = graph.run(planned, planned_transaction, "S");
  graph.input(waiting, graph.version(planned, planned_transaction, graph.run(planned, planned_transaction, "R"), "P"));
  const std::string runs[] = {other, first, second, blocked, fresh, waiting};
  for (std::size_t i = 0; i < std::size(runs); ++i)
    triggered_at(runs[i], fmt::format("2026-02-01 00:00:{:02}+00", i));

  auto run_id = [](const std::string& text) { return LogicalFunctionRunId::parse(text).value(); };
  using qx::objects::ExecutionId;
  using Scope = qx::execution::ReadyRunsScope;
  auto narrow = [](std::vector<LogicalFunctionRunId> done, std::vector<ExecutionId> executions = {},
                   std::vector<LogicalFunctionRunId> carried = {}) {
    return Scope{false, std::move(done), std::move(executions), std::move(carried), {}};
  };
  const ExecutionId planned_id = ExecutionId::parse(planned).value();
  struct Case {
    std::string name;
    Scope scope;
    std::uint64_t limit;
    std::vector<std::string> ready;
    bool every_run;
  };
  const Case cases[] = {
      {"the Done run's ready consumers", narrow({run_id(done)}), 50, {first, second}, false},
      {"a Done run that nobody reads", narrow({run_id(lone)}), 50, {}, false},
      {"nothing to look at", narrow({}), 50, {}, false},
      {"a new execution's ready runs", narrow({}, {planned_id}), 50, {fresh}, false},
      {"with a carried candidate, in trigger order",
       narrow({run_id(done)}, {planned_id}, {run_id(other)}),
       50,
       {other, first, second, fresh},
       false},
      {"a carried candidate no longer ready", narrow({}, {}, {run_id(blocked)}), 50, {}, false},
      {"every waiting run", Scope{true, {}, {}, {}, {}}, 50, {other, first, second, fresh}, true},
      // Three consumers are more than ten ticks of none: every waiting run is read.
      {"more runs than ten ticks take", narrow({run_id(done)}), 0, {}, true},
  };
  for (const Case& c : cases) {
    const auto read = run_async([&]() -> asio::awaitable<qx::Result<qx::execution::ReadyCandidates>> {
      auto pool = co_await catalog_.open_serving(1);
      const auto config =
          std::make_shared<const qx::execution::SchedulerConfig>(qx::execution::SchedulerConfig{c.limit});
      // Named, not temporaries of the awaited expression: g++ 12 may destroy those twice.
      const qx::execution::ReadyRunsReadService service = qx::execution::ready_runs_read_service(pool, config);
      qx::execution::ReadyRunsScope scope = c.scope;
      QX_CO_TRY(auto found, co_await service.call(std::move(scope)));
      co_return std::move(found.data);
    });
    ASSERT_TRUE(read) << c.name << ": " << read.error().display();
    std::vector<std::string> ready;
    for (const LogicalFunctionRunId& run : read->ids)
      ready.emplace_back(run.text());
    EXPECT_EQ(ready, c.ready) << c.name;
    EXPECT_EQ(read->every_run, c.every_run) << c.name;
  }
}

// A fan-out behind a backlog of blocked runs. A read that stops at a tick's worth says where its walk
// stopped; the next read walks on from there (of runs triggered together there, it looks at every one
// again), so it does not look again at the blocked runs before: one freed there without a wake naming
// it is the full read's to find. Runs looked at by their ids come first when older, those past a
// tick's worth are left for the next read, and a walk that reaches the last waiting run says so.
TEST_F(SchedulerTicks, AReadGoesOnFromWhereTheReadBeforeStoppedAtATicksWorth) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  const std::string pending = graph.version(execution, transaction, std::nullopt, "P");
  auto blocked_run = [&](const std::string& version) {
    const std::string run = graph.run(execution, transaction, "S");
    graph.input(run, version);
    return run;
  };
  const std::string own_pending = graph.version(execution, transaction, std::nullopt, "P");
  const std::string freed = blocked_run(own_pending);
  const std::string blocked = blocked_run(pending), tied_blocked = blocked_run(pending);
  const std::string first = graph.run(execution, transaction, "S");
  const std::string tied_a = graph.run(execution, transaction, "S"), tied_b = graph.run(execution, transaction, "S");
  const std::string later = graph.run(execution, transaction, "S"), last = graph.run(execution, transaction, "S");
  triggered_at(freed, "2026-02-01 00:00:00+00");
  triggered_at(blocked, "2026-02-01 00:00:01+00");
  triggered_at(first, "2026-02-01 00:00:02+00");
  for (const std::string& run : {tied_a, tied_b, tied_blocked})
    triggered_at(run, "2026-02-01 00:00:03+00");
  triggered_at(later, "2026-02-01 00:00:04+00");
  triggered_at(last, "2026-02-01 00:00:05+00");

  using qx::execution::ReadyCandidates;
  auto texts = [](const std::vector<LogicalFunctionRunId>& ids) {
    std::vector<std::string> out;
    for (const LogicalFunctionRunId& id : ids)
      out.emplace_back(id.text());
    return out;
  };
  auto time_of = [](const std::optional<qx::objects::TriggeredOn>& on) {
    return on ? fmt::format("{}", on->millis()) : std::string("none");
  };
  const std::string at_3s = "1769904003000", at_4s = "1769904004000"; // 2026-02-01 00:00:03 and :04
  // A read of the ids with a walk from `from` (none: a full read), limit 2; the runs it gives are
  // taken, as a tick takes them.
  auto read = [&](std::vector<std::string> ids, std::optional<qx::objects::TriggeredOn> from, bool full = false) {
    const ReadyCandidates found = run_async([&]() -> asio::awaitable<ReadyCandidates> {
      auto c = co_await catalog_.connect();
      qx::tower::ApiConnection db(*c);
      const AtTime at(unique_utc_now());
      const qx::execution::SchedulerConfig config{2};
      std::vector<LogicalFunctionRunId> keys;
      for (const std::string& id : ids)
        keys.push_back(LogicalFunctionRunId::parse(id).value());
      if (full)
        co_return (co_await qx::execution::read_ready_runs(db, at, config)).value();
      co_return (co_await qx::execution::read_ready_runs_among(db, at, config, keys, from)).value();
    });
    for (const LogicalFunctionRunId& id : found.ids)
      catalog_.sql(fmt::format("UPDATE logical_function_runs SET status = 'RR' WHERE id = '{}';", id.text()));
    return found;
  };

  const ReadyCandidates full = read({}, std::nullopt, true);
  ASSERT_EQ(full.ids.size(), 2U);
  EXPECT_EQ(full.ids[0].text(), first);
  const std::string tied_given = std::string(full.ids[1].text());
  EXPECT_TRUE(tied_given == tied_a || tied_given == tied_b) << tied_given;
  EXPECT_EQ(time_of(full.walk_from), at_3s) << "the walk stopped at a tick's worth";

  graph.version_pointer(own_pending, "B", std::nullopt, "2026-01-02 00:00:00+00", "OV");
  const ReadyCandidates going_on = read({}, full.walk_from);
  EXPECT_EQ(texts(going_on.ids), (std::vector<std::string>{tied_given == tied_a ? tied_b : tied_a, later}))
      << "the other run triggered with the last one given, then the next; not the run freed before";
  EXPECT_TRUE(going_on.left.empty());
  EXPECT_EQ(time_of(going_on.walk_from), at_4s);

  // The freed run, named by a wake: older than the walk's run, it comes first, and the walk reaches
  // the last waiting run.
  const ReadyCandidates named = read({freed}, going_on.walk_from);
  EXPECT_EQ(texts(named.ids), (std::vector<std::string>{freed, last}));
  EXPECT_EQ(time_of(named.walk_from), "none") << "the walk reached the last waiting run";

  // Three ready runs by their ids: the third is left for the next read.
  const std::vector<std::string> more = graph.runs(execution, transaction, "S", 3);
  for (std::size_t i = 0; i < more.size(); ++i)
    triggered_at(more[i], fmt::format("2026-02-01 00:00:1{}+00", i));
  const ReadyCandidates among = read({more[2], more[0], more[1], blocked}, std::nullopt);
  EXPECT_EQ(texts(among.ids), (std::vector<std::string>{more[0], more[1]}));
  EXPECT_EQ(texts(among.left), std::vector<std::string>{more[2]});
  EXPECT_EQ(time_of(among.walk_from), "none");
}

// One run a tick: the one taken is the ready one, not the older one whose input is still pending (the
// read before the tick judges readiness at the tick's own time).
TEST_F(SchedulerTicks, ARequestTickTakesTheReadyRunBehindABlockedOne) {
  const RunGraph graph(catalog_);
  const std::string table_id = with_output_table(graph, "out");
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  const std::string producer = graph.run(execution, transaction, "R");
  const std::vector<std::string> runs = graph.runs(execution, transaction, "S", 2, true);
  const std::string &blocked = runs[0], &ready = runs[1];
  for (const std::string& run : runs)
    graph.version(execution, transaction, run, "P", table_id);
  graph.input(blocked, graph.version(execution, transaction, producer, "P"));
  triggered_at(blocked, "2026-02-01 00:00:00+00");
  triggered_at(ready, "2026-02-01 00:00:01+00");
  const auto ticked = request_tick(1);
  ASSERT_TRUE(ticked) << ticked.error().display();
  EXPECT_EQ(rows(fmt::format("SELECT id, status FROM logical_function_runs WHERE id IN ('{}', '{}') ORDER BY "
                             "triggered_on",
                             blocked, ready)),
            (TickRows{{blocked, "S"}, {ready, "RR"}}));
}

TEST_F(SchedulerTicks, ARequestTickMakesOneLockedWorkerPerReadyRunAndPutsItsMessageAfterTheCommit) {
  const RunGraph graph(catalog_);
  const std::string table_id = with_output_table(graph, "out");
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  const std::vector<std::string> runs = graph.runs(execution, transaction, "S", 2, true);
  for (const std::string& run : runs)
    graph.version(execution, transaction, run, "P", table_id);

  const auto ticked = request_tick();
  ASSERT_TRUE(ticked) << ticked.error().display();

  EXPECT_EQ(rows(fmt::format("SELECT status FROM logical_function_runs WHERE execution_id = '{}'", execution)),
            (TickRows{{"RR"}, {"RR"}}));
  const TickRows workers = rows(fmt::format(
      "SELECT w.id, p.id, w.status, w.message_status, w.worker_type, w.worker_enabled::text, p.status, "
      "p.dispatched_on IS NOT NULL, w.execution_id = p.execution_id, w.function_version_id = p.function_version_id "
      "FROM physical_function_runs p JOIN workers w ON w.physical_function_run_id = p.id "
      "WHERE p.execution_id = '{}' ORDER BY w.id",
      execution));
  ASSERT_EQ(workers.size(), 2U);
  std::vector<std::string> expected_files;
  for (const auto& w : workers) {
    EXPECT_EQ(std::vector<std::string>(w.begin() + 2, w.end()),
              (std::vector<std::string>{"RR", "L", "F", "true", "DP", "t", "t", "t"}));
    expected_files.push_back(w[0] + "_1.lock");
  }
  // The messages wait locked in the queue, each with its run callback and its worker input.
  EXPECT_EQ(names_in(planned()), expected_files);
  const std::string text = read_file(planned() / expected_files[0]);
  EXPECT_NE(text.find("worker: function"), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("worker_id: {}", workers[0][0])), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("url: http://127.0.0.1:4001/api/v1/internal/function-runs/{}/workers/{}",
                                  workers[0][1], workers[0][0])),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("authorization: Bearer "), std::string::npos) << text;
  EXPECT_NE(text.find("context: !Function"), std::string::npos) << text;
  EXPECT_NE(text.find("- !Table"), std::string::npos) << text;
  EXPECT_NE(text.find("uri: file://" + (folder_ / "storage").string() + "/"), std::string::npos) << text;

  // Nothing is ready any more: the next tick makes nothing.
  ASSERT_TRUE(request_tick());
  EXPECT_EQ(names_in(planned()).size(), 2U);
}

TEST_F(SchedulerTicks, AttemptsWaitingForAWorkerGetOneAndAnOrphanAmongThemIsSkipped) {
  const RunGraph graph(catalog_);
  with_output_table(graph, "out");
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  const std::string done = graph.run(execution, transaction, "D");
  const std::string replay = graph.attempt(done, "RR");
  // An attempt whose execution has no logical run of its function.
  const std::string orphan = graph.attempt(done, "RR", "2026-01-01 00:00:01+00");
  catalog_.sql(fmt::format("UPDATE physical_function_runs SET function_id = '{}' WHERE id = '{}';", new_id(), orphan));
  // An attempt that has a worker already is not picked up again.
  const std::string with_worker = graph.attempt(done, "RR", "2026-01-01 00:00:02+00");
  graph.worker(with_worker);

  qx::testing::LogCapture log({&qx::common::log_target("qx_services::scheduler::layers::request::function_runner")});
  ASSERT_TRUE(request_tick());
  EXPECT_TRUE(log.contains(fmt::format("replay-dispatch: no LFR for PFR {} via", orphan))) << log.text();

  EXPECT_EQ(rows(fmt::format("SELECT p.id, p.status, count(w.id) FROM physical_function_runs p LEFT JOIN workers w "
                             "ON w.physical_function_run_id = p.id WHERE p.execution_id = '{}' GROUP BY 1, 2 "
                             "ORDER BY p.triggered_on",
                             execution)),
            (TickRows{{replay, "DP", "1"}, {orphan, "RR", "0"}, {with_worker, "RR", "1"}}));
  EXPECT_EQ(graph.status_of(done), "D");
  EXPECT_EQ(names_in(planned()).size(), 1U);

  // The full-batch flag of the replay fetch: exactly the limit waiting.
  qx::execution::DispatchSaturated saturated;
  run_async([&]() -> asio::awaitable<int> {
    auto c = co_await catalog_.connect();
    qx::tower::ApiConnection db(*c);
    auto waiting = co_await qx::execution::fetch_pfrs_to_dispatch(db, qx::execution::SchedulerConfig{1}, saturated);
    EXPECT_EQ(std::move(waiting).value().size(), 1U);
    co_return 0;
  });
  EXPECT_TRUE(saturated.value);
}

// A year of runs leaves thousands of attempts that ended, each with its worker, beside the few that wait
// for one. Whatever plan the database keeps for the read (a generic one sees only the statistics, which
// say the status asked about holds a share of the table), the tick reads the attempts that wait and
// looks up their workers: never every attempt, nor every worker.
TEST_F(SchedulerTicks, TheReadOfAttemptsWaitingForAWorkerReadsThemAloneWhateverPlanTheDatabaseKeeps) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  const std::string done = graph.run(execution, transaction, "D");
  constexpr int ended = 2000;
  graph.attempts(done, "D", ended);
  catalog_.sql(fmt::format("INSERT INTO workers (id, project_id, collection_id, function_version_id, "
                           "physical_function_run_id, message_status, status, worker_type, worker_enabled) SELECT "
                           "p.id || 'w', p.project_id, p.collection_id, p.function_version_id, p.id, 'N', 'RR', 'F', "
                           "true FROM physical_function_runs AS p WHERE p.execution_id = '{}' AND p.status = 'D';",
                           execution));
  // The statistics of a catalog whose attempts all ended: the status asked about is every attempt's.
  catalog_.sql("ANALYZE physical_function_runs; ANALYZE workers;");
  const std::string waiting = graph.attempt(done, "RR", "2026-01-01 00:00:01+00");
  graph.worker(graph.attempt(done, "RR", "2026-01-01 00:00:02+00"));

  struct Read {
    std::vector<std::string> attempts;
    std::int64_t attempts_read = 0, workers_read = 0;
  };
  const auto read = run_async([&]() -> asio::awaitable<qx::Result<Read>> {
    auto c = co_await catalog_.connect();
    qx::tower::ApiConnection db(*c);
    (void)(co_await c->execute_script("BEGIN; SET LOCAL plan_cache_mode = force_generic_plan")).value();
    qx::execution::DispatchSaturated saturated;
    QX_CO_TRY(auto rows,
              co_await qx::execution::fetch_pfrs_to_dispatch(db, qx::execution::SchedulerConfig{50}, saturated));
    Read out;
    for (const auto& row : rows)
      out.attempts.emplace_back(row.id.text());
    using qx::testing::RowsRead;
    out.attempts_read =
        co_await qx::testing::rows_read_in_transaction(db, "physical_function_runs", RowsRead::ScannedOrFetched);
    out.workers_read = co_await qx::testing::rows_read_in_transaction(db, "workers", RowsRead::ScannedOrFetched);
    (void)(co_await c->execute_script("ROLLBACK")).value();
    co_return out;
  });
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->attempts, std::vector<std::string>{waiting});
  EXPECT_LT(read->attempts_read, 10);
  EXPECT_LT(read->workers_read, 10);
}

// The runs a wake names are read by their ids, whatever the statistics say of the waiting runs: behind
// thousands of runs waiting since before them (a fan-out's), among thousands that ended, the read
// reads the runs named, not an index entry of every waiting run.
TEST_F(SchedulerTicks, TheReadyRunsAmongSomeAreReadByTheirIdsBehindThousandsWaiting) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  (void)graph.runs(execution, transaction, "C", 10000);
  (void)graph.runs(execution, transaction, "S", 10000);
  std::vector<std::string> named = graph.runs(execution, transaction, "S", 200);
  catalog_.sql(fmt::format("UPDATE logical_function_runs SET triggered_on = now() + interval '1 hour' WHERE id IN "
                           "('{}');",
                           fmt::join(named, "', '")));
  catalog_.sql("ANALYZE logical_function_runs; ANALYZE logical_function_run_inputs;");

  struct Read {
    std::vector<std::string> ids;
    std::int64_t runs_read = 0, entries_read = 0;
  };
  const auto read = run_async([&]() -> asio::awaitable<qx::Result<Read>> {
    auto c = co_await catalog_.connect();
    qx::tower::ApiConnection db(*c);
    (void)(co_await c->execute_script("BEGIN")).value();
    std::vector<LogicalFunctionRunId> keys;
    for (const std::string& id : named)
      keys.push_back(LogicalFunctionRunId::parse(id).value());
    const AtTime at(unique_utc_now());
    QX_CO_TRY(auto found, co_await qx::execution::read_ready_runs_among(db, at, qx::execution::SchedulerConfig{200},
                                                                        keys, std::nullopt));
    Read out;
    for (const LogicalFunctionRunId& id : found.ids)
      out.ids.emplace_back(id.text());
    out.runs_read = co_await qx::testing::rows_read_in_transaction(db, "logical_function_runs",
                                                                   qx::testing::RowsRead::ScannedOrFetched);
    // The entries read from the indexes of the runs, which a bitmap of the waiting runs reads all of.
    const qx::database::SqlStatement entries{
        "SELECT sum(pg_stat_get_xact_tuples_returned(indexrelid))::int8 FROM pg_index WHERE indrelid = "
        "'logical_function_runs'::regclass",
        {}};
    QX_CO_TRY(auto read_entries, co_await qx::database::fetch_optional_scalar<std::int64_t>(db, entries));
    out.entries_read = read_entries.value_or(0);
    (void)(co_await c->execute_script("ROLLBACK")).value();
    co_return out;
  });
  ASSERT_TRUE(read) << read.error().display();
  std::vector<std::string> found = read->ids;
  std::sort(found.begin(), found.end());
  std::sort(named.begin(), named.end());
  EXPECT_EQ(found, named);
  EXPECT_LE(read->runs_read, 3 * 200);
  EXPECT_LE(read->entries_read, 3 * 200);
}

// A tick reads its attempts and writes their workers on the plans its connection keeps; made in a
// fan-out's first ticks, on statistics of a catalog with few attempts, they must not read every
// attempt once thousands more are written: each attempt, and each worker's attempt, is found by its
// key.
TEST_F(SchedulerTicks, ATicksAttemptsAndTheirWorkersAreReadByKeyOnPlansKeptFromFewAttempts) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  const std::string function = new_id();
  const std::string run = graph.run(execution, transaction, "RR", function);
  catalog_.sql(fmt::format("UPDATE functions SET stage_id = '{}', bundle_id = '{}' WHERE id = '{}';", new_id(),
                           new_id(), graph.function_version));
  constexpr int batch = 50;
  const std::vector<std::string> early = graph.attempts(run, "RR", batch);
  catalog_.sql("ANALYZE physical_function_runs; ANALYZE workers;");

  // The later attempts, as many as a fan-out's, written after the statistics were taken.
  std::vector<std::string> later;
  std::string values;
  for (int n = 0; n < 3000; ++n) {
    later.push_back(new_id());
    values += fmt::format("{}('{}', '{}', '{}', '{}', '{}', '{}', now(), '{}', 'M', '{}', 'RR')", n == 0 ? "" : ", ",
                          later.back(), graph.project, graph.collection, graph.function_version, execution, transaction,
                          qx::testing::admin_id, function);
  }

  struct Read {
    std::size_t attempts = 0;
    std::int64_t attempts_read = 0, attempts_checked = 0;
  };
  // One tick's read of the attempts and insert of their workers, in a transaction of its own.
  auto tick = [&](qx::database::PgConnection& c,
                  std::span<const std::string> attempts) -> asio::awaitable<qx::Result<Read>> {
    qx::tower::ApiConnection db(c);
    (void)(co_await c.execute_script("BEGIN")).value();
    std::vector<PhysicalFunctionRunId> ids;
    for (const std::string& attempt : attempts)
      ids.push_back(PhysicalFunctionRunId::parse(attempt).value());
    QX_CO_TRY(auto runs, co_await qx::runs::load_runs_to_execute(db, ids));
    Read out;
    out.attempts = runs.size();
    using qx::testing::RowsRead;
    out.attempts_read =
        co_await qx::testing::rows_read_in_transaction(db, "physical_function_runs", RowsRead::ScannedOrFetched);
    std::vector<qx::queries::ValueRow> workers;
    for (const std::string& attempt : attempts)
      workers.push_back({SqlValue(new_id()), SqlValue(graph.project), SqlValue(graph.collection),
                         SqlValue(graph.function_version), SqlValue(attempt), SqlValue(std::string("N")),
                         SqlValue(std::string("RR")), SqlValue(std::string("F")), SqlValue(true)});
    constexpr std::string_view columns[] = {
        "id",     "project_id",  "collection_id", "function_version_id", "physical_function_run_id", "message_status",
        "status", "worker_type", "worker_enabled"};
    QX_CO_TRY(auto inserted, co_await qx::queries::chunked_insert(db, "Worker", "workers", columns,
                                                                  std::span<const qx::queries::ValueRow>(workers)));
    EXPECT_EQ(inserted, attempts.size());
    out.attempts_checked =
        co_await qx::testing::rows_read_in_transaction(db, "physical_function_runs", RowsRead::ScannedOrFetched) -
        out.attempts_read;
    (void)(co_await c.execute_script("COMMIT")).value();
    co_return out;
  };
  const auto reads = run_async([&]() -> asio::awaitable<qx::Result<std::pair<Read, Read>>> {
    auto c = co_await catalog_.connect();
    QX_CO_TRY(auto first, co_await tick(*c, early));
    (void)(co_await c->execute_script(
               "INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, execution_id, "
               "transaction_id, triggered_on, triggered_by_id, trigger, function_id, status) VALUES " +
               values + ";"))
        .value();
    QX_CO_TRY(auto again, co_await tick(*c, std::span<const std::string>(later).last(batch)));
    co_return std::pair{first, again};
  });
  ASSERT_TRUE(reads) << reads.error().display();
  const auto& [first, again] = *reads;
  EXPECT_EQ(first.attempts, early.size());
  EXPECT_EQ(again.attempts, static_cast<std::size_t>(batch));
  // A few reads of each of the 50 attempts asked about, not the 3,050 of the table.
  EXPECT_LE(again.attempts_read, 4 * batch);
  EXPECT_LE(again.attempts_checked, 4 * batch);
}

TEST_F(SchedulerTicks, TheDispatchTickHandsOverRequestedAndFinishedRunsAndRollsBackTheRest) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  struct Case {
    std::string name;
    std::string run_status;
    qx::bridge::MessageAction action;
    bool handed_over;
    std::string run_after;
    std::string attempt_status = "DP";
  };
  const std::vector<Case> cases{
      {"first attempt", "RR", qx::bridge::MessageAction::Start, true, "RR"},
      {"replay of a done run", "D", qx::bridge::MessageAction::Start, true, "D"},
      {"replay of a committed run", "C", qx::bridge::MessageAction::Start, true, "C"},
      // A stale message never moves a running or held run back.
      {"running run", "R", qx::bridge::MessageAction::Start, false, "R"},
      {"held run", "H", qx::bridge::MessageAction::Start, false, "H"},
      {"scheduled run", "S", qx::bridge::MessageAction::Start, false, "S"},
      {"stop action", "RR", qx::bridge::MessageAction::Stop, false, "RR"},
      // A message older than the sweep that gave its attempt up, while a newer attempt of the run is
      // in flight: never handed over, and the run is left to the newer attempt.
      {"attempt given up", "RR", qx::bridge::MessageAction::Start, false, "RR", "F"},
      {"replay attempt given up", "D", qx::bridge::MessageAction::Start, false, "D", "F"},
  };
  struct Seeded {
    std::string run, worker;
  };
  std::vector<Seeded> seeded;
  for (const Case& c : cases) {
    const std::string run = graph.run(execution, transaction, c.run_status, new_id());
    const std::string attempt = graph.attempt(run, c.attempt_status);
    const std::string worker = graph.worker(attempt);
    put_function_message(worker, attempt, c.action);
    seeded.push_back({run, worker});
  }
  const std::string cron = new_id();
  put_other_message(cron, "crontrigger");
  const std::string unknown = new_id();
  put_other_message(unknown, "somethingelse");
  put_other_message("not-a-worker-id", "function");
  // Function start messages without a context, and with one that is no function input.
  const std::string without_context = new_id();
  put_other_message(without_context, "function");
  const std::string bad_context = new_id();
  qx::objects::dxo::Node text;
  text.kind = qx::objects::dxo::Node::Kind::String;
  text.text = "not an input";
  put_other_message(bad_context, "function", qx::bridge::MessageAction::Start, std::nullopt, text);

  qx::testing::LogCapture log({&qx::common::log_target("qx_services::scheduler::layers::dispatch")});
  ASSERT_TRUE(dispatch_tick());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const bool committed = fs::exists(planned() / (seeded[i].worker + "_1.yaml"));
    const bool locked = fs::exists(planned() / (seeded[i].worker + "_1.lock"));
    EXPECT_EQ(committed, c.handed_over) << c.name;
    EXPECT_FALSE(locked) << c.name;
    EXPECT_EQ(graph.value("workers", "message_status", seeded[i].worker), c.handed_over ? "U" : "N") << c.name;
    EXPECT_EQ(graph.status_of(seeded[i].run), c.run_after) << c.name;
  }
  EXPECT_TRUE(fs::exists(planned() / (cron + "_1.yaml")));
  EXPECT_FALSE(fs::exists(planned() / (unknown + "_1.lock")));
  EXPECT_TRUE(fs::exists(planned() / "not-a-worker-id_1.lock"));
  EXPECT_TRUE(log.contains("dispatch: LFR in unexpected state for dispatch; rolling back")) << log.text();
  EXPECT_TRUE(log.contains("Scheduled locked message [not-a-worker-id] is not a OrchestratorRequestMessagePayload"))
      << log.text();
  EXPECT_TRUE(log.contains(fmt::format("has unknown worker [somethingelse]: VariantNotFound"))) << log.text();
  EXPECT_FALSE(fs::exists(planned() / (without_context + "_1.lock")));
  EXPECT_FALSE(fs::exists(planned() / (without_context + "_1.yaml")));
  EXPECT_TRUE(log.contains(fmt::format("Start function locked message [{}] has no context", without_context)))
      << log.text();
  EXPECT_FALSE(fs::exists(planned() / (bad_context + "_1.yaml")));
  EXPECT_TRUE(log.contains(fmt::format("Start function locked message [{}] has invalid context", bad_context)))
      << log.text();
  EXPECT_TRUE(log.contains("scheduler.dispatch_tick: end locked_count=14 rollback_count=9")) << log.text();
  EXPECT_TRUE(log.contains(fmt::format("dispatch: cron_trigger dispatched worker_id={}", cron))) << log.text();
}

TEST_F(SchedulerTicks, TheStepsOfBothTicksRunInTheirSpansAndAFailedHandlerLogsItsErrorInside) {
  const RunGraph graph(catalog_);
  const std::string table_id = with_output_table(graph, "out");
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  const std::string ready = graph.runs(execution, transaction, "S", 1, true).front();
  graph.version(execution, transaction, ready, "P", table_id);
  const std::string done = graph.run(execution, transaction, "D");
  const std::string replay = graph.attempt(done, "RR");

  // The modules whose steps the ticks run, as log filter directives address them.
  std::vector<spdlog::logger*> modules;
  for (const char* target :
       {"qx_services::scheduler::layers::request::at_time", "qx_services::scheduler::layers::request::function_runner",
        "qx_services::logical::layers::dispatch_mint", "qx_services::scheduler::layers::request::cron_trigger",
        "qx_services::scheduler::layers::request::stage_trigger", "qx_services::scheduler::layers::request::notify",
        "qx_services::scheduler::layers::dispatch"})
    modules.push_back(&qx::common::log_target(target));

  std::vector<std::string> request_events;
  {
    qx::testing::LogCapture log(modules, entered_spans);
    const auto ticked = request_tick();
    ASSERT_TRUE(ticked) << ticked.error().display() << "\n" << log.text();
    request_events = log.lines();
  }
  const TickRows workers = rows(fmt::format("SELECT w.id, p.id, p.id = '{}' FROM physical_function_runs p JOIN "
                                            "workers w ON w.physical_function_run_id = p.id WHERE p.execution_id = "
                                            "'{}' ORDER BY p.id = '{}'",
                                            replay, execution, replay));
  ASSERT_EQ(workers.size(), 2U);
  const std::string first_worker = workers[0][0], first_attempt = workers[0][1];
  const std::string replay_worker = workers[1][0];

  // A message whose logical run is running: its handler fails.
  const std::string running = graph.run(execution, transaction, "R", new_id());
  const std::string stale_attempt = graph.attempt(running, "DP");
  const std::string stale_worker = graph.worker(stale_attempt);
  put_function_message(stale_worker, stale_attempt);

  std::vector<std::string> dispatch_events;
  {
    qx::testing::LogCapture log(modules, entered_spans);
    ASSERT_TRUE(dispatch_tick());
    dispatch_events = log.lines();
  }

  const std::string unlock = "scheduler.dispatch_tick:scheduler.unlock_worker";
  struct Tick {
    std::string name;
    const std::vector<std::string>& events;
    std::vector<std::string> expected; // each the start of one event; the first and last in place
  };
  const std::vector<Tick> ticks{
      {"request tick",
       request_events,
       {"debug scheduler.fetch_lfr_to_dispatch: scheduler.dispatch_tick: 1 LFR(s) ready to dispatch ready_count=1",
        "debug scheduler.mint_function_runs_on_dispatch: scheduler.dispatch: minted FR + TDVs and bound pointers "
        "minted=1",
        "debug scheduler.create_function_runner_workers: scheduler.request_tick: dispatched 1 worker(s) "
        "dispatched_count=1",
        "debug scheduler.fetch_pfrs_to_dispatch: scheduler.dispatch_tick: ",
        "debug scheduler.materialize_replay_dispatch: scheduler.dispatch: materialized replay PFRs for dispatch "
        "replay_count=1",
        "debug scheduler.create_function_runner_workers: scheduler.request_tick: dispatched 1 worker(s) "
        "dispatched_count=1"}},
      {"dispatch tick",
       dispatch_events,
       {"debug scheduler.dispatch_tick: scheduler.dispatch_tick: 3 locked message(s) to process locked_count=3",
        fmt::format("debug {}{{worker_id={} kind=function_runner}}: dispatch: function_runner dispatched worker_id={} "
                    "physical_function_run_id={} branch=initial",
                    unlock, first_worker, first_worker, first_attempt),
        fmt::format("debug {}{{worker_id={} kind=function_runner}}: dispatch: function_runner dispatched worker_id={} "
                    "physical_function_run_id={} branch=replay",
                    unlock, replay_worker, replay_worker, replay),
        fmt::format("warning {}{{worker_id={} kind=function_runner}}: dispatch: LFR in unexpected state for dispatch; "
                    "rolling back worker_id={}",
                    unlock, stale_worker, stale_worker),
        fmt::format("error {}{{worker_id={} kind=function_runner}}: error=qx::error InternalError["
                    "qx_services::scheduler::layers::dispatch::212] - Start function locked message [{}] for LFR [{}] "
                    "in unexpected state: R",
                    unlock, stale_worker, stale_worker, running),
        fmt::format("warning scheduler.dispatch_tick: dispatch: rolling back worker worker_id={}", stale_worker),
        "debug scheduler.dispatch_tick: scheduler.dispatch_tick: end locked_count=3 rollback_count=1"}},
  };
  for (const Tick& tick : ticks) {
    std::string all;
    for (const std::string& event : tick.events)
      all += event + "\n";
    // Every event of these modules is written inside a step.
    for (const std::string& event : tick.events)
      EXPECT_TRUE(event.starts_with("debug scheduler.") || event.starts_with("warning scheduler.") ||
                  event.starts_with("error scheduler."))
          << tick.name << ": " << event;
    for (const std::string& expected : tick.expected)
      EXPECT_TRUE(all.starts_with(expected) || all.find("\n" + expected) != std::string::npos)
          << tick.name << ": " << expected << "\nin\n"
          << all;
    // The tick's own events open and close it.
    ASSERT_FALSE(tick.events.empty()) << tick.name;
    EXPECT_TRUE(tick.events.front().starts_with(tick.expected.front())) << tick.name << "\n" << all;
    EXPECT_TRUE(tick.events.back().starts_with(tick.expected.back())) << tick.name << "\n" << all;
  }
}

TEST_F(SchedulerTicks, ARunThatCannotBeMintedStaysBehindAloneAndIsTriedAgainOnEveryTick) {
  // The version was updated leaving a table out: its row stays, frozen, and no run plans a version of it.
  const RunGraph graph(catalog_);
  const std::string table_id = with_output_table(graph, "out");
  with_output_table(graph, "left_out", "F");
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  const std::string good = graph.runs(execution, transaction, "S", 1, true).front();
  graph.version(execution, transaction, good, "P", table_id);
  // The oldest ready run cannot be minted: its pointer is voided.
  const std::string poisoned = graph.run(execution, transaction, "S");
  graph.run_pointer(poisoned, "V", std::nullopt, "2026-01-01 00:00:00+00", "IM");
  // Downstream of it, a run reading what it produces.
  const std::string reader = graph.run(execution, transaction, "S");
  graph.input(reader, graph.version(execution, transaction, poisoned, "P"));
  triggered_at(poisoned, "2026-02-01 00:00:00+00");
  triggered_at(good, "2026-02-01 00:00:01+00");
  triggered_at(reader, "2026-02-01 00:00:02+00");

  qx::testing::LogCapture log({&qx::common::log_target("qx_services::scheduler::layers::request::function_runner")});
  const auto first = request_tick();
  ASSERT_TRUE(first) << first.error().display() << "\n" << log.text();
  // The other run went on, with a table data version of its planned table only.
  EXPECT_EQ(graph.status_of(good), "RR");
  EXPECT_EQ(rows(fmt::format("SELECT v.name, p.status, count(w.id) FROM physical_function_runs p JOIN "
                             "physical_table_data_versions v ON v.physical_function_run_id = p.id LEFT JOIN workers "
                             "w ON w.physical_function_run_id = p.id WHERE p.execution_id = '{}' GROUP BY 1, 2",
                             execution)),
            (TickRows{{"out", "DP", "1"}}));
  EXPECT_EQ(graph.status_of(poisoned), "S");
  EXPECT_TRUE(
      log.contains(fmt::format("request: skipping logical run dispatch; will retry next tick lfr_id={}", poisoned)))
      << log.text();

  // Tried again on every tick, and never given up, so a cause that passes lets it go on. Its reader waits.
  for (int tick = 0; tick < 3; ++tick) {
    ASSERT_TRUE(request_tick());
    EXPECT_EQ(graph.status_of(poisoned), "S") << tick;
    EXPECT_EQ(graph.status_of(reader), "S") << tick;
  }
  EXPECT_EQ(log.text().find("given up"), std::string::npos) << log.text();
  EXPECT_EQ(rows(fmt::format("SELECT count(*) FROM physical_function_runs WHERE execution_id = '{}'", execution)),
            (TickRows{{"1"}}));
}

TEST_F(SchedulerTicks, AttemptsThatCannotGetAWorkerWaitForOneOnEveryTickAndTheOthersGoOn) {
  const RunGraph graph(catalog_);
  with_output_table(graph, "out");
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  const std::string done = graph.run(execution, transaction, "D");
  // An attempt whose execution has no logical run of its function.
  const std::string orphan = graph.attempt(done, "RR", "2026-01-01 00:00:00+00");
  const std::string orphan_function = new_id();
  catalog_.sql(
      fmt::format("UPDATE physical_function_runs SET function_id = '{}' WHERE id = '{}';", orphan_function, orphan));
  // A first attempt whose input cannot be built: it reads a dependency its version does not have.
  const std::string requested = graph.run(execution, transaction, "RR", new_id());
  const std::string unbuildable = graph.attempt(requested, "RR", "2026-01-01 00:00:01+00");
  const std::string input = new_id();
  catalog_.sql(fmt::format(
      "INSERT INTO logical_function_run_inputs (id, project_id, collection_id, execution_id, transaction_id, "
      "logical_function_run_id, requirement_input_idx, requirement_dependency_pos, requirement_version_pos) VALUES "
      "('{}', '{}', '{}', '{}', '{}', '{}', 0, 7, -1);",
      input, graph.project, graph.collection, execution, transaction, requested));
  // A newer replay behind the two.
  const std::string newer = graph.attempt(done, "RR", "2026-01-01 00:00:02+00");

  qx::testing::LogCapture log({&qx::common::log_target("qx_services::scheduler::layers::request::function_runner")});
  const std::string attempts = fmt::format("SELECT p.id, p.status, p.ended_on IS NOT NULL, count(w.id) FROM "
                                           "physical_function_runs p LEFT JOIN workers w ON "
                                           "w.physical_function_run_id = p.id WHERE p.execution_id = '{}' GROUP BY "
                                           "1, 2, 3 ORDER BY p.triggered_on",
                                           execution);
  // The two wait as they were, tick after tick, each skipped with its reason; the newer one goes on.
  for (int tick = 0; tick < 3; ++tick) {
    const auto ticked = request_tick();
    ASSERT_TRUE(ticked) << ticked.error().display();
    EXPECT_EQ(rows(attempts),
              (TickRows{{orphan, "RR", "f", "0"}, {unbuildable, "RR", "f", "0"}, {newer, "DP", "f", "1"}}))
        << tick;
    EXPECT_EQ(graph.status_of(requested), "RR");
    EXPECT_EQ(graph.status_of(done), "D");
  }
  EXPECT_TRUE(log.contains(fmt::format("replay-dispatch: no LFR for PFR {} via (execution_id={}, function_id={})",
                                       orphan, execution, orphan_function)))
      << log.text();
  EXPECT_TRUE(log.contains(fmt::format("request: skipping function-run dispatch; will retry next tick pfr_id={} "
                                       "reason=qx::error InternalError[qx_services::scheduler::message_builder::"
                                       "inputs::298] - LFR_input dep_pos 7 not found",
                                       unbuildable)))
      << log.text();
  EXPECT_EQ(log.text().find("given up"), std::string::npos) << log.text();

  // What kept it waiting gone, the next tick gives the attempt its worker.
  catalog_.sql(fmt::format("DELETE FROM logical_function_run_inputs WHERE id = '{}';", input));
  ASSERT_TRUE(request_tick());
  EXPECT_EQ(rows(attempts),
            (TickRows{{orphan, "RR", "f", "0"}, {unbuildable, "DP", "f", "1"}, {newer, "DP", "f", "1"}}));
}

TEST_F(SchedulerTicks, AFailingStatementFailsOnlyItsMessageAndALostTriggerMessageIsAskedForAgain) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  auto trigger_worker = [&](const std::string& type, const std::string& status) {
    const std::string id = new_id();
    catalog_.sql(fmt::format("INSERT INTO workers (id, project_id, collection_id, function_version_id, message_status, "
                             "status, worker_type, worker_enabled) VALUES ('{}', '{}', '{}', '{}', 'L', '{}', '{}', "
                             "true);",
                             id, graph.project, graph.collection, graph.function_version, status, type));
    return id;
  };
  // A cron worker asked to start whose hand-over meets a database error.
  const std::string cron = trigger_worker("CT", "RR");
  const std::string trigger_name = "poison_" + cron.substr(14);
  catalog_.sql(fmt::format(
      "CREATE FUNCTION {0}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.id = '{1}' AND NEW.message_status = "
      "'U' THEN RAISE EXCEPTION 'poisoned worker'; END IF; RETURN NEW; END $$;"
      "CREATE TRIGGER {0} BEFORE UPDATE ON workers FOR EACH ROW EXECUTE FUNCTION {0}();",
      trigger_name, cron));
  put_other_message(cron, "crontrigger");
  // A first attempt's message after it.
  const std::string run = graph.run(execution, transaction, "RR", new_id());
  const std::string attempt = graph.attempt(run, "DP");
  const std::string worker = graph.worker(attempt);
  put_function_message(worker, attempt);
  // A stage worker asked to stop, whose stop message cannot be handed over.
  const std::string stage = trigger_worker("ST", "SPR");
  const std::string stop = new_id();
  put_other_message(stop, "stagetrigger", qx::bridge::MessageAction::Stop, stage);
  fs::create_directories(planned() / (stop + "_1.yaml") / "in-the-way");

  qx::testing::LogCapture log({&qx::common::log_target("qx_services::scheduler::layers::dispatch")});
  const auto ticked = dispatch_tick();
  catalog_.sql(fmt::format("DROP TRIGGER {0} ON workers; DROP FUNCTION {0}();", trigger_name));
  ASSERT_TRUE(ticked) << ticked.error().display() << "\n" << log.text();

  // The message after the failing one was handed over, and its changes kept.
  EXPECT_TRUE(fs::exists(planned() / (worker + "_1.yaml")));
  EXPECT_EQ(graph.value("workers", "message_status", worker), "U");
  EXPECT_EQ(graph.status_of(run), "RR");
  // The two that failed were rolled back, and their workers are asked for again by the next request
  // tick: to start, and to stop.
  EXPECT_FALSE(fs::exists(planned() / (cron + "_1.lock")));
  EXPECT_FALSE(fs::exists(planned() / (stop + "_1.lock")));
  EXPECT_EQ(rows(fmt::format("SELECT status, message_status FROM workers WHERE id IN ('{}', '{}') ORDER BY "
                             "worker_type",
                             cron, stage)),
            (TickRows{{"S", "L"}, {"SPS", "L"}}));
  EXPECT_TRUE(log.contains("scheduler.dispatch_tick: end locked_count=3 rollback_count=2")) << log.text();
}

// A first attempt's hand-over fails: its run, still Requested for that attempt, goes back to
// Scheduled for the next request tick.
TEST_F(SchedulerTicks, AFirstAttemptWhoseHandOverFailsReturnsItsRunToScheduled) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  const std::string run = graph.run(execution, transaction, "RR", new_id());
  const std::string attempt = graph.attempt(run, "DP");
  const std::string worker = graph.worker(attempt);
  put_function_message(worker, attempt);
  fs::create_directories(planned() / (worker + "_1.yaml") / "in-the-way");

  qx::testing::LogCapture log({&qx::common::log_target("qx_services::scheduler::layers::dispatch")});
  const auto ticked = dispatch_tick();
  ASSERT_TRUE(ticked) << ticked.error().display() << "\n" << log.text();
  EXPECT_EQ(graph.status_of(run), "S");
  EXPECT_FALSE(fs::exists(planned() / (worker + "_1.lock")));
  // The worker was marked before the commit failed, and keeps its mark.
  EXPECT_EQ(graph.value("workers", "message_status", worker), "U");
  EXPECT_TRUE(log.contains(
      fmt::format("Rolled back LFR status to Scheduled for locked message [{}] for LFR [{}] in DB", worker, run)))
      << log.text();
}

// The tick's messages are handed over one after the other, in the queue's order; one among them whose
// commit fails is rolled back alone: the others stay handed over, its worker keeps its mark and its
// run goes back to Scheduled, as when it was the only message.
TEST_F(SchedulerTicks, AHandOverThatFailsAmongOthersIsRolledBackAloneInItsTurn) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  struct Seeded {
    std::string run, worker;
  };
  std::vector<Seeded> seeded;
  for (int i = 0; i < 3; ++i) {
    const std::string run = graph.run(execution, transaction, "RR", new_id());
    const std::string attempt = graph.attempt(run, "DP");
    const std::string worker = graph.worker(attempt);
    put_function_message(worker, attempt);
    seeded.push_back({run, worker});
  }
  fs::create_directories(planned() / (seeded[1].worker + "_1.yaml") / "in-the-way");

  qx::testing::LogCapture log({&qx::common::log_target("qx_services::scheduler::layers::dispatch")});
  const auto ticked = dispatch_tick();
  ASSERT_TRUE(ticked) << ticked.error().display() << "\n" << log.text();
  for (const std::size_t i : {0U, 2U}) {
    EXPECT_TRUE(fs::exists(planned() / (seeded[i].worker + "_1.yaml"))) << i;
    EXPECT_EQ(graph.value("workers", "message_status", seeded[i].worker), "U") << i;
    EXPECT_EQ(graph.status_of(seeded[i].run), "RR") << i;
  }
  EXPECT_FALSE(fs::exists(planned() / (seeded[1].worker + "_1.lock")));
  EXPECT_EQ(graph.value("workers", "message_status", seeded[1].worker), "U");
  EXPECT_EQ(graph.status_of(seeded[1].run), "S");
  // Each message's events in its turn.
  std::vector<std::size_t> at;
  const std::string text = log.text();
  for (const std::string& event : {fmt::format("dispatch: function_runner dispatched worker_id={}", seeded[0].worker),
                                   fmt::format("dispatch: rolling back worker worker_id={}", seeded[1].worker),
                                   fmt::format("dispatch: function_runner dispatched worker_id={}", seeded[2].worker)})
    at.push_back(text.find(event));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.back() != std::string::npos) << text;
  EXPECT_TRUE(log.contains(fmt::format("Rolled back LFR status to Scheduled for locked message [{}] for LFR [{}] in DB",
                                       seeded[1].worker, seeded[1].run)))
      << log.text();
  EXPECT_TRUE(log.contains("scheduler.dispatch_tick: end locked_count=3 rollback_count=1")) << log.text();
}

// An attempt runs its patch's bundle, else its function version's; among thousands of bundles each is
// read by its key, not found by reading the bundles (the bundles are read under row-level security,
// where the join could not use the key: 150-190 ms per 50 attempts among 8,000 bundles).
TEST_F(SchedulerTicks, AnAttemptsBundleIsItsPatchsElseItsVersionsAndIsReadByItsKey) {
  constexpr int bundles = 3000;
  const RunGraph graph(catalog_);
  std::string values;
  std::vector<std::string> ids;
  for (int n = 0; n < bundles; ++n) {
    ids.push_back(new_id());
    values += fmt::format("{}('{}', '{}', '{}', 'h', '/bundles/{}', 'R', now(), '{}')", n == 0 ? "" : ", ", ids.back(),
                          graph.project, graph.collection, n, qx::testing::admin_id);
  }
  catalog_.sql("INSERT INTO bundles VALUES " + values + ";");
  catalog_.sql(fmt::format("UPDATE functions SET stage_id = '{}', bundle_id = '{}' WHERE id = '{}';", new_id(),
                           ids[bundles - 2], graph.function_version));
  const std::string patch = new_id();
  catalog_.sql(fmt::format("INSERT INTO function_patches VALUES ('{}', '{}', '{}', (SELECT function_id FROM functions "
                           "WHERE id = '{}'), '{}', 'z', '{}', '{{}}', '', now(), '{}', 'A');",
                           patch, graph.project, graph.function_version, graph.function_version, graph.collection,
                           ids[bundles - 1], qx::testing::admin_id));
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  const std::string own = graph.attempt(graph.run(execution, transaction, "RR"), "RR");
  const std::string patched = graph.attempt(graph.run(execution, transaction, "RR"), "RR");
  catalog_.sql(fmt::format("UPDATE physical_function_runs SET function_version_patch_id = '{}' WHERE id = '{}';", patch,
                           patched));
  catalog_.sql("ANALYZE bundles;");

  struct Read {
    std::string path;
    std::int64_t bundles_read = 0;
  };
  auto read = [&](const std::string& attempt) {
    return run_async([&]() -> asio::awaitable<qx::Result<Read>> {
      auto c = co_await catalog_.connect();
      (void)(co_await c->execute_script("BEGIN")).value();
      qx::tower::ApiConnection db(*c);
      const std::vector<PhysicalFunctionRunId> wanted{PhysicalFunctionRunId::parse(attempt).value()};
      QX_CO_TRY(auto runs, co_await qx::runs::load_runs_to_execute(db, wanted));
      EXPECT_EQ(runs.size(), 1U);
      const std::int64_t tuples =
          co_await qx::testing::rows_read_in_transaction(db, "bundles", qx::testing::RowsRead::ScannedOrFetched);
      (void)(co_await c->execute_script("COMMIT")).value();
      co_return Read{runs.empty() ? std::string() : runs.front().bundle_base_path.str(), tuples};
    });
  };
  const auto of_own = read(own);
  const auto of_patched = read(patched);
  ASSERT_TRUE(of_own) << of_own.error().display();
  ASSERT_TRUE(of_patched) << of_patched.error().display();
  EXPECT_EQ(of_own->path, fmt::format("/bundles/{}", bundles - 2));
  EXPECT_EQ(of_patched->path, fmt::format("/bundles/{}", bundles - 1));
  // A scan stops at the one bundle it looks for: the two are the last written.
  EXPECT_LT(of_own->bundles_read, 10);
  EXPECT_LT(of_patched->bundles_read, 10);
}

// A requirement bound to no version falls back on the function's dependency: read ahead for the
// tick's runs or by the run itself, the input is the same.
TEST_F(SchedulerTicks, FallbacksReadAheadForATickBuildTheInputsARunReadingItsOwnBuilds) {
  const RunGraph graph(catalog_);
  with_output_table(graph, "out");
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  const std::string reader = graph.run(execution, transaction, "RR");
  const std::string attempt = graph.attempt(reader, "RR");
  // The dependency's table, in force since the version's definition, and the dependency itself.
  const std::string read_table = new_id();
  catalog_.sql(
      fmt::format("INSERT INTO tables (id, project_id, collection_id, table_id, name, function_id, "
                  "function_version_id, function_param_pos, private, partitioned, defined_on, "
                  "defined_by_id, status, table_type) SELECT '{}', project_id, collection_id, '{}', 'read', "
                  "function_id, id, 1, false, false, defined_on, '{}', 'A', 'R' FROM functions WHERE id = '{}';",
                  new_id(), read_table, qx::testing::admin_id, graph.function_version));
  catalog_.sql(fmt::format("INSERT INTO dependencies (id, project_id, collection_id, dependency_id, function_id, "
                           "table_collection_id, table_function_id, table_id, table_versions, dep_pos, status, "
                           "defined_on, defined_by_id, system) SELECT '{}', f.project_id, f.collection_id, '{}', "
                           "r.function_id, f.collection_id, f.function_id, '{}', 'HEAD', 4, 'A', f.defined_on, '{}', "
                           "false FROM functions f, logical_function_runs r WHERE f.id = '{}' AND r.id = '{}';",
                           new_id(), new_id(), read_table, qx::testing::admin_id, graph.function_version, reader));
  catalog_.sql(fmt::format(
      "INSERT INTO logical_function_run_inputs (id, project_id, collection_id, execution_id, transaction_id, "
      "logical_function_run_id, requirement_input_idx, requirement_dependency_pos, requirement_version_pos) VALUES "
      "('{}', '{}', '{}', '{}', '{}', '{}', 0, 4, 0);",
      new_id(), graph.project, graph.collection, execution, transaction, reader));

  // The inputs as YAML, built with the fallbacks read ahead or not.
  auto inputs = [&](bool ahead) {
    return run_async([&]() -> asio::awaitable<qx::Result<std::string>> {
      auto c = co_await catalog_.connect();
      qx::tower::ApiConnection db(*c);
      const std::vector<PhysicalFunctionRunId> ids{PhysicalFunctionRunId::parse(attempt).value()};
      QX_CO_TRY(auto runs, co_await qx::runs::load_runs_to_execute(db, ids));
      QX_CO_TRY(auto loaded, co_await qx::runs::load_worker_inputs(db, runs, AtTime(unique_utc_now())));
      if (ahead) {
        QX_CO_CHECK(co_await qx::runs::load_fallbacks(db, runs, loaded));
        EXPECT_EQ(loaded.fallbacks.size(), 1U);
      }
      QX_CO_TRY(auto input, co_await qx::runs::build_function_input(db, *storage_, runs.front(), loaded));
      co_return records::to_yaml_text(input.input);
    });
  };
  const auto own = inputs(false);
  const auto ahead = inputs(true);
  ASSERT_TRUE(own) << own.error().display();
  ASSERT_TRUE(ahead) << ahead.error().display();
  EXPECT_EQ(*ahead, *own);
  EXPECT_NE(own->find("read"), std::string::npos) << *own;
}

// Two attempts read one version without data of its own: its table's earlier data, looked up once for
// the tick, gives the inputs each attempt's own lookup gives; after the read-ahead neither reads the
// catalog while it builds.
TEST_F(SchedulerTicks, DataLocationsReadAheadForATickBuildTheInputsAnAttemptLookingUpItsOwnBuilds) {
  const RunGraph graph(catalog_);
  with_output_table(graph, "out");
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  const std::string producer = graph.run(execution, transaction, "D");
  const std::string written = graph.attempt(producer, "D");
  const std::string table = new_id();
  // The table's data as of an hour before the read version, and the read version, without data.
  auto bound_version = [&](const std::string& name, const std::string& triggered_on, bool has_data) {
    const std::string physical = graph.physical_version(written, table, name, triggered_on);
    if (has_data)
      catalog_.sql(fmt::format("UPDATE physical_table_data_versions SET has_data = true WHERE id = '{}';", physical));
    const std::string version = graph.version(execution, transaction, producer, std::nullopt, table, triggered_on);
    graph.version_pointer(version, "B", physical, "2026-01-01 00:00:00+00", "ID");
    return std::pair(version, physical);
  };
  const auto [earlier_version, earlier_physical] = bound_version("t", "2026-01-01 00:00:00+00", true);
  const auto [read_version, read_physical] = bound_version("t", "2026-01-01 01:00:00+00", false);
  std::vector<std::string> attempts;
  for (int i = 0; i < 2; ++i) {
    const std::string reader = graph.run(execution, transaction, "RR", new_id());
    attempts.push_back(graph.attempt(reader, "RR"));
    graph.input(reader, read_version);
  }

  // Each attempt's inputs as YAML, with the data locations read ahead or not.
  auto inputs = [&](bool ahead) {
    return run_async([&]() -> asio::awaitable<qx::Result<std::vector<std::string>>> {
      auto c = co_await catalog_.connect();
      qx::tower::ApiConnection db(*c);
      std::vector<PhysicalFunctionRunId> ids;
      for (const std::string& attempt : attempts)
        ids.push_back(PhysicalFunctionRunId::parse(attempt).value());
      QX_CO_TRY(auto runs, co_await qx::runs::load_runs_to_execute(db, ids));
      QX_CO_TRY(auto loaded, co_await qx::runs::load_worker_inputs(db, runs, AtTime(unique_utc_now())));
      for (const auto& run : runs)
        EXPECT_TRUE(qx::runs::reads_catalog(run, loaded));
      if (ahead) {
        QX_CO_CHECK(co_await qx::runs::load_data_locations(db, runs, loaded));
        EXPECT_EQ(loaded.data_locations.size(), 1U);
        for (const auto& run : runs)
          EXPECT_FALSE(qx::runs::reads_catalog(run, loaded));
      }
      std::vector<std::string> out;
      for (const auto& run : runs) {
        QX_CO_TRY(auto input, co_await qx::runs::build_function_input(db, *storage_, run, loaded));
        out.push_back(records::to_yaml_text(input.input));
      }
      co_return out;
    });
  };
  const auto own = inputs(false);
  const auto ahead = inputs(true);
  ASSERT_TRUE(own) << own.error().display();
  ASSERT_TRUE(ahead) << ahead.error().display();
  ASSERT_EQ(own->size(), 2U);
  EXPECT_EQ(*ahead, *own);
  // The location is the earlier version's data; the read version is named as the one read.
  for (const std::string& yaml : *own) {
    EXPECT_NE(yaml.find(earlier_physical), std::string::npos) << yaml;
    EXPECT_NE(yaml.find(read_physical), std::string::npos) << yaml;
  }
}

TEST_F(SchedulerTicks, WorkerInputsResolveBoundVersionsGroupedByDependencyAndAnUnknownDependencyFailsThePayload) {
  const RunGraph graph(catalog_);
  const std::string out_table = with_output_table(graph, "out");
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  const std::string reader = graph.run(execution, transaction, "RR");
  const std::string attempt = graph.attempt(reader, "RR");
  graph.physical_version(attempt, out_table, "out");
  const std::string producer = graph.run(execution, transaction, "D");
  const std::string written = graph.attempt(producer, "D");
  // One bound version per requirement: (dependency, version position), the data version's name.
  struct Requirement {
    int dep_pos;
    int version_pos;
    std::string name;
  };
  const std::vector<Requirement> requirements{
      {0, 2, "v2"}, {0, 0, "v0"}, {0, 1, "v1"}, {-1, -1, "system"}, {1, -2, "nothing"}};
  std::string with_data;
  for (const Requirement& r : requirements) {
    const std::string physical = graph.physical_version(written, new_id(), r.name);
    if (r.name == "v0")
      with_data = physical;
    const std::string version = graph.version(execution, transaction, producer, std::nullopt);
    graph.version_pointer(version, "B", physical, "2026-01-01 00:00:00+00", "ID");
    catalog_.sql(fmt::format(
        "INSERT INTO logical_function_run_inputs (id, project_id, collection_id, execution_id, transaction_id, "
        "logical_function_run_id, requirement_logical_table_data_version_id, requirement_input_idx, "
        "requirement_dependency_pos, requirement_version_pos) VALUES ('{}', '{}', '{}', '{}', '{}', '{}', '{}', 3, {}, "
        "{});",
        new_id(), graph.project, graph.collection, execution, transaction, reader, version, r.dep_pos, r.version_pos));
  }
  catalog_.sql(fmt::format("UPDATE physical_table_data_versions SET has_data = true WHERE id = '{}';", with_data));
  // A row without an input index contributes nothing.
  catalog_.sql(fmt::format(
      "INSERT INTO logical_function_run_inputs (id, project_id, collection_id, execution_id, transaction_id, "
      "logical_function_run_id, requirement_input_idx, requirement_dependency_pos, requirement_version_pos) VALUES "
      "('{}', '{}', '{}', '{}', '{}', '{}', NULL, 5, 0);",
      new_id(), graph.project, graph.collection, execution, transaction, reader));

  using BuiltInput = std::optional<qx::Result<qx::records::FunctionInput>>;
  using TableOut = records::Variant<"Table", records::OutputTableVersion>;
  using TableIn = records::Variant<"Table", records::InputTableVersion>;
  using VersionsIn = records::Variant<"TableVersions", records::IsEmptyVersions<records::InputTableVersion>>;
  auto build = [&]() {
    return *run_async([&]() -> asio::awaitable<BuiltInput> {
      auto c = co_await catalog_.connect();
      qx::tower::ApiConnection db(*c);
      const std::vector<PhysicalFunctionRunId> ids{PhysicalFunctionRunId::parse(attempt).value()};
      auto runs = co_await qx::runs::load_runs_to_execute(db, ids);
      if (!runs)
        co_return BuiltInput(std::unexpected(std::move(runs).error()));
      EXPECT_EQ(runs->size(), 1U);
      auto loaded = co_await qx::runs::load_worker_inputs(db, *runs, AtTime(unique_utc_now()));
      if (!loaded)
        co_return BuiltInput(std::unexpected(std::move(loaded).error()));
      co_return co_await qx::runs::build_function_input(db, *storage_, runs->front(), *loaded);
    });
  };
  const auto input = build();
  ASSERT_TRUE(input) << input.error().display();
  EXPECT_EQ(std::string(input->info.function_run_id.text()), attempt);
  const std::string root = "file://" + (folder_ / "storage").string() + "/";
  EXPECT_TRUE(input->info.function_bundle.uri.to_text().starts_with(root)) << input->info.function_bundle.uri.to_text();
  ASSERT_EQ(input->output.size(), 1U);
  EXPECT_EQ(input->output[0].get_if<TableOut>()->name.str(), "out");

  // System tables apart; a single version as Table, a range that resolved to nothing empty, a list in
  // version order.
  ASSERT_EQ(input->system_input.size(), 1U);
  const auto* system = input->system_input[0].get_if<TableIn>();
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system->name.str(), "system");
  ASSERT_EQ(input->input.size(), 2U);
  const auto* listed = input->input[0].get_if<VersionsIn>();
  ASSERT_NE(listed, nullptr);
  EXPECT_FALSE(listed->is_empty);
  std::vector<std::string> names;
  for (const auto& v : listed->versions)
    names.push_back(v.name.str());
  EXPECT_EQ(names, (std::vector<std::string>{"v0", "v1", "v2"}));
  // Only the version with data has a location; the others have none and no earlier data.
  EXPECT_TRUE(listed->versions[0].location.has_value());
  EXPECT_FALSE(listed->versions[1].location.has_value());
  EXPECT_EQ(listed->versions[0].function_run_id->text(), written);
  const auto* nothing = input->input[1].get_if<VersionsIn>();
  ASSERT_NE(nothing, nullptr);
  EXPECT_TRUE(nothing->is_empty);

  // A requirement without a version falls back to the function's dependencies; an unknown position fails.
  catalog_.sql(fmt::format(
      "INSERT INTO logical_function_run_inputs (id, project_id, collection_id, execution_id, transaction_id, "
      "logical_function_run_id, requirement_input_idx, requirement_dependency_pos, requirement_version_pos) VALUES "
      "('{}', '{}', '{}', '{}', '{}', '{}', 0, 7, -1);",
      new_id(), graph.project, graph.collection, execution, transaction, reader));
  const auto failed = build();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "LFR_input dep_pos 7 not found in function_version's deps");
  EXPECT_EQ(failed.error().code(), "qx_services::scheduler::message_builder::inputs::298");
}

} // namespace scheduler_ticks_test
