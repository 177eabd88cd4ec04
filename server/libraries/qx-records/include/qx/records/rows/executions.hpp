#pragma once
// Catalog rows of executions: the stored request from `executions`, and the execution with names,
// the times of its runs, its summary status and its run counts per status from
// `executions__with_status`.

#include <optional>

#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/boolean.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/objects/types/json.hpp"
#include "qx/objects/types/recursion.hpp"
#include "qx/objects/types/status_count.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

#define QX_EXECUTION_DB_MEMBERS                                                                                        \
  id, name, collection_id, function_id, function_version_id, triggered_on, triggered_by_id, trigger_type,              \
      external_uid, recursion_options

#define QX_EXECUTION_DB_FIELDS                                                                                         \
  ExecutionId id;                                                                                                      \
  std::optional<ExecutionName> name;                                                                                   \
  CollectionId collection_id;                                                                                          \
  FunctionId function_id;                                                                                              \
  FunctionVersionId function_version_id;                                                                               \
  TriggeredOn triggered_on;                                                                                            \
  UserId triggered_by_id;                                                                                              \
  TriggerType trigger_type;                                                                                            \
  std::optional<ExternalUid> external_uid;                                                                             \
  std::optional<Json<RecursionOptions>> recursion_options;

// An execution as it was asked for; without recursion options the column is SQL NULL.
struct ExecutionDB {
  QX_EXECUTION_DB_FIELDS
};
QX_RECORD(ExecutionDB, (QX_EXECUTION_DB_MEMBERS))

// An execution of `executions__with_status`: the times span its attempts, `ended_on` only once every
// run is final; the counts list only the statuses that occur.
struct ExecutionDBWithStatus {
  QX_EXECUTION_DB_FIELDS
  CollectionName collection;
  CollectionWhenDeleted collection_deleted;
  FunctionName function;
  UserName triggered_by;
  std::optional<ProjectName> project;
  ProjectId project_id;
  std::optional<AtTime> started_on;
  std::optional<AtTime> ended_on;
  ExecutionStatus status;
  Json<StatusCountMap> function_run_status_count;
};
QX_RECORD(ExecutionDBWithStatus, (QX_EXECUTION_DB_MEMBERS, collection, collection_deleted, function, triggered_by,
                                  project, project_id, started_on, ended_on, status, function_run_status_count))

// An execution of `executions__with_names`.
struct ExecutionDBWithNames {
  QX_EXECUTION_DB_FIELDS
  CollectionName collection;
  CollectionWhenDeleted collection_deleted;
  FunctionName function;
  UserName triggered_by;
  std::optional<ProjectName> project;
};
QX_RECORD(ExecutionDBWithNames,
          (QX_EXECUTION_DB_MEMBERS, collection, collection_deleted, function, triggered_by, project))

// A row of `global_status_summary`: the executions' statuses with the counts of their runs.
struct GlobalStatusSummaryDB {
  ExecutionStatus status;
  Json<StatusCountMap> function_run_status_count;
};
QX_RECORD(GlobalStatusSummaryDB, (status, function_run_status_count))

#undef QX_EXECUTION_DB_FIELDS
#undef QX_EXECUTION_DB_MEMBERS

} // namespace qx::records
