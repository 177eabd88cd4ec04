// Worker recovery on a real catalog: the candidates a tick reads, how it classifies them against
// observed workloads, the finalize that fails or reschedules, the stale-run sweep, and whole ticks
// with and without a workload observer.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "qx/bridge/messages.hpp"
#include "qx/bridge/provider.hpp"
#include "qx/common/log_span.hpp"
#include "qx/common/logging.hpp"
#include "qx/common/tokens.hpp"
#include "qx/execution/recovery/recovery.hpp"
#include "qx/execution/scheduler/scheduler.hpp"
#include "qx/execution/scheduler/triggers.hpp"
#include "qx/objects/clock.hpp"
#include "qx/storage/storage.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/file_bridge.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/rows_read.hpp"
#include "qx/testing/run_graph.hpp"
#include "qx/testing/service_catalog.hpp"

namespace recovery_test {

namespace records = qx::records;

namespace asio = boost::asio;
namespace rec = qx::execution::recovery;
using namespace std::chrono_literals;
using namespace qx::objects;
using namespace asio::experimental::awaitable_operators;
using qx::testing::new_id;
using qx::testing::RunGraph;
using Rows = std::vector<std::vector<std::string>>;

// The timer runs on the executor of the coroutine that awaits it, so the pause suspends that
// coroutine and blocks no thread. `tick` races it against the scheduler's wake, where it serves as
// the time limit.
asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// A runtime that reports fixed workloads and records what it is asked to remove.
class FixedObserver final : public qx::bridge::WorkloadObserver {
public:
  // Hands out a copy of `workloads`, so a test can fill the list once and have it observed again
  // unchanged. With `fail_observe` set the list is not looked at and the error's text is what the
  // tick later logs as its reason.
  asio::awaitable<qx::Result<std::vector<qx::bridge::ObservedWorkload>>> observe() override {
    if (fail_observe)
      co_return qx::fail(qx::InlineError::at(qx::ApiError::InternalError, "cluster unreachable",
                                             {"test::cluster_unreachable", "test"}));
    co_return workloads;
  }
  asio::awaitable<qx::Result<void>> remove(qx::bridge::WorkloadRef workload) override {
    // Recorded before the refusal is decided, so `removed` lists the removals asked for, not those
    // that succeeded. A refused workload is in it too, which the tick test relies on to show that
    // the removal was tried.
    removed.push_back(workload.name);
    if (workload.name == refuse)
      co_return qx::fail(
          qx::InlineError::at(qx::ApiError::InternalError, "delete refused", {"test::delete_refused", "test"}));
    co_return qx::Result<void>{};
  }

  std::vector<qx::bridge::ObservedWorkload> workloads;
  std::vector<std::string> removed;
  // The name of the workload whose removal fails. The other workloads of the same tick are still
  // removed, so one test can cover both outcomes.
  std::string refuse;
  bool fail_observe = false;
};

// The local bridge with a workload observer beside it.
class ObservedBridge final : public qx::bridge::BridgeProvider {
public:
  // The observer is borrowed, not owned: it lives in the test's own frame and must outlast the
  // bridge. `files` is kept by handle, because the references that the four forwarding methods
  // return belong to it.
  ObservedBridge(qx::bridge::BridgeProviderHandle files, FixedObserver* observer, bool cluster = true)
      : files_(std::move(files)), observer_(observer), cluster_(cluster) {}
  // One flag drives these three answers together. As a cluster the bridge takes no supervisor
  // messages, stops workers at once and has versions name the connection kind; with the flag off
  // it answers no to all three, so that messages take the supervisor's form.
  bool takes_supervisor_messages() const override { return !cluster_; }
  bool stops_workers_at_once() const override { return cluster_; }
  bool versions_name_connection_kind() const override { return cluster_; }
  qx::bridge::ServerCatalog& catalog() override { return files_->catalog(); }
  qx::bridge::WorkerWorkspace& workspace() override { return files_->workspace(); }
  qx::bridge::ConnectionStore& connections() override { return files_->connections(); }
  qx::bridge::MessageQueue& messaging() override { return files_->messaging(); }
  qx::bridge::WorkloadObserver* observer() override { return observer_; }

private:
  qx::bridge::BridgeProviderHandle files_;
  FixedObserver* observer_;
  bool cluster_;
};

// The tests share one catalog and leave their rows behind, so a test may meet attempts and workers
// of those that ran before it. Expectations therefore filter by the test's own ids, ask for a
// lower bound, or raise the recovery cap far above what could have piled up.
class Recovery : public ::testing::Test {
protected:
  static void SetUpTestSuite() { catalog_ = qx::testing::TestCatalog::installed("recovery"); }

  // Reads the candidates through the real service, as a tick would. A failed read is thrown
  // instead of returned, so a caller that gets a value has a complete snapshot with the `now` it
  // was taken at.
  static rec::RecoverySnapshot snapshot() {
    return qx::testing::run_async([&]() -> asio::awaitable<rec::RecoverySnapshot> {
      auto pool = co_await catalog_.open_serving(2);
      // Kept in a named local, like the services and requests of the helpers below, because g++ 12
      // destroys temporaries of an awaited expression twice.
      const rec::CandidateService service = rec::recovery_candidates_service(pool);
      auto out = co_await service.call(qx::tower::Unit{});
      if (!out)
        throw std::runtime_error(out.error().message());
      co_return std::move(out->data);
    });
  }

  // Gives the actions to the finalize service directly, without `classify` before it. A test can
  // so pass what a real plan would hardly hold: the same attempt twice, an attempt that has
  // already ended, or an id that no row has. The service's error comes back to the caller; its
  // answer is dropped.
  static qx::Result<void> finalize(std::vector<rec::FnAction> actions) {
    return qx::testing::run_async([&]() -> asio::awaitable<qx::Result<void>> {
      auto pool = co_await catalog_.open_serving(2);
      const rec::FinalizeService service = rec::recovery_finalize_service(pool);
      rec::RecoveryActions request{std::move(actions)};
      QX_CO_CHECK(co_await service.call(std::move(request)));
      co_return qx::Result<void>{};
    });
  }

  // Runs the stale-run sweep alone, outside a tick. The config is copied into a shared constant,
  // so the caller's object need not live on.
  static qx::Result<void> sweep(rec::RecoveryConfig config) {
    return qx::testing::run_async([&]() -> asio::awaitable<qx::Result<void>> {
      auto pool = co_await catalog_.open_serving(2);
      const rec::SweepService service =
          rec::stale_run_sweep_service(pool, std::make_shared<const rec::RecoveryConfig>(config));
      QX_CO_CHECK(co_await service.call(qx::tower::Unit{}));
      co_return qx::Result<void>{};
    });
  }

  // What one tick left behind: its own result, and whether it woke the scheduler. The two are
  // separate because a tick can succeed although a step in it, such as the observation or a
  // trigger start, failed.
  struct TickOutcome {
    qx::Result<void> result;
    bool woken = false;
  };

