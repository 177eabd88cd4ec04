#pragma once
// Reading an execution: its plan rebuilt as the execute answer showed it, from the catalog as it stood
// when the execution was triggered, the options it was started with and the rows it wrote. Two
// services: the plain one walks from the executed function only when it was enabled then (or the
// execution overrode that), the other also from a disabled one.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/objects/config_enums.hpp"
#include "qx/queries/daos/executions.hpp"
#include "qx/queries/graph_steps.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/execution_response.hpp"
#include "qx/records/params.hpp"
#include "qx/records/rows/executions.hpp"
#include "qx/runs/executions/execute.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::runs {

namespace asio = boost::asio;

using ExecutionReadService =
    tower::ContextService<records::ReadRequest<records::ExecutionParam>, records::ExecutionResponse,
                          tower::ProvideService<authz::SqlRbacSource, TransactionGrouping>, tower::ConnectionService,
                          tower::SystemScopeService>;

ExecutionReadService execution_read_service(std::shared_ptr<queries::ExecutionPool> pool,
                                            std::shared_ptr<authz::SqlRbacSource> rbac,
                                            std::shared_ptr<TransactionGrouping> grouping);
ExecutionReadService execution_read_with_disabled_service(std::shared_ptr<queries::ExecutionPool> pool,
                                                          std::shared_ptr<authz::SqlRbacSource> rbac,
                                                          std::shared_ptr<TransactionGrouping> grouping);

// The answer of a stored execution, built by the same steps as the execute answer: its graph at its
// trigger time, planned from its function version, its versions resolved then, with its transactions,
// runs and run inputs.
boost::asio::awaitable<Result<records::ExecutionResponse>>
stored_execution_response(queries::CatalogConnection& db, const records::ExecutionDB& execution,
                          objects::TransactionBy transaction_by, queries::StartFunctions start_functions);

} // namespace qx::runs
