#pragma once
// Catalog rows of workers: `workers` and `workers__with_names`.

#include <optional>

#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/boolean.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/records/rows/null_reads.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

#define QX_WORKER_DB_MEMBERS                                                                                           \
  id, project_id, collection_id, execution_id, transaction_id, physical_function_run_id, function_version_id,          \
      message_status, started_on, ended_on, status, worker_type, worker_enabled, worker_config

#define QX_WORKER_DB_FIELDS                                                                                            \
  WorkerId id;                                                                                                         \
  ProjectId project_id;                                                                                                \
  CollectionId collection_id;                                                                                          \
  std::optional<ExecutionId> execution_id;                                                                             \
  std::optional<TransactionId> transaction_id;                                                                         \
  std::optional<PhysicalFunctionRunId> physical_function_run_id;                                                       \
  FunctionVersionId function_version_id;                                                                               \
  WorkerMessageStatus message_status;                                                                                  \
  std::optional<AtTime> started_on;                                                                                    \
  std::optional<AtTime> ended_on;                                                                                      \
  WorkerStatus status;                                                                                                 \
  WorkerType worker_type;                                                                                              \
  Enabled worker_enabled;                                                                                              \
  std::optional<objects::WorkerConfig> worker_config;

// A worker of `workers`.
struct WorkerDB {
  QX_WORKER_DB_FIELDS
};
QX_RECORD(WorkerDB, (QX_WORKER_DB_MEMBERS))

// A worker with what it serves: its run, the names of its collection, execution, function and
// project, and the connection of its collection.
struct WorkerDBWithNames {
  QX_WORKER_DB_FIELDS
  std::optional<LogicalFunctionRunId> logical_function_run_id;
  CollectionName collection;
  std::optional<ConnectionId> connection_id;
  std::optional<ConnectionKind> connection;
  std::optional<ExecutionName> execution;
  FunctionName function;
  Enabled enabled;
  std::optional<FunctionVersionId> function_version_patch_id;
  std::optional<ProjectName> project;
};
QX_RECORD(WorkerDBWithNames, (QX_WORKER_DB_MEMBERS, logical_function_run_id, collection, connection_id, connection,
                              execution, function, enabled, function_version_patch_id, project))
// `enabled` is the function's flag, which older function rows leave unset.
QX_ROW_NULL_AS_FALSE(WorkerDBWithNames, "enabled")

#undef QX_WORKER_DB_FIELDS
#undef QX_WORKER_DB_MEMBERS

} // namespace qx::records
