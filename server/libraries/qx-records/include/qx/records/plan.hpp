#pragma once
// Records assembled from an execution plan, and the builder of the input tables that a worker's
// message lists.

#include <optional>

#include "qx/objects/builder.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/boolean.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/integer.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/records/vocabulary.hpp"
#include "qx/records/worker_messages.hpp"

namespace qx::records {

// A table data version of a plan, as the execution's answer reports it.
struct ExecutionTableDataVersionRead {
  PhysicalTableDataVersionId id;
  ProjectId project_id;
  CollectionId collection_id;
  TableId table_id;
  TableName name;
  TableVersionId table_version_id;
  FunctionVersionId function_version_id;
  std::optional<FunctionVersionId> function_version_patch_id;
  ExecutionId execution_id;
  TransactionId transaction_id;
  PhysicalFunctionRunId physical_function_run_id;
  TableFunctionParamPos function_param_pos;
  TriggeredOn triggered_on;
  BasePath base_path;
  std::optional<HasData> has_data;
  std::optional<SchemaChanged> schema_changed;
  std::optional<ColumnCount> column_count;
  std::optional<RowCount> row_count;
  std::optional<ByteCount> data_bytes;
  std::optional<SchemaHash> schema_hash;
  std::optional<PhysicalTableDataVersionId> with_data_table_data_version_id;
  UserId triggered_by_id;
  std::optional<AtTime> started_on;
  std::optional<AtTime> ended_on;
  PhysicalFunctionRunStatus status;
  StorageVersion storage_version;

  friend bool operator==(const ExecutionTableDataVersionRead&, const ExecutionTableDataVersionRead&) = default;
};
QX_RECORD(ExecutionTableDataVersionRead,
          (id, project_id, collection_id, table_id, name, table_version_id, function_version_id,
           function_version_patch_id, execution_id, transaction_id, physical_function_run_id, function_param_pos,
           triggered_on, base_path, has_data, schema_changed, column_count, row_count, data_bytes, schema_hash,
           with_data_table_data_version_id, triggered_by_id, started_on, ended_on, status, storage_version))

// A worker's input table: the fields of its data version are absent unless given.
struct InputTableVersionBuilder : Builder<InputTableVersion> {
  InputTableVersionBuilder();
};

} // namespace qx::records

namespace qx::objects {
extern template class Builder<records::InputTableVersion>;
} // namespace qx::objects
