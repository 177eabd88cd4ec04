#pragma once
// Enabling and disabling a function: a new version of the function with the requested flag, its
// output tables copied onto it and its workers moved to it; the scheduler is woken once committed.

#include <memory>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/functions/scheduler_notify.hpp"
#include "qx/records/catalog.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/function_bodies.hpp"
#include "qx/records/params.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::functions {

using FunctionEnableService =
    tower::ContextService<records::UpdateRequest<records::FunctionParam, records::FunctionEnable>, records::Function,
                          tower::ProvideService<authz::SqlRbacSource, SchedulerNotify>, tower::TransactionService,
                          tower::ProjectScopeService>;

// Built once at start-up, on the read-write serving pool.
FunctionEnableService function_enable_service(std::shared_ptr<database::ServingPool> pool,
                                              std::shared_ptr<authz::SqlRbacSource> rbac,
                                              std::shared_ptr<SchedulerNotify> notify);

} // namespace qx::functions
