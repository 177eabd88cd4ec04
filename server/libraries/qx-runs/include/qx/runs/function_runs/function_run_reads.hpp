#pragma once
// The reads of function runs: the list of logical runs with the attempt bound to each, the attempt
// that counts for a function in an execution, and the same for a function version (internal API).

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/params.hpp"
#include "qx/records/read_records.hpp"
#include "qx/records/response_payloads.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::runs {

namespace asio = boost::asio;

using FunctionRunListService =
    tower::ContextService<records::ListRequest<>, objects::ListResponse<records::FunctionRunRead>,
                          tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                          tower::SystemScopeService>;

using PhysicalFunctionRunReadService =
    tower::ContextService<records::ReadRequest<records::PhysicalFunctionRunParam>, records::PhysicalFunctionRun,
                          tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                          tower::ProjectScopeService>;

// No right is checked: the internal token guards the route, and the execution gives the project.
using FunctionVersionExecutionReadService =
    tower::ContextService<records::ReadRequest<records::FunctionVersionExecution>, records::PhysicalFunctionRun,
                          tower::ProvideService<>, tower::ConnectionService, tower::SystemScopeService>;

// The logical runs of every project the caller may view, each with its bound attempt.
FunctionRunListService function_run_list_service(std::shared_ptr<database::ServingPool> pool,
                                                 std::shared_ptr<authz::SqlRbacSource> rbac);

// The attempt that counts for the function's current, active and enabled version in the execution.
PhysicalFunctionRunReadService physical_function_run_read_service(std::shared_ptr<database::ServingPool> pool,
                                                                  std::shared_ptr<authz::SqlRbacSource> rbac);

// The attempt that counts for the function version in the execution.
FunctionVersionExecutionReadService
function_version_execution_read_service(std::shared_ptr<database::ServingPool> pool);

} // namespace qx::runs
