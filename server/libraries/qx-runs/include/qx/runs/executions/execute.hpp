#pragma once
// Executing a function: the function's current version is checked, the graph of what its outputs
// trigger is planned, and the execution is written in one transaction: its row, its transactions,
// one logical run per function with a pending pointer, one logical table data version per output with
// a pending pointer, the runs' inputs as resolved at the request's time, and the runs that must wait
// put on hold. The answer is the plan; the scheduler is woken once committed.

#include <memory>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/functions/scheduler_notify.hpp"
#include "qx/objects/config_enums.hpp"
#include "qx/queries/daos/executions.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/execution_response.hpp"
#include "qx/records/function_bodies.hpp"
#include "qx/records/params.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::runs {

// How the functions of an execution are grouped into transactions, a server setting.
struct TransactionGrouping {
  objects::TransactionBy by = objects::TransactionBy::Function;
};

using FunctionExecuteService =
    tower::ContextService<records::CreateRequest<records::FunctionParam, records::ExecutionRequest>,
                          records::ExecutionResponse,
                          tower::ProvideService<authz::SqlRbacSource, functions::SchedulerNotify, TransactionGrouping>,
                          tower::TransactionService, tower::ProjectScopeService>;

// Built once at start-up, on the read-write serving pool.
FunctionExecuteService function_execute_service(std::shared_ptr<queries::ExecutionPool> pool,
                                                std::shared_ptr<authz::SqlRbacSource> rbac,
                                                std::shared_ptr<functions::SchedulerNotify> notify,
                                                std::shared_ptr<TransactionGrouping> grouping);

// The same for a worker, on the internal API: the version it names must be the function's current one,
// and it never overrides a disabled function.
using FunctionVersionExecuteService =
    tower::ContextService<records::CreateRequest<records::FunctionVersionIdParam, records::ExecutionRequestInternal>,
                          records::ExecutionResponse,
                          tower::ProvideService<authz::SqlRbacSource, functions::SchedulerNotify, TransactionGrouping>,
                          tower::TransactionService, tower::SystemScopeService>;

FunctionVersionExecuteService function_version_execute_service(std::shared_ptr<queries::ExecutionPool> pool,
                                                               std::shared_ptr<authz::SqlRbacSource> rbac,
                                                               std::shared_ptr<functions::SchedulerNotify> notify,
                                                               std::shared_ptr<TransactionGrouping> grouping);

} // namespace qx::runs
