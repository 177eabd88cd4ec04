#pragma once
// Whether the catalog database answers: a connection of the read-only pool, taken without a
// statement, then pinged. It reads and writes nothing. A connection that cannot be had, or a ping
// that fails, is the DatabaseError health with the failure's text, never a failure of the caller.

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/queries/catalog_connection.hpp"
#include "qx/records/system_payloads.hpp"

namespace qx::queries {

// The catalog's pools, whose read-only side the check takes its connection from.
using StatusPool = database::ServingPool;

// The catalog's health on a connection of the pool's read-only side.
boost::asio::awaitable<records::HealthStatus> catalog_health(const database::ServingPool& pool);

// The same on a connection handle, from getting its live connection to the ping's answer.
boost::asio::awaitable<records::HealthStatus> catalog_health(CatalogConnection& db);

} // namespace qx::queries
