// Spare engine instances: opened ahead of need, each handed out once, fresh and warmed up; a user past
// them opens its own.

#include <memory>

#include <gtest/gtest.h>

#include "duckdb_engine.hpp"

namespace spare_instances_test {

using qx::tables::DuckDbEngine;
using qx::tables::SpareInstances;

qx::QxError engine_failure(std::string text) {
  return qx::QxError::from_located_error(
      qx::InlineError::at(qx::ApiError::InternalError, std::move(text), {"test::failure", "test"}));
}

// The warm-up leaves a table behind, so that a spare tells itself from an instance opened on demand.
TEST(SpareInstances, EachIsHandedOutOnceFreshWarmedUpAndWithItsSettings) {
  auto spares = std::make_shared<SpareInstances>(std::vector<qx::tables::EngineSetting>{{"threads", "1"}},
                                                 "CREATE TABLE warmed AS SELECT 1 AS x", 2);
  auto warmed = [](DuckDbEngine& engine) { return engine.run("SELECT * FROM warmed").has_value(); };
  auto expect_fresh = [](DuckDbEngine& engine) {
    auto missing = engine.run("SELECT * FROM left_behind");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("left_behind"), std::string::npos) << missing.error();
    EXPECT_TRUE(engine.run("SELECT CASE WHEN current_setting('threads') = 1 AND "
                           "current_setting('memory_limit') <> '100.0 MiB' THEN 1 ELSE error('settings') END"));
  };
  {
    // None opened before they are asked for: this one is opened at once.
    DuckDbEngine first;
    ASSERT_TRUE(first.open_spare(spares, engine_failure));
    EXPECT_FALSE(warmed(first));
    ASSERT_TRUE(first.run("CREATE TABLE left_behind AS SELECT 1 AS x"));
    ASSERT_TRUE(first.run("SET memory_limit = '100MiB'"));
  }
  // Opened with their settings and warmed up; each of them knows nothing of the users before it.
  spares->open_now();
  DuckDbEngine a, b, past;
  ASSERT_TRUE(a.open_spare(spares, engine_failure));
  EXPECT_TRUE(warmed(a));
  expect_fresh(a);
  ASSERT_TRUE(a.run("CREATE TABLE left_behind AS SELECT 2 AS x"));
  ASSERT_TRUE(b.open_spare(spares, engine_failure));
  EXPECT_TRUE(warmed(b));
  expect_fresh(b);
  // Past the spares, which are not replaced: opened at once, as fresh.
  ASSERT_TRUE(past.open_spare(spares, engine_failure));
  EXPECT_FALSE(warmed(past));
  expect_fresh(past);
}

} // namespace spare_instances_test
