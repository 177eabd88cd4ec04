#pragma once
// Updating a function: a new version from the current one with the requested changes, its tables,
// dependencies, triggers and worker registered anew (tables it no longer declares are frozen), all in
// one transaction; the scheduler is woken once committed.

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

namespace qx::functions {

using FunctionUpdateService =
    tower::ContextService<records::UpdateRequest<records::FunctionParam, records::FunctionUpdate>, records::Function,
                          tower::ProvideService<authz::SqlRbacSource, SchedulerNotify, bridge::BridgeProvider>,
                          tower::TransactionService, tower::ProjectScopeService>;

FunctionUpdateService function_update_service(std::shared_ptr<database::ServingPool> pool,
                                              std::shared_ptr<authz::SqlRbacSource> rbac,
                                              std::shared_ptr<SchedulerNotify> notify,
                                              std::shared_ptr<bridge::BridgeProvider> runtime);

} // namespace qx::functions
