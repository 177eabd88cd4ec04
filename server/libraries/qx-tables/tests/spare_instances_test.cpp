// Spare engine instances: each is handed out once and fresh, a taken one is replaced, and an
// instance given back is closed.

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "duckdb_engine.hpp"

namespace spare_instances_test {

using qx::tables::DuckDbEngine;
using qx::tables::SpareInstances;

qx::QxError engine_failure(std::string text) {
  return qx::QxError::from_located_error(
      qx::InlineError::at(qx::ApiError::InternalError, std::move(text), {"test::failure", "test"}));
}

// Whether the spares reach the count within a few seconds (they are opened on a thread of their own).
bool ready_within(const SpareInstances& spares, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (spares.ready() < count && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return spares.ready() == count;
}

TEST(SpareInstances, EachIsHandedOutOnceFreshWithItsSettingsAndReplaced) {
  {
    auto spares = std::make_shared<SpareInstances>(std::vector<qx::tables::EngineSetting>{{"threads", "1"}},
                                                   "SELECT count(*) FROM duckdb_tables()", 2);
    EXPECT_EQ(spares->ready(), 0u); // nothing is opened before it is asked for
    {
      // None ready: opened at once, and the spares are opened behind it.
      DuckDbEngine first;
      ASSERT_TRUE(first.open_spare(spares, engine_failure));
      ASSERT_TRUE(first.run("CREATE TABLE left_behind AS SELECT 1 AS x"));
      ASSERT_TRUE(first.run("SET memory_limit = '100MiB'"));
    }
    ASSERT_TRUE(ready_within(*spares, 2));
    // Taken twice over: every instance is a new one, with the spares' settings and none of what an
    // earlier user left in its own.
    for (int round = 0; round < 2; ++round) {
      DuckDbEngine a, b;
      ASSERT_TRUE(a.open_spare(spares, engine_failure));
      ASSERT_TRUE(b.open_spare(spares, engine_failure));
      for (DuckDbEngine* engine : {&a, &b}) {
        auto missing = engine->run("SELECT * FROM left_behind");
        ASSERT_FALSE(missing);
        EXPECT_NE(missing.error().find("left_behind"), std::string::npos) << missing.error();
        EXPECT_TRUE(engine->run("SELECT CASE WHEN current_setting('threads') = 1 AND "
                                "current_setting('memory_limit') <> '100.0 MiB' THEN 1 ELSE error('settings') END"));
      }
      ASSERT_TRUE(a.run("CREATE TABLE left_behind AS SELECT 2 AS x"));
      ASSERT_TRUE(ready_within(*spares, 2)) << "round " << round;
    }
  }
}

} // namespace spare_instances_test
