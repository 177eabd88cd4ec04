// The identifier generators seeded from a catalog on the test cluster. The generators are set once
// per process, so one test walks the whole story.
#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include "qx/objects/types/basic/id.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "startup.hpp"

namespace startup_db_test {

namespace asio = boost::asio;
using qx::testing::run_async;

class Seeding : public ::testing::Test {
protected:
  void SetUp() override { catalog_ = qx::testing::TestCatalog::installed("seed"); }

  void owner_sql(const std::string& sql) { catalog_.sql(sql); }

  qx::Result<void> seed() {
    return run_async([&]() -> asio::awaitable<qx::Result<void>> {
      auto pool = co_await catalog_.open_serving(2);
      co_return co_await qx::server::init_logic_ids(*pool);
    });
  }

  qx::testing::TestCatalog catalog_;
};

TEST_F(Seeding, GeneratorsContinueTheStoredSequencesAndAreSetOnce) {
  const std::string today =
      fmt::format("{:%Y%m%d}", std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
  owner_sql(fmt::format(R"(
      INSERT INTO projects VALUES ('p1', 'one', '', '/p1', now(), 'u', now(), 'u', NULL);
      INSERT INTO groups VALUES ('g1', 'p1', 'g', '', now(), 'u', now(), 'u', false);
      INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on,
                               modified_by_id, group_id, collection_type)
        VALUES ('c1', 'p1', 'c', '', now(), 'u', now(), 'u', 'g1', 'T');
      INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, function_id,
                             stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, defined_by_id,
                             status)
        VALUES ('fv{0}-0000000007', 'p1', 'c1', 'f', '', 'P', '{{}}', 'f1', 's', '/s', 'v', 'b', 'x', now(), 'u', 'A'),
               ('fv{0}-12', 'p1', 'c1', 'g', '', 'P', '{{}}', 'f2', 's', '/s', 'v', 'b', 'x', now(), 'u', 'A');
      INSERT INTO executions (id, project_id, collection_id, function_version_id, triggered_on, triggered_by_id)
        VALUES ('ep{0}-0000000041', 'p1', 'c1', 'fv{0}-0000000007', now(), '00000000000000000000000004'),
               ('ep{0}-0000000009', 'p1', 'c1', 'fv{0}-0000000007', now(), '00000000000000000000000004'),
               ('vvvvvvvvvvvvvvvvvvvvvvvvvg', 'p1', 'c1', 'fv{0}-0000000007', now(), '00000000000000000000000004');
  )",
                        today));

  ASSERT_TRUE(seed().has_value());
  // Stored: the next identifiers continue the day's counters; empty tables start at 1. A legacy id
  // that sorts last as text does not restart the counter, and a counter stored without its zero
  // padding counts by its number.
  EXPECT_EQ(qx::objects::ExecutionId::new_id().json_text(), "ep" + today + "-42");
  const auto function_version = qx::objects::FunctionVersionId::new_id();
  EXPECT_EQ(function_version.json_text(), "fv" + today + "-13");
  EXPECT_EQ(function_version.text(), "fv" + today + "-0000000013");
  EXPECT_EQ(qx::objects::WorkerId::new_id().json_text(), "wkr" + today + "-1");

  auto again = seed();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "ExecutionId generator already initialized");
  // The first seed stays in force.
  EXPECT_EQ(qx::objects::ExecutionId::new_id().json_text(), "ep" + today + "-43");
}

// A table whose identifier column is gone stops the seeding at its kind, before any generator is set:
// executions are seeded first.
TEST(SeedingWithoutIdColumn, NamesTheKindWhoseTableHasNoIdColumn) {
  auto catalog = qx::testing::TestCatalog::installed("seed_no_id");
  catalog.sql("ALTER TABLE executions RENAME COLUMN id TO execution_key");
  auto seeded = run_async([&]() -> asio::awaitable<qx::Result<void>> {
    auto pool = co_await catalog.open_serving(2);
    co_return co_await qx::server::init_logic_ids(*pool);
  });
  ASSERT_FALSE(seeded.has_value());
  EXPECT_EQ(seeded.error().code(), "LogicIdsError::5000");
  EXPECT_EQ(seeded.error().message(), "Could not find id column for 'ep'");
  EXPECT_EQ(seeded.error().api_error(), qx::ApiError::InternalError);
}

} // namespace startup_db_test
