// The function store on a real, empty catalog: what it reads over many chunks of keys goes out and
// answers nothing, a name no function bears passes its check and a missing bundle fails naming it.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/objects/clock.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/daos/functions.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "store_fixture.hpp"

namespace functions_store_test {

namespace asio = boost::asio;
using namespace qx::objects;
using Db = qx::queries::CatalogConnection;

// Runs function store calls against an installed catalog that holds no functions, tables or
// bundles of its own. The tests share one catalog, and each piece of work is a coroutine run in a
// transaction that is rolled back, so neither test sees what the other wrote. The work's result
// comes back to the test, which checks it once the transaction is over.
class FunctionStore : public ::testing::Test {
protected:
  static void SetUpTestSuite() { catalog_ = qx::testing::TestCatalog::installed("functions_store"); }

  // Runs the work on a connection of its own, inside a transaction that is rolled back.
  static qx::Result<void> in_transaction(const std::function<asio::awaitable<qx::Result<void>>(Db&)>& work) {
    return qx::queries::testing::in_rolled_back_transaction(catalog_, work);
  }

  static inline qx::testing::TestCatalog catalog_;
};

TEST_F(FunctionStore, ReadsOverMoreThanOneChunkOfKeysAnswerNothingOnAnEmptyCatalog) {
  // One key more than two full sets of parameters: even at one parameter per key, two statements
  // could not bind them all singly.
  const std::size_t count = 2 * qx::queries::MAX_QUERY_PARAMS + 1;
  std::vector<TableNameDto> names;
  std::vector<TableId> tables;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back(TableNameDto::try_from("t" + std::to_string(i)).value());
    tables.push_back(TableId::new_id());
    pairs.emplace_back("c", "t" + std::to_string(i));
  }
  const CollectionId collection = CollectionId::new_id();
  // Taken once, so the three reads ask about the same moment.
  const AtTime at(unique_utc_now());
  std::size_t found = 0;
  // Capturing by reference is fine here because the call returns a finished result, so the locals
  // outlive the coroutine.
  const qx::Result<void> read = in_transaction([&](Db& db) -> asio::awaitable<qx::Result<void>> {
    QX_CO_TRY(auto named, co_await qx::queries::tables_of_collection_named(db, collection, names, at));
    QX_CO_TRY(auto paired, co_await qx::queries::tables_of_pairs(db, pairs, at));
    QX_CO_TRY(auto triggers, co_await qx::queries::triggers_on_tables(db, tables, at));
    found = named.size() + paired.size() + triggers.size();
    co_return qx::Result<void>{};
  });
  // Must come before the count: a failed read would leave found at its initial 0, which is also
  // the expected value.
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(found, 0u);
}

TEST_F(FunctionStore, AFreeNamePassesAndABundleOfNoCollectionFailsNamingIt) {
  const CollectionId collection = CollectionId::new_id();
  const BundleId bundle = BundleId::new_id();
  const qx::Result<void> free = in_transaction([&](Db& db) -> asio::awaitable<qx::Result<void>> {
    // The turn is taken before the name is looked at, within the same transaction; an error here
    // ends the work before the check.
    QX_CO_CHECK(co_await qx::queries::take_catalog_turn(db, "catalog:function_name:test", "Function"));
    co_return co_await qx::queries::check_function_name_free(db, collection, FunctionName::try_from("f").value(),
                                                             AtTime(unique_utc_now()));
  });
  EXPECT_TRUE(free) << free.error().message();

  // The bundle id is freshly made and nothing stores it, so there is no row to mark. That has to
  // be an error, not a silent update of nothing.
  const qx::Result<void> marked =
      in_transaction([&](Db& db) { return qx::queries::mark_bundle_registered(db, bundle, collection); });
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().message(), "Could not find the requested Bundle for 'id' = '" + bundle.to_text() + "'");
}

} // namespace functions_store_test
