#pragma once
// Replaying a finished logical function run: one new attempt of it, against the version it was
// planned with and the newest patch of that version, with the attempt's table data versions. The
// run and its pointers stay as they are; the attempt takes the pointers over when it finishes
// successfully. The scheduler is woken once committed.

#include <memory>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/functions/scheduler_notify.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/params.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::runs {

// What a replay answers: the run, the attempt its pointer binds now, the new attempt and the
// version the new attempt runs (its patch when it has one).
struct LogicalFunctionRunReplayResponse {
  objects::LogicalFunctionRunId logical_function_run_id;
  objects::PhysicalFunctionRunId previous_function_run_id;
  objects::PhysicalFunctionRunId new_function_run_id;
  objects::FunctionVersionId function_version_id;
};
QX_RECORD(LogicalFunctionRunReplayResponse,
          (logical_function_run_id, previous_function_run_id, new_function_run_id, function_version_id))

} // namespace qx::runs

namespace qx::runs {

// The run's project is found from the run itself, so the transaction starts unscoped and is narrowed
// to that project before the authorization check.
using ReplayService = tower::ContextService<records::CreateRequest<records::LogicalFunctionRunParam>,
                                            runs::LogicalFunctionRunReplayResponse,
                                            tower::ProvideService<authz::SqlRbacSource, functions::SchedulerNotify>,
                                            tower::TransactionService, tower::SystemScopeService>;

// Built once at start-up, on the read-write serving pool.
ReplayService logical_function_run_replay_service(std::shared_ptr<database::ServingPool> pool,
                                                  std::shared_ptr<authz::SqlRbacSource> rbac,
                                                  std::shared_ptr<functions::SchedulerNotify> notify);

} // namespace qx::runs
