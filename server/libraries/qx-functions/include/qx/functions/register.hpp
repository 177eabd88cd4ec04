#pragma once
// Registering a function: the first version of a new function in a collection, with its output
// tables, the tables it reads, the tables that trigger it and its trigger worker, all in one
// transaction; the scheduler is woken once committed.

#include <memory>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/functions/scheduler_notify.hpp"
#include "qx/records/catalog.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/function_bodies.hpp"
#include "qx/records/params.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::bridge {
class BridgeProvider;
}

namespace qx::database {
struct ServingPool;
}

namespace qx::functions {

using FunctionRegisterService =
    tower::ContextService<records::CreateRequest<records::CollectionParam, records::FunctionRegister>,
                          records::Function,
                          tower::ProvideService<authz::SqlRbacSource, SchedulerNotify, bridge::BridgeProvider>,
                          tower::TransactionService, tower::ProjectScopeService>;

// Built once at start-up, on the read-write serving pool.
FunctionRegisterService function_register_service(std::shared_ptr<database::ServingPool> pool,
                                                  std::shared_ptr<authz::SqlRbacSource> rbac,
                                                  std::shared_ptr<SchedulerNotify> notify,
                                                  std::shared_ptr<bridge::BridgeProvider> runtime);

} // namespace qx::functions
