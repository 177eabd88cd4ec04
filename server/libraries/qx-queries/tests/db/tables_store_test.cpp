// The tables store on a real catalog: the newest data version of a table, as its schema, sample and
// download find it, is planned once for the connection and that plan serves every call, whatever the
// table and the time.

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/queries/daos/tables.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/run_graph.hpp"

namespace tables_store_test {

namespace asio = boost::asio;
using namespace qx::objects;
using qx::testing::run_async;
using Db = qx::queries::CatalogConnection;

TEST(TablesStore, TheNewestDataVersionIsPlannedOnceForEveryCall) {
  const auto catalog = qx::testing::TestCatalog::installed("tables_store");
  const qx::testing::RunGraph g(catalog);
  const std::string e = g.execution(), t = g.transaction(e), run = g.run(e, t, "C");
  const std::string attempt = g.attempt(run, "D"), table = qx::testing::new_id();
  const std::string older = g.version(e, t, run, std::nullopt, table, "2026-01-01 00:00:00+00");
  const std::string newer = g.version(e, t, run, std::nullopt, table, "2026-01-02 00:00:00+00");
  for (const std::string& version : {older, newer}) {
    const std::string physical = g.physical_version(attempt, table, "t");
    catalog.sql(fmt::format("UPDATE physical_table_data_versions SET has_data = true WHERE id = '{}'", physical));
    g.version_pointer(version, "B", physical, "2026-01-03 00:00:00+00", "ID");
  }
  const int calls = 8;
  const auto plans = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
    auto connection = co_await catalog.connect();
    Db db(*connection);
    (void)(co_await connection->execute_script("BEGIN")).value();
    for (int i = 0; i < calls; ++i) {
      // Each call a time of its own; the first ones before the newer version.
      const TriggeredOn at = TriggeredOn::from_millis(1767225600000 + 3600000 * 12 * i).value();
      auto found = co_await qx::queries::newest_data_version_at(db, at, TableId::parse(table).value(), false);
      EXPECT_TRUE(found && *found) << (found ? "none" : found.error().message());
    }
    auto rows = (co_await connection->query("SELECT generic_plans || ' ' || custom_plans FROM pg_prepared_statements "
                                            "WHERE statement LIKE '%lp_inner%' AND statement NOT LIKE '%pg_prepared%'"))
                    .value();
    std::vector<std::string> out;
    for (int r = 0; r < rows.rows(); ++r)
      out.emplace_back(rows.value(r, 0));
    (void)(co_await connection->execute_script("ROLLBACK")).value();
    co_return out;
  });
  EXPECT_EQ(plans, std::vector<std::string>{fmt::format("{} 0", calls)});
}

} // namespace tables_store_test
