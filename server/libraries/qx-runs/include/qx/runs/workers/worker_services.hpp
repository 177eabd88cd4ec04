#pragma once
// The workers as users see them: the list of worker rows across the projects the caller may see, and
// the log files a worker wrote, read through the bridge's worker workspace and passed on as they are
// read.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/bridge/provider.hpp"
#include "qx/objects/byte_stream.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/params.hpp"
#include "qx/records/rows/workers.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::runs {

// A worker as the list answers it.
struct Worker {
  objects::WorkerId id;
  objects::ProjectId project_id;
  objects::CollectionId collection_id;
  std::optional<objects::ExecutionId> execution_id;
  std::optional<objects::TransactionId> transaction_id;
  std::optional<objects::PhysicalFunctionRunId> physical_function_run_id;
  objects::FunctionVersionId function_version_id;
  objects::WorkerMessageStatus message_status;
  std::optional<objects::AtTime> started_on;
  std::optional<objects::AtTime> ended_on;
  objects::WorkerStatus status;
  std::optional<objects::LogicalFunctionRunId> logical_function_run_id;
  objects::CollectionName collection;
  std::optional<objects::ExecutionName> execution;
  objects::FunctionName function;
  objects::WorkerType worker_type;
  std::optional<objects::FunctionVersionId> function_version_patch_id;
  std::optional<objects::ProjectName> project;
};
QX_RECORD(Worker, (id, project_id, collection_id, execution_id, transaction_id, physical_function_run_id,
                   function_version_id, message_status, started_on, ended_on, status, logical_function_run_id,
                   collection, execution, function, worker_type, function_version_patch_id, project))

Worker worker_from_row(const records::WorkerDBWithNames& row);

// The path of a worker's log routes.
struct WorkerParam {
  objects::WorkerId worker;
};
QX_RECORD(WorkerParam, (worker))

// Which logs of which worker: the kinds of log file and the attempts (none: every attempt).
struct WorkerLogsParams {
  objects::WorkerId worker;
  std::vector<objects::LogsExtension> extension;
  std::vector<objects::LogsCastNumber> retry;
};

} // namespace qx::runs

namespace qx::runs {

namespace asio = boost::asio;

using WorkerListService = tower::ContextService<records::ListRequest<>, objects::ListResponse<runs::Worker>,
                                                tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                                                tower::SystemScopeService>;

// The bytes of a worker's log files, read as the receiver asks for them.
struct WorkerLogStream {
  std::shared_ptr<objects::ByteStream> stream;
};

using WorkerLogsService = tower::ContextService<records::ReadRequest<runs::WorkerLogsParams>, WorkerLogStream,
                                                tower::ProvideService<authz::SqlRbacSource, bridge::BridgeProvider>,
                                                tower::ConnectionService, tower::SystemScopeService>;

WorkerListService worker_list_service(std::shared_ptr<database::ServingPool> pool,
                                      std::shared_ptr<authz::SqlRbacSource> rbac);

// The existing log files of the worker.
WorkerLogsService worker_logs_service(std::shared_ptr<database::ServingPool> pool,
                                      std::shared_ptr<authz::SqlRbacSource> rbac,
                                      std::shared_ptr<bridge::BridgeProvider> bridge);
// The worker's log as the runtime follows it.
WorkerLogsService worker_tail_service(std::shared_ptr<database::ServingPool> pool,
                                      std::shared_ptr<authz::SqlRbacSource> rbac,
                                      std::shared_ptr<bridge::BridgeProvider> bridge);

// The log request of a worker's row: one file pattern per kind, the attempts as decimal texts, and
// the folder name of the worker's kind.
bridge::WorkerLogQuery worker_log_query(const records::WorkerDB& worker,
                                        const std::vector<objects::LogsExtension>& extensions,
                                        const std::vector<objects::LogsCastNumber>& casts);

} // namespace qx::runs
