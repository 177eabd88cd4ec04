#pragma once
// A serving pool of two connections on a test schema of the fixture's PostgreSQL, as the app role.

#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/testing/postgres.hpp"

namespace qx::database::testing {

inline boost::asio::awaitable<std::shared_ptr<ServingPool>> open_fixture_pool(const std::string& schema) {
  const auto& pg = qx::testing::postgres();
  ServingPoolSettings s;
  s.connection = pg.settings(pg.owner_role, pg.owner_password);
  s.schema = schema;
  s.app_role = pg.app_role;
  s.pool.max_connections = 2;
  auto p = co_await open_serving_pool(s);
  if (!p)
    throw std::runtime_error(p.error().message());
  co_return *p;
}

} // namespace qx::database::testing
