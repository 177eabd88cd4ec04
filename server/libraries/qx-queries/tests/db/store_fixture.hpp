#pragma once
// The stores' db tests: work on a connection of its own to a test catalog, inside a transaction that
// is rolled back, so each case leaves the catalog as it found it.

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"

namespace qx::queries::testing {

// The connection every store takes.
using StoreConnection = qx::database::DomainConnection<qx::database::Apiserver>;

inline qx::Result<void>
in_rolled_back_transaction(const qx::testing::TestCatalog& catalog,
                           const std::function<boost::asio::awaitable<qx::Result<void>>(StoreConnection&)>& work) {
  return qx::testing::run_async([&]() -> boost::asio::awaitable<qx::Result<void>> {
    auto connection = co_await catalog.connect();
    StoreConnection db(*connection);
    (void)(co_await connection->execute_script("BEGIN")).value();
    qx::Result<void> out = co_await work(db);
    auto ended = co_await connection->execute_script("ROLLBACK");
    (void)ended;
    co_return out;
  });
}

} // namespace qx::queries::testing
