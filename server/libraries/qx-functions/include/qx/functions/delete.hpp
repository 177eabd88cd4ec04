#pragma once
// Deleting a function: a deleted version of it, its tables frozen, its dependencies and triggers
// ended, its workers told to stop, all in one transaction; the scheduler is woken once committed.

#include <memory>
#include <variant>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/functions/scheduler_notify.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/params.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::functions {

using FunctionDeleteService = tower::ContextService<records::DeleteRequest<records::FunctionParam>, std::monostate,
                                                    tower::ProvideService<authz::SqlRbacSource, SchedulerNotify>,
                                                    tower::TransactionService, tower::ProjectScopeService>;

FunctionDeleteService function_delete_service(std::shared_ptr<database::ServingPool> pool,
                                              std::shared_ptr<authz::SqlRbacSource> rbac,
                                              std::shared_ptr<SchedulerNotify> notify);

} // namespace qx::functions
