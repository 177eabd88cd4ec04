#pragma once
// Catalog rows of function runs: logical runs, their attempts (physical runs), the attempt with what
// a worker request needs, the public run with names, and the pointers that bind a logical run or a
// logical table data version to the attempt or physical version that counts.

#include <optional>

#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/boolean.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/integer.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

// One logical function run of `logical_function_runs`.
struct LogicalFunctionRunDB {
  LogicalFunctionRunId id;
  ProjectId project_id;
  CollectionId collection_id;
  ExecutionId execution_id;
  TransactionId transaction_id;
  FunctionId function_id;
  FunctionVersionId function_version_id;
  Trigger trigger;
  TriggeredOn triggered_on;
  UserId triggered_by_id;
  LogicalFunctionRunStatus status;
  GroupId group_id;
};
QX_RECORD(LogicalFunctionRunDB, (id, project_id, collection_id, execution_id, transaction_id, function_id,
                                 function_version_id, trigger, triggered_on, triggered_by_id, status, group_id))

// One input a logical function run requires, from `logical_function_run_inputs`: the logical table
// data version it reads, if already known, and where that input stands among the run's inputs.
struct LogicalFunctionRunInputDB {
  LogicalFunctionRunInputId id;
  CollectionId collection_id;
  ExecutionId execution_id;
  TransactionId transaction_id;
  LogicalFunctionRunId logical_function_run_id;
  std::optional<LogicalTableDataVersionId> requirement_logical_table_data_version_id;
  std::optional<InputIdx> requirement_input_idx;
  std::optional<DependencyPos> requirement_dependency_pos;
  VersionPos requirement_version_pos;
};
QX_RECORD(LogicalFunctionRunInputDB, (id, collection_id, execution_id, transaction_id, logical_function_run_id,
                                      requirement_logical_table_data_version_id, requirement_input_idx,
                                      requirement_dependency_pos, requirement_version_pos))

#define QX_PHYSICAL_FUNCTION_RUN_DB_MEMBERS                                                                            \
  id, project_id, collection_id, function_id, function_version_id, execution_id, transaction_id, triggered_on,         \
      triggered_by_id, trigger, dispatched_on, started_on, ended_on, status, function_version_patch_id,                \
      ended_on_hour_ms, ended_on_day_ms, ended_on_week_ms, ended_on_month_ms, metric_table_versions, metric_rows,      \
      metric_data_bytes

#define QX_PHYSICAL_FUNCTION_RUN_DB_FIELDS                                                                             \
  PhysicalFunctionRunId id;                                                                                            \
  ProjectId project_id;                                                                                                \
  CollectionId collection_id;                                                                                          \
  FunctionId function_id;                                                                                              \
  FunctionVersionId function_version_id;                                                                               \
  ExecutionId execution_id;                                                                                            \
  TransactionId transaction_id;                                                                                        \
  TriggeredOn triggered_on;                                                                                            \
  UserId triggered_by_id;                                                                                              \
  Trigger trigger;                                                                                                     \
  std::optional<AtTime> dispatched_on;                                                                                 \
  std::optional<AtTime> started_on;                                                                                    \
  std::optional<AtTime> ended_on;                                                                                      \
  PhysicalFunctionRunStatus status;                                                                                    \
  std::optional<FunctionVersionId> function_version_patch_id;                                                          \
  std::optional<EpochMs> ended_on_hour_ms;                                                                             \
  std::optional<EpochMs> ended_on_day_ms;                                                                              \
  std::optional<EpochMs> ended_on_week_ms;                                                                             \
  std::optional<EpochMs> ended_on_month_ms;                                                                            \
  std::optional<TableVersionCount> metric_table_versions;                                                              \
  std::optional<RowCount> metric_rows;                                                                                 \
  std::optional<ByteCount> metric_data_bytes;

// One attempt of a logical function run, from `physical_function_runs`.
struct PhysicalFunctionRunDB {
  QX_PHYSICAL_FUNCTION_RUN_DB_FIELDS
};
QX_RECORD(PhysicalFunctionRunDB, (QX_PHYSICAL_FUNCTION_RUN_DB_MEMBERS))

#define QX_PHYSICAL_FUNCTION_RUN_NAMES_MEMBERS                                                                         \
  name, collection, project, connection, execution, execution_function_version_id, triggered_by

#define QX_PHYSICAL_FUNCTION_RUN_NAMES_FIELDS                                                                          \
  FunctionName name;                                                                                                   \
  CollectionName collection;                                                                                           \
  std::optional<ProjectName> project;                                                                                  \
  std::optional<ConnectionKind> connection;                                                                            \
  std::optional<ExecutionName> execution;                                                                              \
  FunctionVersionId execution_function_version_id;                                                                     \
  UserName triggered_by;

