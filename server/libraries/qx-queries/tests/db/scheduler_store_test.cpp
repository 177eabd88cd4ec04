// The scheduler store's savepoints on a real catalog: writes kept under a savepoint stay, writes that
// end in a failing statement are undone alone, and the transaction goes on after them.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qx/database/entity_access.hpp"
#include "qx/queries/daos/scheduler.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"

namespace scheduler_store_test {

namespace asio = boost::asio;
using qx::testing::run_async;
using Db = qx::queries::CatalogConnection;

class SchedulerStore : public ::testing::Test {
protected:
  static void SetUpTestSuite() { catalog_ = qx::testing::TestCatalog::installed("scheduler_store"); }
  static inline qx::testing::TestCatalog catalog_;
};

// INSERT of one probe row, failing as "Probe" when the row is there already.
asio::awaitable<qx::Result<std::uint64_t>> insert_probe(Db& db, int n) {
  const qx::objects::SqlStatement statement{"INSERT INTO probe (n) VALUES (" + std::to_string(n) + ")", {}};
  co_return co_await qx::database::execute_of(db, "Probe", statement);
}

// Two inserts; the second fails when its row is there already.
asio::awaitable<qx::Result<std::uint64_t>> insert_probes(Db& db, int first, int second) {
  QX_CO_CHECK(co_await insert_probe(db, first));
  co_return co_await insert_probe(db, second);
}

TEST_F(SchedulerStore, ContainedWritesAreKeptOrUndoneAloneAndTheTransactionGoesOn) {
  const std::vector<std::int64_t> rows = run_async([&]() -> asio::awaitable<std::vector<std::int64_t>> {
    auto connection = co_await catalog_.connect();
    Db db(*connection);
    (void)(co_await connection->execute_script("BEGIN; CREATE TEMP TABLE probe (n integer PRIMARY KEY)")).value();

    auto kept = co_await qx::queries::contained(db, "probe_kept", insert_probe(db, 1));
    EXPECT_TRUE(kept && *kept) << (kept ? "" : kept.error().display());

    // The duplicate breaks the transaction: the savepoint undoes the first insert with it.
    auto undone = co_await qx::queries::contained(db, "probe_undone", insert_probes(db, 2, 1));
    EXPECT_TRUE(undone.has_value());
    if (undone) {
      EXPECT_FALSE(undone->has_value());
      if (!*undone) {
        EXPECT_NE(undone->error().display().find("Probe"), std::string::npos) << undone->error().display();
      }
    }

    // The transaction is usable again, and a savepoint name may come back.
    auto after = co_await qx::queries::contained(db, "probe_kept", insert_probe(db, 3));
    EXPECT_TRUE(after && *after);
    const qx::objects::SqlStatement read{"SELECT n::bigint FROM probe ORDER BY n", {}};
    auto read_rows = co_await qx::database::fetch_scalars_of<std::int64_t>(db, "Probe", read);
    (void)(co_await connection->execute_script("COMMIT")).value();
    co_return std::move(read_rows).value();
  });
  EXPECT_EQ(rows, (std::vector<std::int64_t>{1, 3}));
}

TEST_F(SchedulerStore, UndoingASavepointNeverSetFailsAsTheSavepoint) {
  run_async([&]() -> asio::awaitable<int> {
    auto connection = co_await catalog_.connect();
    Db db(*connection);
    (void)(co_await connection->execute_script("BEGIN")).value();
    auto undone = co_await qx::queries::roll_back_to_savepoint(db, "never_set");
    EXPECT_FALSE(undone.has_value());
    if (!undone) {
      EXPECT_NE(undone.error().display().find("Savepoint"), std::string::npos) << undone.error().display();
    }
    (void)co_await connection->execute_script("ROLLBACK");
    co_return 0;
  });
}

} // namespace scheduler_store_test
