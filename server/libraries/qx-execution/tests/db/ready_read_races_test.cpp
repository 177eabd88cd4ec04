// The scheduler's read of the ready runs racing a worker's Done report on two connections (the report
// held by a test lock after its reads, the read run meanwhile): the report names its run to the next
// read only once it committed, so a read during the report sees neither the run ended nor its name,
// and the read after it finds the run that reads its table by that name alone.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/execution/scheduler/scheduler.hpp"
#include "qx/functions/scheduler_notify.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/interleave.hpp"
#include "qx/testing/run_graph.hpp"
#include "qx/testing/run_ids.hpp"
#include "qx/testing/service_catalog.hpp"
#include "worker_report_races.hpp"

namespace ready_read_races_test {

namespace asio = boost::asio;
using namespace qx::objects;
using qx::testing::new_id;
using qx::testing::race;
using qx::testing::RaceRequest;
using qx::testing::RunGraph;
using namespace worker_report_races;

// What a read found, and what it was asked to look at.
struct Read {
  std::vector<std::string> done;
  std::vector<std::string> ready;
  bool every_run = true;
};

// The next read of the loop: the scope the wakes since the last one ask for, read as the loop reads it.
asio::awaitable<Read> next_read(Pool pool, qx::functions::SchedulerNotify& notify) {
  qx::functions::SchedulerReadScope woken = notify.take_read_scope();
  Read out;
  out.done = qx::testing::id_texts(woken.done);
  const auto config = std::make_shared<const qx::execution::SchedulerConfig>(qx::execution::SchedulerConfig{50});
  // Named, not temporaries of the awaited expression: g++ 12 destroys those twice.
  const qx::execution::ReadyRunsReadService service = qx::execution::ready_runs_read_service(pool, config);
  qx::execution::ReadyRunsScope scope{woken.every_run, std::move(woken.done), std::move(woken.executions), {}, {}};
  auto found = co_await service.call(std::move(scope));
  EXPECT_TRUE(found) << found.error().display();
  if (found) {
    out.ready = qx::testing::id_texts(found->data.ids);
    out.every_run = found->data.every_run;
  }
  co_return out;
}

class ReadyReadRaces : public ::testing::Test {
protected:
  static void SetUpTestSuite() { catalog_ = qx::testing::TestCatalog::installed("ready_read_races"); }
  static inline qx::testing::TestCatalog catalog_;
};

TEST_F(ReadyReadRaces, AReadDuringADoneReportSeesNeitherAndTheReadAfterItFindsTheConsumer) {
  const RunGraph graph(catalog_);
  // A Running run whose table a run of a later execution reads: ready once the first is Done.
  const std::string execution = graph.execution(), transaction = graph.transaction(execution);
  const std::string run = graph.run(execution, transaction, "R");
  const std::string attempt = graph.attempt(run, "R"), worker = graph.worker(attempt, "R");
  const std::string version = graph.physical_version(attempt, new_id(), "sales");
  const std::string later = graph.execution();
  const std::string consumer = graph.run(later, graph.transaction(later), "S");
  graph.input(consumer, graph.version(execution, transaction, run, "B"));

  const auto notify = std::make_shared<qx::functions::SchedulerNotify>();
  (void)notify->take_read_scope(); // the loop's first read, of every waiting run, is behind it
  const RaceRequest<Read> read = [notify](Pool pool) { return next_read(std::move(pool), *notify); };
  auto out = race<Answer, Read>(catalog_, row_lock("physical_table_data_versions", version),
                                callback(attempt, worker, report(WorkerCallbackStatus::Done, true), notify), read);
  ASSERT_TRUE(out.first.ok) << out.first.message;
  EXPECT_FALSE(out.second_waited) << "the read waits for no writer";
  EXPECT_TRUE(out.second.done.empty()) << "the report named its run before it committed";
  EXPECT_TRUE(out.second.ready.empty());
  EXPECT_FALSE(out.second.every_run);

  const Read after = qx::testing::run_async([&]() -> asio::awaitable<Read> {
    auto pool = co_await catalog_.open_serving(1);
    co_return co_await next_read(pool, *notify);
  });
  EXPECT_EQ(after.done, std::vector<std::string>{run});
  EXPECT_EQ(after.ready, std::vector<std::string>{consumer});
  EXPECT_FALSE(after.every_run) << "the consumer is found by the report's name alone";
}

} // namespace ready_read_races_test