// An attempt with the names around it, from `physical_function_runs__with_names`.
struct PhysicalFunctionRunDBWithNames {
  QX_PHYSICAL_FUNCTION_RUN_DB_FIELDS
  QX_PHYSICAL_FUNCTION_RUN_NAMES_FIELDS
};
QX_RECORD(PhysicalFunctionRunDBWithNames, (QX_PHYSICAL_FUNCTION_RUN_DB_MEMBERS, QX_PHYSICAL_FUNCTION_RUN_NAMES_MEMBERS))

// An attempt with the names, the function version, bundle and storage paths a worker request needs.
struct PhysicalFunctionRunToExecute {
  QX_PHYSICAL_FUNCTION_RUN_DB_FIELDS
  QX_PHYSICAL_FUNCTION_RUN_NAMES_FIELDS
  StorageVersion storage_version;
  BundleId bundle_id;
  AtTime defined_on;
  Decorator decorator;
  std::optional<ConnectionId> connection_id;
  BasePath bundle_base_path;
  StageId stage_id;
  BasePath stage_base_path;
  BasePath collection_base_path;
};
QX_RECORD(PhysicalFunctionRunToExecute,
          (QX_PHYSICAL_FUNCTION_RUN_DB_MEMBERS, QX_PHYSICAL_FUNCTION_RUN_NAMES_MEMBERS, storage_version, bundle_id,
           defined_on, decorator, connection_id, bundle_base_path, stage_id, stage_base_path, collection_base_path))

#undef QX_PHYSICAL_FUNCTION_RUN_NAMES_FIELDS
#undef QX_PHYSICAL_FUNCTION_RUN_NAMES_MEMBERS
#undef QX_PHYSICAL_FUNCTION_RUN_DB_FIELDS
#undef QX_PHYSICAL_FUNCTION_RUN_DB_MEMBERS

// A function run as the API shows it, from `function_runs__with_names`: the logical run with the
// fields of the attempt bound to it.
struct FunctionRun {
  LogicalFunctionRunId id;
  ProjectId project_id;
  CollectionId collection_id;
  ExecutionId execution_id;
  TransactionId transaction_id;
  FunctionId function_id;
  FunctionVersionId function_version_id;
  Trigger trigger;
  TriggeredOn triggered_on;
  UserId triggered_by_id;
  LogicalFunctionRunStatus status;
  GroupId group_id;
  FunctionName name;
  CollectionName collection;
  CollectionWhenDeleted collection_deleted;
  std::optional<ExecutionName> execution;
  UserName triggered_by;
  std::optional<GroupName> group;
  std::optional<ProjectName> project;
  std::optional<PhysicalFunctionRunId> physical_function_run_id;
  std::optional<AtTime> started_on;
  std::optional<AtTime> ended_on;
  std::optional<PhysicalFunctionRunStatus> physical_status;
  std::optional<FunctionVersionId> function_version_patch_id;
  std::optional<EpochMs> ended_on_hour_ms;
  std::optional<EpochMs> ended_on_day_ms;
  std::optional<EpochMs> ended_on_week_ms;
  std::optional<EpochMs> ended_on_month_ms;
  std::optional<TableVersionCount> metric_table_versions;
  std::optional<RowCount> metric_rows;
  std::optional<ByteCount> metric_data_bytes;
};
QX_RECORD(FunctionRun, (id, project_id, collection_id, execution_id, transaction_id, function_id, function_version_id,
                        trigger, triggered_on, triggered_by_id, status, group_id, name, collection, collection_deleted,
                        execution, triggered_by, group, project, physical_function_run_id, started_on, ended_on,
                        physical_status, function_version_patch_id, ended_on_hour_ms, ended_on_day_ms, ended_on_week_ms,
                        ended_on_month_ms, metric_table_versions, metric_rows, metric_data_bytes))

// The attempt that counts for a logical function run, from `logical_function_run_pointers` (and its
// current table).
struct LogicalFunctionRunPointerDB {
  LogicalFunctionRunPointerId id;
  ProjectId project_id;
  LogicalFunctionRunId logical_function_run_id;
  LogicalPointerStatus status;
  std::optional<PhysicalFunctionRunId> physical_function_run_id;
  AtTime set_on;
  UserId set_by_id;
  LogicalPointerReason reason;
};
QX_RECORD(LogicalFunctionRunPointerDB,
          (id, project_id, logical_function_run_id, status, physical_function_run_id, set_on, set_by_id, reason))

// The physical version that counts for a logical table data version, from
// `logical_table_data_version_pointers` (and its current table).
struct LogicalTableDataVersionPointerDB {
  LogicalTableDataVersionPointerId id;
  ProjectId project_id;
  LogicalTableDataVersionId logical_table_data_version_id;
  LogicalPointerStatus status;
  std::optional<PhysicalTableDataVersionId> physical_table_data_version_id;
  AtTime set_on;
  UserId set_by_id;
  LogicalPointerReason reason;
};
QX_RECORD(LogicalTableDataVersionPointerDB, (id, project_id, logical_table_data_version_id, status,
                                             physical_table_data_version_id, set_on, set_by_id, reason))

} // namespace qx::records
