// The table engine is loaded by the program on first use, from its run path: a schema read of a file
// that does not exist reaches the engine, which answers that it cannot read it.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "qx/storage/storage.hpp"
#include "qx/tables/table_schema.hpp"
#include "qx/testing/async.hpp"

namespace tables_engine_test {

namespace asio = boost::asio;

TEST(TableEngine, IsLoadedOnFirstUseAndReadsFromStorage) {
  const std::filesystem::path root = std::filesystem::temp_directory_path() / "qx-table-engine-test";
  std::filesystem::create_directories(root);
  auto created = qx::storage::Storage::create(std::vector<qx::storage::MountDef>{
      {.id = "root", .path = "/", .uri = "file://" + root.string() + "/", .options = std::nullopt}});
  ASSERT_TRUE(created) << created.error().message();
  auto storage = std::make_shared<const qx::storage::Storage>(std::move(*created));
  auto location = qx::storage::SPath::parse("/no/such/data.parquet");
  ASSERT_TRUE(location);
  asio::thread_pool blocking(1);
  std::optional<qx::Result<qx::records::TableSchema>> out;
  qx::testing::run_async([&]() -> asio::awaitable<int> {
    out.emplace(co_await qx::tables::read_table_schema(storage, *location, blocking));
    co_return 0;
  });
  ASSERT_FALSE(*out);
  // The engine's own refusal, not a failure to load it.
  EXPECT_EQ(out->error().code(), "StorageServiceError::5001") << out->error().message();
  blocking.join();
  std::filesystem::remove_all(root);
}

} // namespace tables_engine_test
