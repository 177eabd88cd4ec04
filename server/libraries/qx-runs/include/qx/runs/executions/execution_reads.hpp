#pragma once
// The reads of executions and transactions: the execution lists (across the caller's projects, by
// function version, by physical table data version), an execution's details, and the transaction
// lists (across the caller's projects, and of one project).

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/queries/daos/executions.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/params.hpp"
#include "qx/records/run_reads.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::runs {

namespace asio = boost::asio;

template <class Path, class Item>
using RunReadListService = tower::ContextService<records::ListRequest<Path>, objects::ListResponse<Item>,
                                                 tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                                                 tower::SystemScopeService>;

using ExecutionListService = RunReadListService<std::monostate, records::Execution>;
using ExecutionListByFunctionVersionService = RunReadListService<records::FunctionVersionIdParam, records::Execution>;
using ExecutionListByTableDataVersionService =
    RunReadListService<records::PhysicalTableDataVersionParam, records::Execution>;
using TransactionListService = RunReadListService<std::monostate, records::Transaction>;

using ExecutionDetailsService =
    tower::ContextService<records::ReadRequest<records::ExecutionParam>, records::ExecutionDetails,
                          tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                          tower::SystemScopeService>;

using KelvaneListService =
    tower::ContextService<records::ListRequest<>, objects::ListResponse<records::KelvaneResponse>,
                          tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                          tower::ProjectScopeService>;

// The executions of every project the caller may view.
ExecutionListService execution_list_service(std::shared_ptr<queries::ExecutionPool> pool,
                                            std::shared_ptr<authz::SqlRbacSource> rbac);
// The executions with a logical run of the function version, or an attempt that ran it as a patch;
// the caller views the project of the version's collection.
ExecutionListByFunctionVersionService
execution_list_by_function_version_service(std::shared_ptr<queries::ExecutionPool> pool,
                                           std::shared_ptr<authz::SqlRbacSource> rbac);
// The executions with a run whose input is a logical table data version that the physical version
// currently stands for; the caller views that version's project.
ExecutionListByTableDataVersionService
execution_list_by_table_data_version_service(std::shared_ptr<queries::ExecutionPool> pool,
                                             std::shared_ptr<authz::SqlRbacSource> rbac);

// One execution with the function versions its runs ran; the caller views its project.
ExecutionDetailsService execution_details_service(std::shared_ptr<queries::ExecutionPool> pool,
                                                  std::shared_ptr<authz::SqlRbacSource> rbac);

// The transactions of every project the caller may view.
TransactionListService transaction_list_service(std::shared_ptr<queries::ExecutionPool> pool,
                                                std::shared_ptr<authz::SqlRbacSource> rbac);
// The transactions of the route's project, six fields each; the caller views that project.
KelvaneListService kelvane_list_service(std::shared_ptr<queries::ExecutionPool> pool,
                                        std::shared_ptr<authz::SqlRbacSource> rbac);

} // namespace qx::runs
