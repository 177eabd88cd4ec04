#pragma once
// The server status: whether the server can talk to its catalog database, and how long asking took.
// A database that cannot be reached is an answer (DatabaseError), not a failure of the request.

#include <memory>

#include "qx/database/serving.hpp"
#include "qx/objects/dxo/system_payloads.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::services {

using ServerStatusService = tower::ContextService<tower::Unit, objects::dxo::ApiStatus, tower::ProvideService<>,
                                                  tower::ConnectionService, tower::SystemScopeService>;

ServerStatusService server_status_service(std::shared_ptr<database::ServingPool> pool);

} // namespace qx::services