  // One tick over the local bridge, or beside it the observer when given. With `starts`, trigger
  // workloads are recreated as the scheduler starts them, their supervisor messages put into `queue`
  // (the observed runtime then takes the local bridge's message forms).
  static TickOutcome tick(FixedObserver* observer, rec::RecoveryConfig config = {},
                          const std::filesystem::path* queue = nullptr) {
    return qx::testing::run_async([&]() -> asio::awaitable<TickOutcome> {
      auto pool = co_await catalog_.open_serving(2);
      // A single thread for the blocking work of the file bridge. It is joined before the folder
      // is moved or deleted, so no file operation is still under way at that point.
      asio::thread_pool blocking(1);
      // A folder of its own for each tick, named with a fresh id, so that messages of an earlier
      // tick are never taken for this one's.
      const auto folder = std::filesystem::temp_directory_path() / ("recovery_test_" + new_id());
      std::filesystem::create_directories(folder / "msg" / "planned");
      std::filesystem::create_directories(folder / "storage");
      qx::bridge::BridgeProviderHandle bridge =
          qx::testing::make_file_bridge_provider(folder / "connections", blocking);
      // The last argument ties the bridge's kind to `queue`. Without a queue the bridge acts as a
      // cluster; with one it takes supervisor messages, which the file bridge writes as the files
      // the test reads afterwards.
      if (observer != nullptr)
        bridge = std::make_shared<ObservedBridge>(bridge, observer, queue == nullptr);
      // Stays empty when no queue is given. A tick that then wants to recreate a trigger cannot
      // start it and logs the failed recreation, which is the case some tests ask for on purpose.
      rec::TriggerStarts starts;
      if (queue != nullptr) {
        // Mounts the root path on a folder of this tick, so that the stage paths of the test's
        // functions, such as `/s`, resolve to something below it and not to the real file system
        // root.
        auto storage = qx::storage::Storage::create(std::vector<qx::storage::MountDef>{
            {.id = "root", .path = "/", .uri = "file://" + (folder / "storage").string() + "/", .options = {}}});
        if (!storage)
          throw std::runtime_error(storage.error().message());
        starts = rec::scheduler_trigger_starts(
            std::make_shared<const qx::execution::InternalServerEndpoint>(
                qx::execution::InternalServerEndpoint{"127.0.0.1:9"}),
            std::make_shared<const qx::common::JwtConfig>(qx::common::jwt_config_from_secret("recovery-secret", 60)),
            std::make_shared<const qx::storage::Storage>(std::move(*storage)));
      }
      auto notify = std::make_shared<qx::functions::SchedulerNotify>();
      // The sweep and the service share one settings object, so both parts of the tick judge ages
      // by the same limits.
      auto settings = std::make_shared<const rec::RecoveryConfig>(config);
      const rec::RecoveryService service(rec::stale_run_sweep_service(pool, settings),
                                         rec::recovery_candidates_service(pool), rec::recovery_finalize_service(pool),
                                         bridge, notify, settings, std::move(starts));
      // The tick is awaited to its end before the wake is looked at, so a wake it gave must still
      // be pending in `notify` when the next statement starts to wait.
      TickOutcome out{co_await service.tick()};
      // Whichever finishes first cancels the other, and the variant's index tells which it was: 0
      // for the wake, 1 for the pause. Without the pause, a tick that wakes nobody would leave the
      // test waiting forever; with it, the answer is there after at most about 20 ms.
      auto woken = co_await (notify->scheduler_notified() || pause_for(20ms));
      out.woken = woken.index() == 0;
      blocking.join();
      // The planned messages are moved out before the folder is deleted. A rename works within one
      // file system, so `queue` has to be a path beside the tick's folder, and the caller has to
      // remove it afterwards.
      if (queue != nullptr)
        std::filesystem::rename(folder / "msg" / "planned", *queue);
      std::filesystem::remove_all(folder);
      co_return out;
    });
  }

  // Sets the dispatch time by the database's clock, not the test's, so a difference between the
  // two cannot shift the age. An attempt that is never passed here keeps its empty dispatch time,
  // which the recovery treats as a case of its own.
  static void dispatched_ago(const std::string& attempt, const std::string& seconds) {
    catalog_.sql(fmt::format("UPDATE physical_function_runs SET dispatched_on = now() - interval '{} seconds' WHERE "
                             "id = '{}';",
                             seconds, attempt));
  }

  // The graph's function version with a stage and a bundle id of the catalog's form, so that its rows
  // decode.
  static RunGraph graph_of_functions() {
    RunGraph graph(catalog_);
    // The statement runs once per table and draws new ids each time, so the two rows of the
    // version end up with different stage and bundle ids. No test here compares them; they need
    // only be well formed. No bundle row is made for the id either.
    for (const char* table : {"functions", "functions_current"})
      catalog_.sql(fmt::format("UPDATE {} SET stage_id = '{}', bundle_id = '{}' WHERE id = '{}';", table, new_id(),
                               new_id(), graph.function_version));
    return graph;
  }

  // Writes the worker row straight into the table, without a workload or a start message. `type`
  // is `CT` for a cron trigger and `ST` for a stage trigger. Unless another version is given, the
  // worker belongs to the graph's current one, which is what makes it eligible as a candidate.
  static std::string trigger_worker(const RunGraph& graph, const std::string& type, const std::string& status,
                                    bool enabled = true, std::optional<std::string> version = std::nullopt) {
    const std::string id = new_id();
    catalog_.sql(fmt::format("INSERT INTO workers (id, project_id, collection_id, function_version_id, "
                             "message_status, status, worker_type, worker_enabled) VALUES ('{}', '{}', '{}', '{}', "
                             "'N', '{}', '{}', {});",
                             id, graph.project, graph.collection, version.value_or(graph.function_version), status,
                             type, enabled));
    return id;
  }

  // Gives the status, whether an end time is set, and the end day with `-` for none, all as text.
  // An attempt still in flight reads `DP`, `false`, `-`. The id is the key, so there is one row,
  // found at index 0, or none if the id is unknown.
  static Rows attempt_row(const std::string& id) {
    return catalog_.texts("SELECT status, (ended_on IS NOT NULL)::text, coalesce(ended_on_day_ms::text, '-') FROM "
                          "physical_function_runs WHERE id = $1",
                          std::vector<qx::database::PgParam>{id});
  }

