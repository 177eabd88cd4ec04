// The executions store on a real catalog: the attempt an execute's check finds for a run is the one
// its current pointer designates, whatever other attempts the run has.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "qx/queries/daos/executions.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/run_graph.hpp"

namespace executions_store_test {

namespace asio = boost::asio;
using namespace qx::objects;
using qx::testing::run_async;
using qx::testing::RunGraph;
using Db = qx::queries::CatalogConnection;

class ExecutionsStore : public ::testing::Test {
protected:
  static void SetUpTestSuite() { catalog_ = qx::testing::TestCatalog::installed("executions_store"); }

  // The attempt the store finds for the run, "<none>" without one.
  static std::string current_attempt(const std::string& run) {
    return run_async([&]() -> asio::awaitable<std::string> {
      auto connection = co_await catalog_.connect();
      Db db(*connection);
      auto found = co_await qx::queries::current_attempt_of_run(db, LogicalFunctionRunId::parse(run).value());
      EXPECT_TRUE(found.has_value()) << found.error().message();
      co_return found&&* found ? std::string((*found)->id.text()) : std::string("<none>");
    });
  }

  static inline qx::testing::TestCatalog catalog_;
};

TEST_F(ExecutionsStore, TheAttemptOfARunIsTheOneItsCurrentPointerDesignates) {
  const RunGraph graph(catalog_);
  const std::string execution = graph.execution();
  const std::string transaction = graph.transaction(execution);
  struct Case {
    const char* name;
    bool pointer;          // the run has a pointer
    bool to_older_attempt; // its newest pointer designates the older of two attempts
  };
  const Case cases[] = {
      {"no pointer", false, false},
      {"a pointer at no attempt", true, false},
      {"a newer pointer at the older attempt", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = graph.run(execution, transaction, "S");
    std::string expected = "<none>";
    if (c.pointer && !c.to_older_attempt)
      graph.run_pointer(run, "P", std::nullopt, "2026-01-01 00:00:00+00", "IM");
    if (c.to_older_attempt) {
      const std::string older = graph.attempt(run, "D", "2026-01-01 00:00:00+00");
      const std::string newer = graph.attempt(run, "R", "2026-01-02 00:00:00+00");
      graph.run_pointer(run, "B", newer, "2026-01-02 00:00:00+00", "IM");
      graph.run_pointer(run, "B", older, "2026-01-03 00:00:00+00", "OR");
      expected = older;
    }
    EXPECT_EQ(current_attempt(run), expected);
  }
}

} // namespace executions_store_test
