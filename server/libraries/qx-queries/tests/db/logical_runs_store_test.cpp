// The logical runs' and worker input's stores on a real, empty catalog: their reads over many chunks
// of keys go out and answer nothing, and an unknown execution is not found, naming its id only where
// the read is asked to.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/objects/clock.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/daos/logical_runs.hpp"
#include "qx/queries/daos/worker_input.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "store_fixture.hpp"

namespace logical_runs_store_test {

namespace asio = boost::asio;
using namespace qx::objects;
using Db = qx::queries::CatalogConnection;

// Runs the store functions against an installed catalog that holds no runs and looks at what they
// answer for ids that were just generated. The suite sets up the id generators and the catalog
// once, and each piece of work goes through in_transaction, which hands its result back to the
// test as a plain value. The checks stand outside the coroutines, where the ASSERT macros can be
// used. The catalog stays empty between the tests because their transactions are rolled back.
class LogicalRunStore : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The dated ids the server issues; an earlier suite in the process may have started them.
    (void)ExecutionId::init(std::nullopt);
    (void)FunctionVersionId::init(std::nullopt);
    (void)LogicalFunctionRunId::init(std::nullopt);
    (void)PhysicalFunctionRunId::init(std::nullopt);
    (void)PhysicalTableDataVersionId::init(std::nullopt);
    catalog_ = qx::testing::TestCatalog::installed("logical_runs_store");
  }

  // Runs the work on a connection of its own, inside a transaction that is rolled back.
  static qx::Result<void> in_transaction(const std::function<asio::awaitable<qx::Result<void>>(Db&)>& work) {
    return qx::queries::testing::in_rolled_back_transaction(catalog_, work);
  }

  // Shared by all tests of the suite and filled by SetUpTestSuite, so it must not be used before
  // that has run.
  static inline qx::testing::TestCatalog catalog_;
};

TEST_F(LogicalRunStore, ReadsOverMoreThanOneChunkOfKeysAnswerNothingOnAnEmptyCatalog) {
  // With at most MAX_QUERY_PARAMS keys in a statement this count needs at least three statements,
  // so a read that handled only its first chunk or sent all keys at once would not fit the case.
  const std::size_t count = 2 * qx::queries::MAX_QUERY_PARAMS + 1;
  std::vector<FunctionVersionId> versions;
  std::vector<PhysicalFunctionRunId> attempts;
  std::vector<PhysicalTableDataVersionId> data_versions;
  std::vector<LogicalFunctionRunId> runs;
  for (std::size_t i = 0; i < count; ++i) {
    versions.push_back(FunctionVersionId::new_id());
    attempts.push_back(PhysicalFunctionRunId::new_id());
    data_versions.push_back(PhysicalTableDataVersionId::new_id());
    runs.push_back(LogicalFunctionRunId::new_id());
  }
  const AtTime at(unique_utc_now());
  // Lives outside the coroutine so that the sizes outlast the transaction. The lambda captures it
  // and the key lists by reference, which holds because in_transaction returns only once the work
  // is done.
  std::vector<std::size_t> found;
  const qx::Result<void> read = in_transaction([&](Db& db) -> asio::awaitable<qx::Result<void>> {
    // The first read that fails ends the work with its error, and the reads after it are not sent.
    QX_CO_TRY(auto paths, co_await qx::queries::function_version_base_paths(db, versions));
    found.push_back(paths.size());
    QX_CO_TRY(auto functions, co_await qx::queries::function_versions_of(db, versions));
    found.push_back(functions.size());
    QX_CO_TRY(auto patches, co_await qx::queries::function_patches_of(db, versions));
    found.push_back(patches.size());
    QX_CO_TRY(auto newest, co_await qx::queries::newest_patches_at(db, versions, at));
    found.push_back(newest.size());
    QX_CO_TRY(auto tables, co_await qx::queries::tables_of_function_versions(db, versions));
    found.push_back(tables.size());
    QX_CO_TRY(auto bundles, co_await qx::queries::load_function_versions_with_bundle_path(db, versions));
    found.push_back(bundles.size());
    QX_CO_TRY(auto written, co_await qx::queries::written_data_versions(db, attempts));
    found.push_back(written.size());
    QX_CO_TRY(auto named, co_await qx::queries::data_versions_with_names(db, data_versions));
    found.push_back(named.size());
    QX_CO_TRY(auto inputs, co_await qx::queries::run_inputs_of(db, runs));
    found.push_back(inputs.size());
    QX_CO_TRY(auto standing, co_await qx::queries::runs_of_attempts(db, attempts));
    found.push_back(standing.size());
    co_return qx::Result<void>{};
  });
  ASSERT_TRUE(read) << read.error().message();
  // Ten zeros, one for each read above; a read added there needs this number raised. The
  // comparison also fails if a read pushed no size.
  EXPECT_EQ(found, std::vector<std::size_t>(10, 0));
}

TEST_F(LogicalRunStore, AnUnknownExecutionIsNotFoundNamingItsIdOnlyWhenAsked) {
  const ExecutionId execution = ExecutionId::new_id();
  const qx::Result<void> with_key = in_transaction([&](Db& db) -> asio::awaitable<qx::Result<void>> {
    // The success below is reached only if the execution is found, so ASSERT_FALSE also catches a
    // read that wrongly finds one.
    QX_CO_CHECK(co_await qx::queries::execution_of_id(db, execution, true));
    co_return qx::Result<void>{};
  });
  ASSERT_FALSE(with_key);
  EXPECT_EQ(with_key.error().message(),
            "Could not find the requested Execution for 'id' = '" + std::string(execution.text()) + "'");

  const qx::Result<void> without = in_transaction([&](Db& db) -> asio::awaitable<qx::Result<void>> {
    QX_CO_CHECK(co_await qx::queries::execution_of_id(db, execution, false));
    co_return qx::Result<void>{};
  });
  ASSERT_FALSE(without);
  // The flag may change only the wording: a caller that goes by the API error sees the same one in
  // both cases.
  EXPECT_EQ(without.error().api_error(), with_key.error().api_error());
  EXPECT_EQ(without.error().message().find("for 'id'"), std::string::npos) << without.error().message();
}

} // namespace logical_runs_store_test