  static inline qx::testing::TestCatalog catalog_;
};

// Works for any row type with an `id`, and keeps the rows' order, so that the result can also be
// used to check an order.
template <class T> std::vector<std::string> ids_of(const std::vector<T>& rows) {
  std::vector<std::string> out;
  for (const T& row : rows)
    out.push_back(std::string(row.id.text()));
  return out;
}

// Drops the ids of other tests' rows but keeps the order of `all`, not that of `mine`. From `a, x,
// b` with `b, a` as ours it gives `a, b`, so a wrong order in the snapshot still shows.
std::vector<std::string> only(const std::vector<std::string>& all, const std::vector<std::string>& mine) {
  std::vector<std::string> out;
  for (const std::string& id : all)
    if (std::find(mine.begin(), mine.end(), id) != mine.end())
      out.push_back(id);
  return out;
}

// The text must be a valid id: `value()` throws on a failed parse and so ends the test instead of
// going on with an empty id.
WorkerId worker_id(const std::string& text) { return WorkerId::parse(text).value(); }

// The log spans an event was written in.
std::string entered_spans() {
  // Outside any span there is no current one, and the empty text stands for that. The log capture
  // puts this text before the event, so an event without a span carries no path.
  const qx::common::LogSpan* span = qx::common::current_log_span();
  return span != nullptr ? span->path() : std::string();
}

TEST_F(Recovery, CandidatesHoldCurrentTriggerWorkersAndInFlightAttemptsEarliestDispatchedFirst) {
  const RunGraph graph = graph_of_functions();
  // The two kinds differ in what keeps a worker in the snapshot: the failed cron trigger is
  // expected among the candidates, the failed stage trigger is not. Stopped and disabled workers
  // are left out.
  const std::string cron_failed = trigger_worker(graph, "CT", "F");
  const std::string cron_stopped = trigger_worker(graph, "CT", "SP");
  const std::string cron_disabled = trigger_worker(graph, "CT", "R", false);
  const std::string stage_running = trigger_worker(graph, "ST", "R");
  const std::string stage_failed = trigger_worker(graph, "ST", "F");
  // A version that a newer one of its function replaced: still a candidate, not in the snapshot.
  const std::string old_version = new_id();
  // Inserts two versions of one function: both rows share `{3}` as their function id, the old one
  // defined a day ago and the new one now. That makes the old version a replaced one. `{6}` serves
  // as both the stage id and the bundle id.
  catalog_.sql(fmt::format(
      "INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, "
      "function_id, stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, defined_by_id, status) "
      "VALUES ('{0}', '{1}', '{2}', 'old', '', 'P', '{{}}', '{3}', '{6}', '/s', 'V1', '{6}', 'x', now() - interval '1 "
      "day', '{4}', 'A'), ('{5}', '{1}', '{2}', 'new', '', 'P', '{{}}', '{3}', '{6}', '/s', 'V1', '{6}', 'x', now(), "
      "'{4}', 'A');",
      old_version, graph.project, graph.collection, new_id(), qx::testing::admin_id, new_id(), new_id()));
  const std::string cron_replaced = trigger_worker(graph, "CT", "R", true, old_version);

  const std::string execution = graph.execution();
  const std::string run = graph.run(execution, graph.transaction(execution), "R");
  const std::string never = graph.attempt(run, "DP");
  // `later` is created before `earlier`, so the order of creation is the reverse of the order of
  // dispatch. A read that merely returned rows as they were inserted would fail the order check
  // below.
  const std::string later = graph.attempt(run, "DP"), earlier = graph.attempt(run, "R");
  const std::string done = graph.attempt(run, "D");
  dispatched_ago(later, "10");
  dispatched_ago(earlier, "20");
  // The one attempt here that gets a worker. The candidate read must still return the attempts
  // without one, with an empty worker id.
  const std::string runner = graph.worker(earlier);

  const rec::RecoverySnapshot taken = snapshot();
  const std::vector<std::string> triggers{cron_failed,   cron_stopped,  cron_disabled,
                                          cron_replaced, stage_running, stage_failed};
  // Filtered by all six trigger workers, not just the expected one, so a stopped, disabled or
  // replaced worker that slipped into the list would show up as an extra id.
  EXPECT_EQ(only(ids_of(taken.cron_triggers), triggers),
            std::vector<std::string>{std::string(worker_id(cron_failed).text())});
  EXPECT_EQ(only(ids_of(taken.stage_triggers), triggers),
            std::vector<std::string>{std::string(worker_id(stage_running).text())});
  const auto function = taken.stage_functions.find(FunctionVersionId::parse(graph.function_version).value());
  ASSERT_NE(function, taken.stage_functions.end());
  EXPECT_EQ(function->second.bundle_base_path.view(), "/s"); // no bundle row: the stage path

  std::vector<std::string> attempts;
  // Stays empty both when the attempt is not found and when it comes without its worker, so the
  // check after the loop covers either.
  std::optional<WorkerId> runner_seen;
  for (const rec::FnCandidate& candidate : taken.fn_candidates) {
    const std::string id = std::string(candidate.run.id.text());
    if (id == never || id == later || id == earlier || id == done)
      attempts.push_back(id);
    if (id == earlier)
      runner_seen = candidate.worker_id;
    if (id == later) {
      EXPECT_FALSE(candidate.worker_id);
    }
  }
  // An attempt that was never dispatched comes first, then the one from 20 seconds ago, then the
  // one from 10 seconds ago. The finished attempt is not in flight and is missing from the list.
  EXPECT_EQ(attempts, (std::vector<std::string>{never, earlier, later}));
  ASSERT_TRUE(runner_seen);
  EXPECT_EQ(runner_seen->text(), worker_id(runner).text());
}

TEST_F(Recovery, ClassificationOfAnAttemptByItsWorkload) {
  using qx::bridge::ObservedWorkload;
  using qx::bridge::WorkloadKind;
  using qx::bridge::WorkloadPhase;
  const RunGraph graph = graph_of_functions();
  const std::string execution = graph.execution();
  const std::string attempt = graph.attempt(graph.run(execution, graph.transaction(execution), "R"), "DP");
  const std::string worker = graph.worker(attempt);
  // One real candidate is read from the catalog and then serves as the template of each case, so
  // that the row is complete and valid and a case need only change its status and times.
  const rec::RecoverySnapshot taken = snapshot();
  auto mine = std::find_if(taken.fn_candidates.begin(), taken.fn_candidates.end(),
                           [&](const rec::FnCandidate& c) { return c.run.id.text() == attempt; });
  ASSERT_NE(mine, taken.fn_candidates.end());

  // Ages are counted back from the snapshot's own time, the one `classify` compares with. That
  // makes the limits exact to the second: 119 and 121 seconds stay on their sides of the 120
  // second grace however slowly the test runs.
  const AtTime now = taken.now;
  auto ago = [&](int seconds) { return std::optional(AtTime(now.value() - std::chrono::seconds(seconds))); };
  rec::RecoveryConfig config; // grace 120, pre-running 600, completion 600, no running limit
  rec::RecoveryConfig with_running_limit = config;
  with_running_limit.max_running_time = 3600s;

  // One situation of an attempt and the action it should lead to. `removed` means that the action
  // names a workload to delete, and `recover` that the run is to be run again after the attempt
  // has failed.
  struct Case {
    std::string name;
    PhysicalFunctionRunStatus status;
    std::optional<AtTime> dispatched_on, started_on;
    std::optional<ObservedWorkload> workload;
    rec::RecoveryConfig config;
    // Empty: no action.
    std::string reason;
    bool removed = false, recover = false;
  };
  // Reports a workload of the candidate's own worker; that id is what pairs the two. `phase_time`
  // counts for pending, running and unknown workloads, `end_time` for finished ones. When the time
  // is missing, a finished workload is judged by the dispatch time, a pending one counts as
  // overdue once the grace is over, and an unknown one is left alone.
  auto seen = [&](WorkloadPhase phase, std::optional<AtTime> phase_time = std::nullopt,
                  std::optional<AtTime> end_time = std::nullopt, std::optional<std::string> message = std::nullopt) {
    return std::optional(ObservedWorkload{worker_id(worker), "pod-1", std::move(message), phase_time, end_time,
                                          WorkloadKind::Function, phase});
  };
  const auto DP = PhysicalFunctionRunStatus::Dispatched, R = PhysicalFunctionRunStatus::Running;
  // The cases come in pairs around a limit. Missing: 121 seconds after dispatch is past the grace
  // of 120, 119 is not. Pending: 601 seconds is past 600, 599 is not. Failed: an end 121 seconds
  // ago is acted on, one 10 seconds ago is not, although the dispatch was 500 seconds ago, since
  // the worker's report may still arrive. An attempt past its running limit, or whose workload
  // failed, is not run again; the other reasons do ask for another run.
  const std::vector<Case> cases{
      {"missing and late", DP, ago(121), {}, {}, config, "function workload missing", false, true},
      {"missing within the grace", DP, ago(119), {}, {}, config, ""},
      {"missing, never dispatched", DP, {}, {}, {}, config, ""},
      {"pending too long",
       DP,
       ago(700),
       {},
       seen(WorkloadPhase::Pending, ago(601)),
       config,
       "exceeded max pre-running time",
       true,
       true},
      {"pending without a time",
       DP,
       ago(121),
       {},
       seen(WorkloadPhase::Pending),
       config,
       "exceeded max pre-running time",
       true,
       true},
      {"pending not long enough", DP, ago(700), {}, seen(WorkloadPhase::Pending, ago(599)), config, ""},
      {"pending, dispatched within the grace", DP, ago(60), {}, seen(WorkloadPhase::Pending), config, ""},
      {"pending, running too long", R, ago(9000), ago(3601), seen(WorkloadPhase::Pending), with_running_limit,
       "exceeded max running time", true, false},
      {"pending, running, no limit", R, ago(9000), ago(9000), seen(WorkloadPhase::Pending), config, ""},
      {"running past completion",
       R,
       ago(700),
       {},
       seen(WorkloadPhase::Running, ago(601)),
       config,
       "exceeded max completion time",
       true,
       true},
      {"running within completion", R, ago(700), {}, seen(WorkloadPhase::Running, ago(599)), config, ""},
      {"succeeded long ago",
       R,
       ago(130),
       {},
       seen(WorkloadPhase::Succeeded, {}, ago(601)),
       config,
       "workload succeeded without callback",
       false,
       true},
      {"succeeded, no end time, dispatched long ago",
       R,
       ago(601),
       {},
       seen(WorkloadPhase::Succeeded),
       config,
       "workload succeeded without callback",
       false,
       true},
      {"succeeded, no end time, never dispatched", R, {}, {}, seen(WorkloadPhase::Succeeded), config, ""},
      {"failed with a message",
       R,
       ago(10),
       {},
       seen(WorkloadPhase::Failed, {}, ago(121), "OOMKilled"),
       config,
       "OOMKilled",
       false,
       false},
      {"failed without end time, late",
       R,
       ago(121),
       {},
       seen(WorkloadPhase::Failed),
       config,
       "function workload failed",
       false,
       false},
      {"failed just now", R, ago(500), {}, seen(WorkloadPhase::Failed, {}, ago(10)), config, ""},
      {"unknown for long",
       DP,
       ago(121),
       {},
       seen(WorkloadPhase::Unknown, ago(121)),
       config,
       "workload state unknown",
       true,
       true},
      {"unknown without a time", DP, ago(121), {}, seen(WorkloadPhase::Unknown), config, ""},
      {"standing", DP, ago(9000), {}, seen(WorkloadPhase::Standing), config, ""},
  };
  for (const Case& c : cases) {
    // Copies the candidate afresh for each case, so that what one case sets does not reach the
    // next. There are no triggers and no other attempts, so an action in the plan can only be
    // about this one.
    rec::RecoverySnapshot one{{}, {}, {*mine}, {}, now};
    one.fn_candidates[0].run.status = c.status;
    one.fn_candidates[0].run.dispatched_on = c.dispatched_on;
    one.fn_candidates[0].run.started_on = c.started_on;
    std::vector<ObservedWorkload> observed;
    // A case without a workload leaves the observation empty, which is how a missing workload
    // looks to `classify`.
    if (c.workload)
      observed.push_back(*c.workload);
    const rec::ReconcilePlan plan = rec::classify(one, observed, c.config);
    if (c.reason.empty()) {
      EXPECT_TRUE(plan.fn_actions.empty()) << c.name;
      continue;
    }
    // This check stops the test when it fails, because the lines after it read the first action.
    // The checks on the fields let the remaining fields and cases run, and name the case that
    // differs.
    ASSERT_EQ(plan.fn_actions.size(), 1U) << c.name;
    const rec::FnAction& action = plan.fn_actions[0];
    EXPECT_EQ(action.reason, c.reason) << c.name;
    EXPECT_EQ(action.recover, c.recover) << c.name;
    // An action carries a workload when there is something left to remove: one that is pending,
    // running or in an unknown state. A missing or finished workload gives an action without one.
    EXPECT_EQ(action.workload.has_value(), c.removed) << c.name;
    EXPECT_FALSE(action.logical_run) << c.name;
    EXPECT_EQ(action.function_run_id.text(), attempt) << c.name;
    ASSERT_TRUE(action.worker_id) << c.name;
    EXPECT_EQ(action.worker_id->text(), worker_id(worker).text()) << c.name;
  }
}

// Builds one snapshot and one observation that differ in several ways at once, and checks that
// each difference lands in its own list of the plan and that the cap cuts only the list that
// exceeds it.
TEST_F(Recovery, ClassificationOfTriggersOrphansAndTheCap) {
  using qx::bridge::ObservedWorkload;
  using qx::bridge::WorkloadKind;
  using qx::bridge::WorkloadPhase;
  const RunGraph graph = graph_of_functions();
  const std::string execution = graph.execution();
  const std::string run = graph.run(execution, graph.transaction(execution), "R");
  const std::vector<std::string> attempts = graph.attempts(run, "DP", 3);
  // At 300 seconds the three attempts are well past the 120 second grace. None of them has a
  // workload in the observation, so each would give an action if there were no cap.
  for (const std::string& a : attempts)
    dispatched_ago(a, "300");
  const std::string cron_seen = trigger_worker(graph, "CT", "R"), cron_gone = trigger_worker(graph, "CT", "D");
  const std::string stage_running = trigger_worker(graph, "ST", "R"), stage_done = trigger_worker(graph, "ST", "R");
  const std::string stage_gone = trigger_worker(graph, "ST", "RR");
  rec::RecoverySnapshot taken = snapshot();
  // Only this test's rows.
  auto keep = [](auto& list, auto pred) { std::erase_if(list, [&](const auto& x) { return !pred(x); }); };
  keep(taken.fn_candidates, [&](const rec::FnCandidate& c) {
    return std::find(attempts.begin(), attempts.end(), c.run.id.text()) != attempts.end();
  });
  const std::vector<std::string> triggers{cron_seen, cron_gone, stage_running, stage_done, stage_gone};
  auto mine = [&](const records::WorkerDBWithNames& w) {
    return std::find(triggers.begin(), triggers.end(), w.id.text()) != triggers.end();
  };
  // Workers with status `R`, `D` and `RR` must all have come through as candidates; the sizes
  // checked below confirm that before the plan is built from them.
  keep(taken.cron_triggers, mine);
  keep(taken.stage_triggers, mine);
  ASSERT_EQ(taken.fn_candidates.size(), 3U);
  ASSERT_EQ(taken.cron_triggers.size(), 2U);
  ASSERT_EQ(taken.stage_triggers.size(), 3U);

  // Two ages on either side of the 120 second grace: a workload that has stood for 200 seconds may
  // be judged, one of 10 seconds may belong to a worker whose row the snapshot did not yet see.
  const auto old = std::optional(AtTime(taken.now.value() - 200s));
  const auto fresh = std::optional(AtTime(taken.now.value() - 10s));
  auto workload = [](const std::string& worker, std::string name, WorkloadKind kind, WorkloadPhase phase,
                     std::optional<AtTime> phase_time) {
    return ObservedWorkload{worker_id(worker), std::move(name), std::nullopt, phase_time, std::nullopt, kind, phase};
  };
  // Ids that no worker row has, so their workloads belong to nobody. Of the three only the old
  // pending one is to be removed: the second is too young, and the third has finished by itself.
  const std::string stranger = new_id(), fresh_stranger = new_id(), finished_stranger = new_id();
  const std::vector<ObservedWorkload> observed{
      // Two workloads of one worker: the cron one stands for it, so the cron trigger is not recreated.
      workload(cron_seen, "job-x", WorkloadKind::Function, WorkloadPhase::Failed, std::nullopt),
      workload(cron_seen, "cron-x", WorkloadKind::Cron, WorkloadPhase::Standing, std::nullopt),
      workload(stage_running, "stream-1", WorkloadKind::Streamer, WorkloadPhase::Running, old),
      workload(stage_done, "stream-2", WorkloadKind::Streamer, WorkloadPhase::Succeeded, std::nullopt),
      workload(stranger, "orphan", WorkloadKind::Function, WorkloadPhase::Pending, old),
      workload(fresh_stranger, "young", WorkloadKind::Function, WorkloadPhase::Pending, fresh),
      workload(finished_stranger, "finished", WorkloadKind::Function, WorkloadPhase::Succeeded, old),
  };
  rec::RecoveryConfig config;
  // The cap holds for each list on its own. Three overdue attempts are cut to two, while the lists
  // with a single entry stay whole, which is why the log has one warning about `fn_actions` and
  // none about the others.
  config.max_recoveries_per_tick = 2;
  // Capturing starts after the snapshot was read, so the text holds just what `classify` logs and
  // can be compared as a whole further down.
  qx::testing::LogCapture log({&qx::common::log_target("qx_services::recovery::layers::reconcile")});
  const rec::ReconcilePlan plan = rec::classify(taken, observed, config);

  // Three attempts without a workload, capped to the two dispatched earliest.
  ASSERT_EQ(plan.fn_actions.size(), 2U);
  EXPECT_EQ(plan.fn_actions[0].reason, "function workload missing");
  EXPECT_EQ(ids_of(plan.cron_recreates), std::vector<std::string>{std::string(worker_id(cron_gone).text())});
  EXPECT_EQ(ids_of(plan.stage_recreates), std::vector<std::string>{std::string(worker_id(stage_gone).text())});
  // A restart differs from a recreation in that a finished workload still exists under the worker.
  // The action therefore names it as well, so that it can be removed before a new one takes its
  // place.
  ASSERT_EQ(plan.stage_restarts.size(), 1U);
  EXPECT_EQ(plan.stage_restarts[0].worker_id.text(), worker_id(stage_done).text());
  EXPECT_EQ(plan.stage_restarts[0].workload, (qx::bridge::WorkloadRef{WorkloadKind::Streamer, "stream-2"}));
  EXPECT_EQ(plan.orphan_removals, (std::vector<qx::bridge::WorkloadRef>{{WorkloadKind::Function, "orphan"}}));
  EXPECT_EQ(log.text(), "warning recovery.classify: capped; the remainder recovers next tick list=fn_actions total=3 "
                        "cap=2\n"
                        "debug recovery.classify: divergence found fn_actions=2 cron_recreates=1 stage_recreates=1 "
                        "stage_restarts=1 orphan_removals=1\n");
}

TEST_F(Recovery, FinalizeFailsStillInFlightAttemptsAndFailsOrReschedulesTheirRuns) {
  const RunGraph graph = graph_of_functions();
  const std::string execution = graph.execution();
  const std::string tx = graph.transaction(execution);
  const std::string requested = graph.run(execution, tx, "RR"), running = graph.run(execution, tx, "R");
  const std::string given_up = graph.run(execution, tx, "R"), held = graph.run(execution, tx, "H");
  const std::string late_done = graph.run(execution, tx, "R");
  // The requested run has two attempts in flight, but the actions name only the first. The second
  // is expected to fail as well, since a run that is scheduled again must not keep an older
  // attempt alive.
  const std::string a_requested = graph.attempt(requested, "DP"), other_requested = graph.attempt(requested, "RR");
  const std::string a_running = graph.attempt(running, "R"), a_given_up = graph.attempt(given_up, "R");
  const std::string a_held = graph.attempt(held, "DP"), a_done = graph.attempt(late_done, "D");
  const std::string w_requested = graph.worker(a_requested, "R"), w_done = graph.worker(a_done, "D");

  auto action = [](const std::string& attempt, std::optional<std::string> worker, bool recover) {
    return rec::FnAction{PhysicalFunctionRunId::parse(attempt).value(),
                         worker ? std::optional(worker_id(*worker)) : std::nullopt,
                         std::nullopt,
                         "function workload missing",
                         std::nullopt,
                         recover};
  };
  qx::testing::LogCapture log({&qx::common::log_target("qx_services::recovery::layers::reconcile")});
  // The list mixes the regular actions with three awkward ones: the same attempt twice, an attempt
  // that is already done, and an id without a row. None of them may make the whole call fail or
  // keep the other actions from being carried out.
  const auto done = finalize({action(a_requested, w_requested, true), action(a_requested, w_requested, true),
                              action(a_running, std::nullopt, true), action(a_given_up, std::nullopt, false),
                              action(a_held, std::nullopt, true), action(a_done, w_done, true),
                              action(new_id(), std::nullopt, true)});
  ASSERT_TRUE(done) << done.error().message();

  for (const std::string& failed : {a_requested, other_requested, a_running, a_given_up, a_held})
    EXPECT_EQ(attempt_row(failed).at(0).at(0), "F") << failed;
  EXPECT_EQ(attempt_row(a_requested).at(0).at(1), "true");
  // The row is exactly as the graph made it, with no end time, which shows that the finalize did
  // not write to it at all and did not merely leave its status.
  EXPECT_EQ(attempt_row(a_done), (Rows{{"D", "false", "-"}}));
  EXPECT_EQ(graph.value("workers", "status", w_requested), "F");
  EXPECT_NE(graph.value("workers", "ended_on", w_requested), "<none>");
  // The worker of the finished attempt is spared together with it, although the action named it.
  // Failing it would contradict the report it has already given.
  EXPECT_EQ(graph.value("workers", "status", w_done), "D");

  EXPECT_EQ(graph.status_of(requested), "RS");
  EXPECT_EQ(graph.status_of(running), "RS"); // failed, then rescheduled
  EXPECT_EQ(graph.status_of(given_up), "F");
  EXPECT_EQ(graph.status_of(held), "H"); // not run again from On hold: only its attempt fails
  EXPECT_EQ(graph.status_of(late_done), "R");

  EXPECT_TRUE(log.contains(fmt::format("debug recovery: attempt terminalized concurrently; its callback wins "
                                       "function_run_id={}",
                                       a_done)))
      << log.text();
  // The action asked for the run to be run again, yet the event says `recover=false`: the warning
  // gives what was decided after looking at the run's status. The worker id is blank because the
  // action had none.
  EXPECT_TRUE(log.contains(fmt::format("warning recovery: failing function-run attempt worker_id= "
                                       "function_run_id={} recover=false reason=function workload missing",
                                       a_held)))
      << log.text();
}

TEST_F(Recovery, FinalizeOfNothingCommitsNothing) {
  // Runs in flight and at rest, attempts and workers of every kind it could touch.
  const RunGraph graph = graph_of_functions();
  const std::string execution = graph.execution();
  const std::string tx = graph.transaction(execution);
  // Pairs six run statuses with four attempt statuses, each attempt with a worker. A finalize that
  // forgot to limit a statement to its actions would hit at least one of these rows.
  for (const char* status : {"RR", "R", "H", "RS", "F", "D"}) {
    const std::string run = graph.run(execution, tx, status);
    for (const char* attempt_status : {"DP", "RR", "R", "D"})
      graph.worker(graph.attempt(run, attempt_status), "R");
  }
  // Every row of the tables the finalize writes, with the row version a write would change even
  // when it wrote the same values.
  auto rows_written_by_finalize = [] {
    Rows all;
    // `xmin` is the transaction that wrote the present version of a row, so an update shows even
    // if the values stay the same. Sorting by the third column, the row's text, gives both reads
    // the same order, so that the lists can be compared directly.
    for (const char* table : {"logical_function_runs", "logical_function_run_pointers", "physical_function_runs",
                              "workers", "executions", "transactions"})
      for (auto& row : catalog_.texts(fmt::format("SELECT '{0}', t.xmin::text, t::text FROM {0} t ORDER BY 3", table)))
        all.push_back(std::move(row));
    return all;
  };
  const Rows before = rows_written_by_finalize();
  // Guards against comparing two nearly empty lists. The loop makes 6 runs, 24 attempts and 24
  // workers, and with the execution and the transaction that is 56 rows at least.
  ASSERT_GE(before.size(), 56u);
  const auto done = finalize({});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(rows_written_by_finalize(), before);
}

TEST_F(Recovery, SweepReschedulesRequestedRunsOfStaleAttemptsAndFailsTheOtherStaleAttempts) {
  const RunGraph graph = graph_of_functions();
  const std::string execution = graph.execution();
  const std::string tx = graph.transaction(execution);
  const std::string requested = graph.run(execution, tx, "RR"), failed = graph.run(execution, tx, "F");
  const std::string stale = graph.attempt(requested, "DP"), second_stale = graph.attempt(requested, "DP");
  // In flight but not stale, as it has no dispatch time. It must fail all the same, because its
  // run is scheduled again on account of the two stale attempts.
  const std::string sibling = graph.attempt(requested, "R");
  const std::string stale_of_failed = graph.attempt(failed, "DP");
  const std::string at_cutoff = graph.attempt(failed, "DP"), never = graph.attempt(failed, "DP");
  // With the default settings 1801 seconds counts as stale and 1700 does not. An attempt without a
  // dispatch time has no age and is left alone, whatever its status says.
  dispatched_ago(stale, "1801");
  dispatched_ago(second_stale, "1900");
  dispatched_ago(stale_of_failed, "1801");
  dispatched_ago(at_cutoff, "1700");

  qx::testing::LogCapture log({&qx::common::log_target("qx_services::recovery::layers::sweep")});
  ASSERT_TRUE(sweep({}));
  EXPECT_EQ(graph.status_of(requested), "RS");
  // The run had already failed, so the sweep ends its stale attempt but does not bring the run
  // back. Only a run still waiting for its attempt to start is scheduled again.
  EXPECT_EQ(graph.status_of(failed), "F");
  // Checks the status and the end flag. The end day depends on when the test runs, so it is taken
  // from the row itself here and checked for being set on the next line.
  for (const std::string& id : {stale, second_stale, sibling, stale_of_failed})
    EXPECT_EQ(attempt_row(id).at(0), (std::vector<std::string>{"F", "true", attempt_row(id).at(0).at(2)})) << id;
  EXPECT_NE(attempt_row(stale_of_failed).at(0).at(2), "-");
  EXPECT_EQ(attempt_row(at_cutoff), (Rows{{"DP", "false", "-"}}));
  EXPECT_EQ(attempt_row(never), (Rows{{"DP", "false", "-"}}));
  // Other tests' rows may be stale as well: the counts of this sweep are at least ours.
  EXPECT_TRUE(log.contains("debug scheduler.fetch_stale_dispatched_runs: stale Dispatched PFR(s) past timeout "
                           "stuck_count="))
      << log.text();
  EXPECT_TRUE(log.contains("debug scheduler.fail_stale_abandoned_attempts: terminalized stale attempt(s) "
                           "failed_count="))
      << log.text();
}

// A year of runs leaves thousands of attempts that ended beside the few in flight. Whatever plan the
// database keeps for the recovery's reads of them (a generic one sees only the statistics, which here
// say that the status asked about is every attempt's), the sweep and the candidates read the attempts
// in flight alone.
TEST_F(Recovery, TheReadsOfAttemptsInFlightReadThemAloneWhateverPlanTheDatabaseKeeps) {
  const RunGraph graph = graph_of_functions();
  const std::string execution = graph.execution();
  const std::string run = graph.run(execution, graph.transaction(execution), "RR");
  // Large enough that a read of the whole table stands out clearly from one that goes straight to
  // the few attempts in flight.
  constexpr int ended = 2000;
  graph.attempts(run, "D", ended);
  // The statistics are gathered before the two attempts in flight are added, so as far as the
  // planner knows this run has ended attempts only. The order matters: after the inserts the
  // statistics could already point to the better plan.
  catalog_.sql("ANALYZE physical_function_runs;");
  const std::string stale = graph.attempt(run, "DP"), running = graph.attempt(run, "R");
  dispatched_ago(stale, "1900");

  struct Read {
    std::vector<std::string> found;
    std::int64_t attempts_read = 0;
  };
  // Each read in a transaction of its own on generic plans, with the rows it read.
  using Reading = std::function<asio::awaitable<qx::Result<std::vector<std::string>>>(qx::tower::ApiConnection&)>;
  const auto read = [&](const Reading& how) {
    return qx::testing::run_async([&]() -> asio::awaitable<qx::Result<Read>> {
      // One connection is used throughout instead of a pool, because the plan setting is local to
      // the transaction and the count of rows read belongs to it too. On another connection the
      // read would run under the default plan mode.
      auto c = co_await catalog_.connect();
      qx::tower::ApiConnection db(*c);
      (void)(co_await c->execute_script("BEGIN; SET LOCAL plan_cache_mode = force_generic_plan")).value();
      auto reading = how(db);
      QX_CO_TRY(auto found, co_await std::move(reading));
      Read out{std::move(found)};
      // Taken before the rollback, while the transaction whose reads are counted is still open.
      out.attempts_read = co_await qx::testing::rows_read_in_transaction(db, "physical_function_runs",
                                                                         qx::testing::RowsRead::ScannedOrFetched);
      (void)(co_await c->execute_script("ROLLBACK")).value();
      co_return out;
    });
  };
  const auto swept = read([](qx::tower::ApiConnection& db) -> asio::awaitable<qx::Result<std::vector<std::string>>> {
    QX_CO_TRY(auto stale, co_await rec::fetch_stale_dispatched_runs(db, AtTime(unique_utc_now()), {}));
    std::vector<std::string> out;
    // The stale read returns the stuck runs, not their attempts, so the id looked for in this list
    // is that of the run.
    for (const records::LogicalFunctionRunDB& stuck : stale.stuck)
      out.emplace_back(stuck.id.text());
    co_return out;
  });
  const auto candidates =
      read([](qx::tower::ApiConnection& db) -> asio::awaitable<qx::Result<std::vector<std::string>>> {
        QX_CO_TRY(auto in_flight, co_await rec::fn_candidates(db));
        std::vector<std::string> out;
        for (const qx::execution::recovery::FnCandidate& candidate : in_flight)
          out.emplace_back(candidate.run.id.text());
        co_return out;
      });
  ASSERT_TRUE(swept) << swept.error().display();
  ASSERT_TRUE(candidates) << candidates.error().display();
  // Other tests' attempts may be in flight as well: ours are among those found.
  const auto has = [](const std::vector<std::string>& found, const std::string& id) {
    return std::find(found.begin(), found.end(), id) != found.end();
  };
  EXPECT_TRUE(has(swept->found, run));
  EXPECT_TRUE(has(candidates->found, stale));
  EXPECT_TRUE(has(candidates->found, running));
  // The bound is 2000 / 10 = 200 rows. Reading the whole table would touch more than 2000, while
  // the attempts in flight are a handful, which leaves room for those of other tests.
  EXPECT_LT(swept->attempts_read, ended / 10);
  EXPECT_LT(candidates->attempts_read, ended / 10);
}

TEST_F(Recovery, SweepLeavesAnAttemptThatACallbackMovedOn) {
  const RunGraph graph = graph_of_functions();
  const std::string execution = graph.execution();
  const std::string run = graph.run(execution, graph.transaction(execution), "R");
  // Read as stale Dispatched attempts; by the time of the write one runs and one is done.
  const std::string moved = graph.attempt(run, "R"), finished = graph.attempt(run, "D");
  const std::string still = graph.attempt(run, "DP");
  const auto outcome = qx::testing::run_async([&]() -> asio::awaitable<qx::Result<void>> {
    auto c = co_await catalog_.connect();
    qx::tower::ApiConnection db(*c);
    // The ids stand for a list read earlier, when all three attempts were still dispatched. The
    // write has to look at the status again, or it would overwrite what a worker has reported in
    // between.
    const std::vector<PhysicalFunctionRunId> ids{PhysicalFunctionRunId::parse(moved).value(),
                                                 PhysicalFunctionRunId::parse(finished).value(),
                                                 PhysicalFunctionRunId::parse(still).value()};
    co_return co_await rec::fail_stale_abandoned_attempts(db, AtTime(unique_utc_now()), ids);
  });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(attempt_row(moved), (Rows{{"R", "false", "-"}}));
  EXPECT_EQ(attempt_row(finished), (Rows{{"D", "false", "-"}}));
  EXPECT_EQ(attempt_row(still).at(0).at(0), "F");
}

TEST_F(Recovery, TickWithoutAnObserverSweepsThenWakesTheScheduler) {
  const RunGraph graph = graph_of_functions();
  const std::string execution = graph.execution();
  const std::string run = graph.run(execution, graph.transaction(execution), "RR");
  const std::string stale = graph.attempt(run, "DP");
  dispatched_ago(stale, "100");
  rec::RecoveryConfig config;
  // Lowers the limit below the attempt's 100 seconds; under the default one the attempt would not
  // be stale and the tick would find nothing to do.
  config.stuck_requested_timeout = 60s;
  const TickOutcome out = tick(nullptr, config);
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_TRUE(out.woken);
  EXPECT_EQ(graph.status_of(run), "RS");
  EXPECT_EQ(attempt_row(stale).at(0).at(0), "F");
}

TEST_F(Recovery, TickWithoutAnObserverFailsAttemptsRunningPastTheirTimeWithoutRunningThemAgain) {
  // Without a view of the runtime an attempt is judged by its time alone: one whose final report never
  // came is failed, and its run is not given to a new worker that would run the same code as long.
  const RunGraph graph = graph_of_functions();
  const std::string execution = graph.execution();
  const std::string tx = graph.transaction(execution);
  const std::string overdue_run = graph.run(execution, tx, "R"), recent_run = graph.run(execution, tx, "R");
  // A run that has already been cancelled but still has a running attempt. The attempt is overdue
  // and must end, while the run's own final status must not be replaced by a failure.
  const std::string held_run = graph.run(execution, tx, "X");
  const std::string overdue = graph.attempt(overdue_run, "R"), recent = graph.attempt(recent_run, "R");
  const std::string held = graph.attempt(held_run, "R");
  const std::string worker = graph.worker(overdue, "R");
  // Sets the dispatch and the start to the same moment, so the age is the same whichever of the
  // two the limit is measured from.
  auto started_ago = [](const std::string& attempt, const std::string& seconds) {
    catalog_.sql(fmt::format("UPDATE physical_function_runs SET dispatched_on = now() - interval '{0} seconds', "
                             "started_on = now() - interval '{0} seconds' WHERE id = '{1}';",
                             seconds, attempt));
  };
  started_ago(overdue, "700");
  started_ago(recent, "60");
  started_ago(held, "700");
  rec::RecoveryConfig config;
  // Puts the limit between the two ages: 700 seconds is over 600, 60 seconds is not.
  config.max_running_time = 600s;

  const TickOutcome out = tick(nullptr, config);
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_TRUE(out.woken);
  // Failed with its worker and its run, which is not scheduled again; a run no longer waiting for it is
  // left alone.
  EXPECT_EQ(attempt_row(overdue).at(0).at(0), "F");
  EXPECT_EQ(graph.value("workers", "status", worker), "F");
  EXPECT_EQ(graph.status_of(overdue_run), "F");
  EXPECT_EQ(attempt_row(held).at(0).at(0), "F");
  EXPECT_EQ(graph.status_of(held_run), "X");
  EXPECT_EQ(attempt_row(recent).at(0).at(0), "R");
  EXPECT_EQ(graph.status_of(recent_run), "R");

  // Without the limit nothing runs too long.
  const std::string unlimited = graph.attempt(graph.run(execution, tx, "R"), "R");
  // Ten times the age that was too long before. The default settings have no running limit, and
  // the stale sweep looks at dispatched attempts, so a running one is not touched.
  started_ago(unlimited, "7000");
  ASSERT_TRUE(tick(nullptr, rec::RecoveryConfig{}).result);
  EXPECT_EQ(attempt_row(unlimited).at(0).at(0), "R");
}

TEST_F(Recovery, TickWithAFailedObservationFallsBackToTheSweep) {
  const RunGraph graph = graph_of_functions();
  const std::string execution = graph.execution();
  const std::string run = graph.run(execution, graph.transaction(execution), "RR");
  const std::string stale = graph.attempt(run, "DP");
  dispatched_ago(stale, "100");
  FixedObserver observer;
  observer.fail_observe = true;
  rec::RecoveryConfig config;
  config.stuck_requested_timeout = 60s;
  qx::testing::LogCapture log({&qx::common::log_target("qx_services::recovery::layers::reconcile")});
  const TickOutcome out = tick(&observer, config);
  // A runtime that cannot be observed is not an error of the tick. It warns, falls back to judging
  // attempts by their times, and still reports success and wakes the scheduler.
  ASSERT_TRUE(out.result);
  EXPECT_TRUE(out.woken);
  EXPECT_EQ(graph.status_of(run), "RS");
  EXPECT_TRUE(log.contains("warning recovery.observe: workload observation failed reason=cluster unreachable"))
      << log.text();
}

TEST_F(Recovery, TickWithAnObserverRemovesFailsAndReschedules) {
  using qx::bridge::WorkloadKind;
  using qx::bridge::WorkloadPhase;
  const RunGraph graph = graph_of_functions();
  const std::string execution = graph.execution();
  const std::string tx = graph.transaction(execution);
  const std::string missing_run = graph.run(execution, tx, "RR"), pending_run = graph.run(execution, tx, "RR");
  const std::string refused_run = graph.run(execution, tx, "RR");
  const std::string missing = graph.attempt(missing_run, "DP"), pending = graph.attempt(pending_run, "DP");
  const std::string refused = graph.attempt(refused_run, "DP");
  const std::string w_pending = graph.worker(pending), w_refused = graph.worker(refused);
  // 900 seconds is past the grace but not stale by the default limit of the sweep. The changes
  // checked below therefore come from comparing with the observed workloads, not from the sweep.
  for (const std::string& a : {missing, pending, refused})
    dispatched_ago(a, "900");
  FixedObserver observer;
  observer.refuse = "pod-refused";
  // Both workloads are pending with no phase time, so they count as overdue as soon as the grace
  // has passed. They differ only in that the observer refuses to remove the second.
  observer.workloads = {
      {worker_id(w_pending), "pod-pending", std::nullopt, std::nullopt, std::nullopt, WorkloadKind::Function,
       WorkloadPhase::Pending},
      {worker_id(w_refused), "pod-refused", std::nullopt, std::nullopt, std::nullopt, WorkloadKind::Function,
       WorkloadPhase::Pending},
  };
  qx::testing::LogCapture log({&qx::common::log_target("qx_services::recovery::layers::reconcile")});
  const TickOutcome out = tick(&observer);
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_TRUE(out.woken);
  // Other tests' workloads count as missing too; these are the two this test observes.
  EXPECT_NE(std::find(observer.removed.begin(), observer.removed.end(), "pod-pending"), observer.removed.end());
  EXPECT_NE(std::find(observer.removed.begin(), observer.removed.end(), "pod-refused"), observer.removed.end());
  EXPECT_EQ(attempt_row(missing).at(0).at(0), "F");
  EXPECT_EQ(attempt_row(pending).at(0).at(0), "F");
  EXPECT_EQ(graph.value("workers", "status", w_pending), "F");
  EXPECT_EQ(graph.status_of(missing_run), "RS");
  EXPECT_EQ(graph.status_of(pending_run), "RS");
  // Its workload could not be removed: left for the next tick.
  EXPECT_EQ(attempt_row(refused).at(0).at(0), "DP");
  // The attempt fails and its run is scheduled again only after the removal has succeeded.
  // Otherwise the old workload could still start and run the same function beside the new worker.
  EXPECT_EQ(graph.status_of(refused_run), "RR");
  EXPECT_TRUE(log.contains("warning recovery: workload removal failed; retrying next tick workload=pod-refused "
                           "reason=delete refused"))
      << log.text();
}

TEST_F(Recovery, TickWithAnObserverRecreatesTheTriggerWorkloadsItDoesNotSee) {
  using qx::bridge::WorkloadKind;
  using qx::bridge::WorkloadPhase;
  const RunGraph graph = graph_of_functions();
  const std::string cron_gone = trigger_worker(graph, "CT", "R"), cron_seen = trigger_worker(graph, "CT", "R");
  const std::string stage_gone = trigger_worker(graph, "ST", "R");
  FixedObserver observer;
  observer.workloads = {{worker_id(cron_seen), "cron-seen", std::nullopt, std::nullopt, std::nullopt,
                         WorkloadKind::Cron, WorkloadPhase::Standing}};
  rec::RecoveryConfig config;
  config.max_recoveries_per_tick = 10000; // other tests' trigger rows are missing too
  // The tick moves its planned messages to this path, so it must not exist yet; the fresh id in
  // the name sees to that.
  const auto queue = std::filesystem::temp_directory_path() / ("recovery_queue_" + new_id());
  qx::testing::LogCapture log({&qx::common::log_target("qx_services::recovery::layers::reconcile")});
  const TickOutcome out = tick(&observer, config, &queue);
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_TRUE(out.woken);

  // Each unseen trigger worker has its start message locked in the queue, as the request tick puts
  // it; the dispatch tick hands it over. The seen one is left alone.
  auto message_of = [&](const std::string& worker) -> std::optional<qx::bridge::RequestMessagePayload> {
    // The file is named after the worker, so a start message can be looked up by the worker's id
    // alone. A file that is absent and one that cannot be read as a message both give an empty
    // result.
    std::ifstream in(queue / (qx::execution::scheduler::worker_id_text(worker_id(worker)) + "_1.lock"));
    if (!in)
      return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto read = qx::bridge::read_request_message(text);
    if (!read)
      return std::nullopt;
    return std::move(*read);
  };
  const auto cron_message = message_of(cron_gone), stage_message = message_of(stage_gone);
  ASSERT_TRUE(cron_message.has_value());
  ASSERT_TRUE(stage_message.has_value());
  EXPECT_EQ((std::pair{cron_message->worker, cron_message->action}),
            (std::pair{std::string("crontrigger"), MessageAction::Start}));
  EXPECT_EQ((std::pair{stage_message->worker, stage_message->action}),
            (std::pair{std::string("stagetrigger"), MessageAction::Start}));
  EXPECT_FALSE(message_of(cron_seen).has_value());
  for (const std::string& worker : {cron_gone, stage_gone}) {
    const std::string id = std::string(worker_id(worker).text());
    // The absence of this warning is checked apart from the message, since the recreation is
    // announced in the log before it is known whether the start worked.
    EXPECT_FALSE(log.contains("recreate failed; retrying next tick worker_id=" + id)) << log.text();
  }
  EXPECT_TRUE(
      log.contains("warning recovery: recreating cron workload worker_id=" + std::string(worker_id(cron_gone).text())))
      << log.text();
  EXPECT_TRUE(log.contains("warning recovery: recreating streamer workload worker_id=" +
                           std::string(worker_id(stage_gone).text())))
      << log.text();
  // Rows are not written by a recreation.
  EXPECT_EQ(graph.value("workers", "status", cron_gone), "R");
  // The folder of the tick is already gone, but the queue was moved out of it and is the test's to
  // remove.
  std::filesystem::remove_all(queue);
}

TEST_F(Recovery, ATriggerWorkloadThatCannotBeStartedWaitsForTheNextTick) {
  const RunGraph graph = graph_of_functions();
  const std::string cron_gone = trigger_worker(graph, "CT", "R");
  FixedObserver observer; // a cluster runtime without trigger starts: every start fails
  rec::RecoveryConfig config;
  config.max_recoveries_per_tick = 10000;
  qx::testing::LogCapture log({&qx::common::log_target("qx_services::recovery::layers::reconcile")});
  // No queue is passed, so the tick has neither trigger starts nor a bridge that takes supervisor
  // messages.
  const TickOutcome out = tick(&observer, config);
  // One trigger that cannot be started does not fail the tick. The worker's row is still a
  // candidate without a workload, so the next tick finds it again and needs no record of the
  // failure.
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_TRUE(out.woken);
  EXPECT_TRUE(log.contains("warning recovery: cron recreate failed; retrying next tick worker_id=" +
                           std::string(worker_id(cron_gone).text())))
      << log.text();
}

TEST_F(Recovery, TheStepsOfBothKindsOfTickRunInTheirSpans) {
  using qx::bridge::WorkloadKind;
  using qx::bridge::WorkloadPhase;
  const RunGraph graph = graph_of_functions();
  const std::string execution = graph.execution();
  const std::string tx = graph.transaction(execution);
  std::vector<spdlog::logger*> modules;
  for (const char* target :
       {"qx_services::recovery::layers::reconcile", "qx_services::recovery::layers::sweep",
        "qx_services::recovery::layers::candidates", "qx_services::execution::layers::recover_abandon",
        "qx_services::scheduler::layers::request::at_time"})
    modules.push_back(&qx::common::log_target(target));

  // Without an observer: a stuck attempt of a requested run and a stale one of a failed run.
  const std::string stuck = graph.attempt(graph.run(execution, tx, "RR"), "DP");
  // The two attempts lead to different steps. The first belongs to a requested run, which is
  // scheduled again and has its attempts abandoned; the second belongs to a failed run, so just
  // the attempt is ended. Each step logs in a span of its own.
  const std::string stale = graph.attempt(graph.run(execution, tx, "F"), "DP");
  dispatched_ago(stuck, "100");
  dispatched_ago(stale, "1900");
  rec::RecoveryConfig sweeping;
  sweeping.stuck_requested_timeout = 60s;
  std::string swept;
  {
    // The capture lives in a block of its own, so it ends before the next tick begins and the
    // events of the two ticks stay apart. The text is copied out while it still exists.
    qx::testing::LogCapture log(modules, entered_spans);
    ASSERT_TRUE(tick(nullptr, sweeping).result);
    swept = log.text();
  }

  // With an observer: an attempt without a workload, one whose workload cannot be removed, and a cron
  // workload missing that cannot be started again.
  const std::string missing = graph.attempt(graph.run(execution, tx, "RR"), "DP");
  const std::string refused = graph.attempt(graph.run(execution, tx, "RR"), "DP");
  const std::string w_refused = graph.worker(refused);
  dispatched_ago(missing, "900");
  dispatched_ago(refused, "900");
  const std::string cron_gone = trigger_worker(graph, "CT", "R");
  FixedObserver observer;
  observer.refuse = "pod-refused";
  observer.workloads = {{worker_id(w_refused), "pod-refused", std::nullopt, std::nullopt, std::nullopt,
                         WorkloadKind::Function, WorkloadPhase::Pending}};
  rec::RecoveryConfig observing;
  // With a low cap, rows left by other tests could fill the lists first and push this test's
  // attempt or trigger to a later tick.
  observing.max_recoveries_per_tick = 10000; // other tests' rows diverge too
  std::string observed;
  {
    qx::testing::LogCapture log(modules, entered_spans);
    ASSERT_TRUE(tick(&observer, observing).result);
    observed = log.text();
  }

  struct Case {
    std::string tick;
    // A reference, so the captured text is not copied for each case; `swept` and `observed` are
    // declared outside the blocks and outlast the list.
    const std::string& events;
    std::string expected;
  };
  // An expected text holds the level, the span's path and then the event, which is why some names
  // appear twice in a row. The counts are cut off at the equals sign, because rows of other tests
  // may add to them.
  const std::vector<Case> cases{
      {"sweep", swept,
       "debug recovery.fetch_stale_dispatched_runs: scheduler.fetch_stale_dispatched_runs: stale Dispatched PFR(s) "
       "past timeout stuck_count="},
      {"sweep", swept,
       "debug scheduler.fail_stale_abandoned_attempts: scheduler.fail_stale_abandoned_attempts: terminalized stale "
       "attempt(s) failed_count="},
      {"sweep", swept,
       "debug execution.recover_abandon: execution.recover_abandon: terminalized in-flight PFR(s) of Requested "
       "LFR(s) abandoned_count="},
      {"observed", observed,
       "warning recovery.execute_workload_removals: recovery: workload removal failed; retrying next tick "
       "workload=pod-refused reason=delete refused"},
      {"observed", observed,
       fmt::format("warning recovery.finalize_recovery_actions: recovery: failing function-run attempt worker_id= "
                   "function_run_id={} recover=true",
                   missing)},
      {"observed", observed,
       fmt::format("warning recovery.recreate_triggers: recovery: cron recreate failed; retrying next tick "
                   "worker_id={}",
                   worker_id(cron_gone).text())},
      // The summary of the classification is an event of its own, outside every step.
      {"observed", observed, "\ndebug recovery.classify: divergence found "},
  };
  // The line break put before the text lets the last case, which begins with one, match the first
  // line as well. That case needs it to show that nothing stands between the level and the event,
  // so that no span was open.
  for (const Case& c : cases)
    EXPECT_NE(("\n" + c.events).find(c.expected), std::string::npos) << c.tick << ": " << c.expected << "\nin\n"
                                                                     << c.events;
}

} // namespace recovery_test
