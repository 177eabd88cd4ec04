/*
 * Turns database checks into a HealthStatus: the pool overload acquires a connection from
 * `pool.ro` and passes it to the other overload, which checks it and then pings; the first failing
 * step supplies the error text.
 */
#include "qx/queries/daos/server_status.hpp"

#include <utility>

#include "qx/error.hpp"

namespace qx::queries {

namespace asio = boost::asio;

using records::HealthStatus;

asio::awaitable<HealthStatus> catalog_health(CatalogConnection& db) {
  if (auto checked = co_await db.check_connection(); !checked)
    co_return HealthStatus::database_error(checked.error().display());
  database::PgConnection* conn = db.connection();
  auto pinged = co_await conn->ping();
  if (!pinged)
    co_return HealthStatus::database_error(std::move(pinged).error().text);
  co_return HealthStatus::ok();
}

asio::awaitable<HealthStatus> catalog_health(const database::ServingPool& pool) {
  auto acquired = co_await pool.ro->acquire();
  if (!acquired) {
    const QxError failure(
        database::DbError::with_driver(database::DbError::Variant::CannotGetDomainConnection, acquired.error()));
    co_return HealthStatus::database_error(failure.display());
  }
  // Owned by this coroutine's frame, so the inner check, which holds only a reference, must be
  // awaited before returning.
  CatalogConnection db(std::move(*acquired));
  co_return co_await catalog_health(db);
}

} // namespace qx::queries
