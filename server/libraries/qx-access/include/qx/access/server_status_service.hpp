#pragma once
// The server status: whether the server can talk to its catalog database, and how long asking took.
// A database that cannot be reached is an answer (DatabaseError), not a failure of the request: the
// service takes its connection itself, so that no failure to get one fails the request.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "qx/queries/daos/server_status.hpp"
#include "qx/records/system_payloads.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::access {

namespace asio = boost::asio;

using ServerStatusService =
    tower::ContextService<tower::Unit, records::ApiStatus, tower::ProvideService<const queries::StatusPool>>;

// The check on a connection of the pool, timed from before the connection is asked for until the
// ping's answer.
asio::awaitable<Result<records::ApiStatus>> check_server_status(const queries::StatusPool& pool);

ServerStatusService server_status_service(std::shared_ptr<queries::StatusPool> pool);

} // namespace qx::access
