#pragma once
// Catalog rows of table data versions: the physical versions each attempt wrote (alone, with the
// facts of the attempt and function, and with names), the logical versions, and the logical versions
// merged with the physical version bound to them.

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

#define QX_PHYSICAL_TDV_DB_MEMBERS                                                                                     \
  id, project_id, collection_id, table_id, name, table_version_id, function_version_id, function_version_patch_id,     \
      execution_id, transaction_id, physical_function_run_id, function_param_pos, triggered_on, base_path, has_data,   \
      schema_changed, column_count, row_count, data_bytes, schema_hash, with_data_table_data_version_id

#define QX_PHYSICAL_TDV_DB_FIELDS                                                                                      \
  PhysicalTableDataVersionId id;                                                                                       \
  ProjectId project_id;                                                                                                \
  CollectionId collection_id;                                                                                          \
  TableId table_id;                                                                                                    \
  TableName name;                                                                                                      \
  TableVersionId table_version_id;                                                                                     \
  FunctionVersionId function_version_id;                                                                               \
  std::optional<FunctionVersionId> function_version_patch_id;                                                          \
  ExecutionId execution_id;                                                                                            \
  TransactionId transaction_id;                                                                                        \
  PhysicalFunctionRunId physical_function_run_id;                                                                      \
  TableFunctionParamPos function_param_pos;                                                                            \
  TriggeredOn triggered_on;                                                                                            \
  BasePath base_path;                                                                                                  \
  std::optional<HasData> has_data;                                                                                     \
  std::optional<SchemaChanged> schema_changed;                                                                         \
  std::optional<ColumnCount> column_count;                                                                             \
  std::optional<RowCount> row_count;                                                                                   \
  std::optional<ByteCount> data_bytes;                                                                                 \
  std::optional<SchemaHash> schema_hash;                                                                               \
  std::optional<PhysicalTableDataVersionId> with_data_table_data_version_id;

#define QX_PHYSICAL_TDV_FUNCTION_MEMBERS triggered_by_id, started_on, ended_on, status, storage_version

#define QX_PHYSICAL_TDV_FUNCTION_FIELDS                                                                                \
  UserId triggered_by_id;                                                                                              \
  std::optional<AtTime> started_on;                                                                                    \
  std::optional<AtTime> ended_on;                                                                                      \
  PhysicalFunctionRunStatus status;                                                                                    \
  StorageVersion storage_version;

// The data one attempt wrote for one table, from `physical_table_data_versions`.
struct PhysicalTableDataVersionDB {
  QX_PHYSICAL_TDV_DB_FIELDS
};
QX_RECORD(PhysicalTableDataVersionDB, (QX_PHYSICAL_TDV_DB_MEMBERS))

// A physical version with its attempt and function, from `physical_table_data_versions__with_function`.
struct PhysicalTableDataVersionDBWithFunction {
  QX_PHYSICAL_TDV_DB_FIELDS
  QX_PHYSICAL_TDV_FUNCTION_FIELDS
};
QX_RECORD(PhysicalTableDataVersionDBWithFunction, (QX_PHYSICAL_TDV_DB_MEMBERS, QX_PHYSICAL_TDV_FUNCTION_MEMBERS))

// A physical version with its attempt and names, from `physical_table_data_versions__with_names`.
struct PhysicalTableDataVersionDBWithNames {
  QX_PHYSICAL_TDV_DB_FIELDS
  QX_PHYSICAL_TDV_FUNCTION_FIELDS
  CollectionName collection;
  FunctionName function;
  UserName created_by;
};
QX_RECORD(PhysicalTableDataVersionDBWithNames,
          (QX_PHYSICAL_TDV_DB_MEMBERS, QX_PHYSICAL_TDV_FUNCTION_MEMBERS, collection, function, created_by))

#undef QX_PHYSICAL_TDV_FUNCTION_FIELDS
#undef QX_PHYSICAL_TDV_FUNCTION_MEMBERS
#undef QX_PHYSICAL_TDV_DB_FIELDS
#undef QX_PHYSICAL_TDV_DB_MEMBERS

#define QX_LOGICAL_TDV_DB_MEMBERS                                                                                      \
  id, project_id, collection_id, execution_id, transaction_id, table_id, producer_logical_function_run_id,             \
      function_param_pos, private_, triggered_on, triggered_by_id, group_id

#define QX_LOGICAL_TDV_DB_FIELDS                                                                                       \
  LogicalTableDataVersionId id;                                                                                        \
  ProjectId project_id;                                                                                                \
  CollectionId collection_id;                                                                                          \
  ExecutionId execution_id;                                                                                            \
  TransactionId transaction_id;                                                                                        \
  TableId table_id;                                                                                                    \
  std::optional<LogicalFunctionRunId> producer_logical_function_run_id;                                                \
  std::optional<TableFunctionParamPos> function_param_pos;                                                             \
  Private private_;                                                                                                    \
  TriggeredOn triggered_on;                                                                                            \
  UserId triggered_by_id;                                                                                              \
  GroupId group_id;

// A logical table data version, from `logical_table_data_versions`.
struct LogicalTableDataVersionDB {
  QX_LOGICAL_TDV_DB_FIELDS
};
QX_RECORD(LogicalTableDataVersionDB, (QX_LOGICAL_TDV_DB_MEMBERS))

// A logical version with the physical version bound to it, if any, from
// `table_data_versions__with_names`.
struct TableDataVersionDBWithNames {
  QX_LOGICAL_TDV_DB_FIELDS
  CollectionName collection;
  std::optional<ExecutionName> execution;
  UserName triggered_by;
  std::optional<GroupName> group;
  std::optional<PhysicalTableDataVersionId> physical_table_data_version_id;
  std::optional<TableName> name;
  std::optional<TableVersionId> table_version_id;
  std::optional<FunctionVersionId> function_version_id;
  std::optional<FunctionVersionId> function_version_patch_id;
  std::optional<HasData> has_data;
  std::optional<SchemaChanged> schema_changed;
  std::optional<ColumnCount> column_count;
  std::optional<RowCount> row_count;
  std::optional<ByteCount> data_bytes;
  std::optional<SchemaHash> schema_hash;
  std::optional<PhysicalTableDataVersionId> with_data_table_data_version_id;
  std::optional<PhysicalFunctionRunId> physical_function_run_id;
  std::optional<AtTime> started_on;
  std::optional<AtTime> ended_on;
  std::optional<LogicalFunctionRunStatus> status;
  std::optional<PhysicalFunctionRunStatus> physical_status;
  std::optional<FunctionName> function;
  std::optional<StorageVersion> storage_version;
};
QX_RECORD(TableDataVersionDBWithNames,
          (QX_LOGICAL_TDV_DB_MEMBERS, collection, execution, triggered_by, group, physical_table_data_version_id, name,
           table_version_id, function_version_id, function_version_patch_id, has_data, schema_changed, column_count,
           row_count, data_bytes, schema_hash, with_data_table_data_version_id, physical_function_run_id, started_on,
           ended_on, status, physical_status, function, storage_version))

#undef QX_LOGICAL_TDV_DB_FIELDS
#undef QX_LOGICAL_TDV_DB_MEMBERS

} // namespace qx::records
