#pragma once
// Cancel and recover every logical function run of one transaction, or of one execution across its
// transactions. Cancel moves the runs to Canceled; recover first ends the in-flight attempts of the
// requested runs, then moves the runs to ReScheduled. The run-by-run rules, the commit and the
// cascade are the status machine's. The scheduler is woken once committed.

#include <memory>
#include <variant>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/functions/scheduler_notify.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/params.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::runs {

// The entity's project is found from its collection, so the transaction starts unscoped and is
// narrowed to that project before the authorization check.
template <class Param>
using RunActionService = tower::ContextService<records::UpdateRequest<Param>, std::monostate,
                                               tower::ProvideService<authz::SqlRbacSource, functions::SchedulerNotify>,
                                               tower::TransactionService, tower::SystemScopeService>;

using TransactionRunActionService = RunActionService<records::TransactionParam>;
using ExecutionRunActionService = RunActionService<records::ExecutionParam>;

// Built once at start-up, on the read-write serving pool.
TransactionRunActionService transaction_cancel_service(std::shared_ptr<database::ServingPool> pool,
                                                       std::shared_ptr<authz::SqlRbacSource> rbac,
                                                       std::shared_ptr<functions::SchedulerNotify> notify);
TransactionRunActionService transaction_recover_service(std::shared_ptr<database::ServingPool> pool,
                                                        std::shared_ptr<authz::SqlRbacSource> rbac,
                                                        std::shared_ptr<functions::SchedulerNotify> notify);
ExecutionRunActionService execution_cancel_service(std::shared_ptr<database::ServingPool> pool,
                                                   std::shared_ptr<authz::SqlRbacSource> rbac,
                                                   std::shared_ptr<functions::SchedulerNotify> notify);
ExecutionRunActionService execution_recover_service(std::shared_ptr<database::ServingPool> pool,
                                                    std::shared_ptr<authz::SqlRbacSource> rbac,
                                                    std::shared_ptr<functions::SchedulerNotify> notify);

} // namespace qx::runs
