// Recover's abandon step on a real catalog: the in-flight attempts of Requested runs fail at the
// request's time; every other attempt stays as it is.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/common/logging.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/runs/status/physical_runs.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/run_graph.hpp"

namespace recover_abandon_test {

namespace asio = boost::asio;
using namespace qx::objects;
using qx::Result;
using qx::testing::run_async;
using qx::testing::RunGraph;
using Db = qx::database::DomainConnection<qx::database::Apiserver>;
using Rows = std::vector<std::vector<std::string>>;

// 2026-03-04 05:06:07.008 UTC, a Wednesday.
constexpr std::int64_t at_ms = 1772600767008;

// Each test builds its own RunGraph in the shared catalog, stores runs and attempts in chosen
// statuses, calls the step through abandon() and reads the rows back through attempt(). The step
// is called directly, without the service around it, so its request time can be fixed and the
// stored times compared exactly.
class RecoverAbandon : public ::testing::Test {
protected:
  static void SetUpTestSuite() { catalog_ = qx::testing::TestCatalog::installed("abandon"); }

  // Reads each run's row by its id first, so the step is handed the statuses as stored at the time
  // of the call. An id that does not parse or is not found throws at value(); the step's own error
  // comes back in the Result.
  static Result<void> abandon(const std::vector<std::string>& run_ids) {
    return run_async([&]() -> asio::awaitable<Result<void>> {
      auto c = co_await catalog_.connect();
      Db db(*c);
      std::vector<qx::records::LogicalFunctionRunDB> runs;
      for (const std::string& id : run_ids)
        runs.push_back((co_await qx::queries::select_one_by(db, qx::queries::relations::logical_function_runs,
                                                            LogicalFunctionRunId::parse(id).value()))
                           .value());
      co_return co_await qx::runs::recover_abandon(db, runs, AtTime::from_millis(at_ms).value());
    });
  }

  // Everything is read as text, with NULL shown as "-", so that a whole row can be compared before
  // and after. The status is the first column, which lets a caller take it as [0][0].
  static Rows attempt(const std::string& id) {
    return catalog_.texts("SELECT status, coalesce(started_on::text, '-'), coalesce(ended_on::text, '-'), "
                          "coalesce(ended_on_hour_ms::text, '-'), coalesce(ended_on_day_ms::text, '-'), "
                          "coalesce(ended_on_week_ms::text, '-'), coalesce(ended_on_month_ms::text, '-') FROM "
                          "physical_function_runs WHERE id = $1",
                          std::vector<qx::database::PgParam>{id});
  }

  static inline qx::testing::TestCatalog catalog_;
};

TEST_F(RecoverAbandon, InFlightAttemptsOfRequestedRunsFailAtTheRequestTime) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string tx = graph.transaction(execution);
  const std::string requested = graph.run(execution, tx, "RR"), failed = graph.run(execution, tx, "F");
  const std::string dispatched = graph.attempt(requested, "DP");
  std::vector<std::string> untouched;
  for (const char* status : {"D", "E", "F"})
    untouched.push_back(graph.attempt(requested, status));
  // In flight, but of a run that is not Requested, or of another function of the execution.
  untouched.push_back(graph.attempt(failed, "R"));
  // The rows are copied before the call, so the comparison below covers the times and their
  // buckets as well as the status.
  std::vector<Rows> before;
  for (const std::string& id : untouched)
    before.push_back(attempt(id));

  qx::testing::LogCapture log({&qx::common::log_target("qx_services::execution::layers::recover_abandon")});
  const Result<void> done = abandon({requested, failed});
  ASSERT_TRUE(done) << done.error().message();
  // The buckets are at_ms cut down to the start of its UTC hour, day, week and month: 05:06:07.008
  // less 367008 ms is 05:00, and less 18367008 ms is midnight. From Wednesday the 4th, two days
  // back is Monday the 2nd and three days back is the 1st. started_on stays null: failing an
  // attempt does not mark it as started.
  EXPECT_EQ(attempt(dispatched), (Rows{{"F", "-", "2026-03-04 05:06:07.008+00", "1772600400000", "1772582400000",
                                        "1772409600000", "1772323200000"}}));
  for (std::size_t i = 0; i < untouched.size(); ++i)
    EXPECT_EQ(attempt(untouched[i]), before[i]) << i;
  // The whole captured text is compared, so an extra line would fail; the count is 1 although the
  // two runs have five attempts between them.
  EXPECT_EQ(log.text(), "debug execution.recover_abandon: terminalized in-flight PFR(s) of Requested LFR(s) "
                        "abandoned_count=1\n");
  // Runs are left to the status update that follows.
  EXPECT_EQ(graph.status_of(requested), "RR");
}

TEST_F(RecoverAbandon, WithoutRequestedRunsNothingIsReadOrWritten) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string run = graph.run(execution, graph.transaction(execution), "F");
  const std::string running = graph.attempt(run, "R");
  qx::testing::LogCapture log({&qx::common::log_target("qx_services::execution::layers::recover_abandon")});
  // The attempt is in flight but its run is F, so the step succeeds with nothing to do and logs no
  // line, not even one with a count of zero.
  ASSERT_TRUE(abandon({run}));
  EXPECT_EQ(attempt(running)[0][0], "R");
  EXPECT_EQ(log.text(), "");
}

TEST_F(RecoverAbandon, ManyAttemptsAreWrittenInChunks) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string run = graph.run(execution, graph.transaction(execution), "RR");
  const std::vector<std::string> attempts = graph.attempts(run, "RR", 150);
  qx::testing::LogCapture log({&qx::common::log_target("qx_queries::primitives::chunked"),
                               &qx::common::log_target("qx_services::execution::layers::recover_abandon")});
  ASSERT_TRUE(abandon({run}));
  // Grouping by status gives a single row only if both chunks, of 100 and 50, were written; with
  // the second one lost, 50 attempts would still show as RR. The execution filter keeps out what
  // other tests left in the shared catalog.
  EXPECT_EQ(catalog_.texts("SELECT status, count(*) FROM physical_function_runs WHERE execution_id = $1 GROUP BY "
                           "status",
                           std::vector<qx::database::PgParam>{execution}),
            (Rows{{"F", "150"}}));
  (void)attempts;
  EXPECT_TRUE(log.contains("warning Chunked query exceeded MAX_QUERY_PARAMS entity=Physical Function Run values=150 "
                           "max=100 chunks=2"))
      << log.text();
  EXPECT_TRUE(log.contains("abandoned_count=150")) << log.text();
}

} // namespace recover_abandon_test
