#pragma once
// Read records of the function and table side of the catalog, as the API answers them, and the
// builders that make them from their rows. Like the other read records, names and texts are plain
// strings (they were checked when stored) and times are date-times.

#include <cstdint>
#include <optional>
#include <string>

#include "qx/objects/builder.hpp"
#include "qx/objects/clock.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/records/rows/tables.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

// One entry of a function's history: a head version, or a patch of the head version `patch_of`.
struct FunctionVersion {
  FunctionVersionId id;
  CollectionId collection_id;
  std::string name;
  std::string description;
  Decorator decorator;
  std::optional<std::string> connector;
  std::optional<std::string> connection;
  std::string runtime_values;
  FunctionId function_id;
  std::optional<std::string> base_path;
  StageId stage_id;
  std::string stage_base_path;
  StorageVersion storage_version;
  BundleId bundle_id;
  std::string snippet;
  UtcDateTime defined_on;
  UserId defined_by_id;
  FunctionStatus status;
  bool enabled = false;
  std::string collection;
  std::string defined_by;
  std::optional<FunctionVersionId> patch_of;

  friend bool operator==(const FunctionVersion&, const FunctionVersion&) = default;
};
QX_RECORD(FunctionVersion, (id, collection_id, name, description, decorator, connector, connection, runtime_values,
                            function_id, base_path, stage_id, stage_base_path, storage_version, bundle_id, snippet,
                            defined_on, defined_by_id, status, enabled, collection, defined_by, patch_of))

// A stored patch, field for field.
struct FunctionPatchRecord {
  FunctionVersionId id;
  FunctionVersionId parent_function_version_id;
  FunctionId function_id;
  CollectionId collection_id;
  std::string snippet;
  BundleId bundle_id;
  std::string runtime_values;
  std::string description;
  UtcDateTime defined_on;
  UserId defined_by_id;
  FunctionStatus status;

  friend bool operator==(const FunctionPatchRecord&, const FunctionPatchRecord&) = default;
};
QX_RECORD(FunctionPatchRecord, (id, parent_function_version_id, function_id, collection_id, snippet, bundle_id,
                                runtime_values, description, defined_on, defined_by_id, status))

// A table as one of its versions describes it: `id` is the version, `table_id` the table.
struct Table {
  TableVersionId id;
  CollectionId collection_id;
  TableId table_id;
  std::string name;
  FunctionId function_id;
  FunctionVersionId function_version_id;
  std::optional<std::int32_t> function_param_pos;
  bool private_ = false;
  bool partitioned = false;
  UtcDateTime defined_on;
  UserId defined_by_id;
  TableStatus status;
  TableType table_type;
  bool system = false;
  std::string defined_by;
  std::string collection;
  std::string function;

  friend bool operator==(const Table&, const Table&) = default;
};
QX_RECORD(Table, (id, collection_id, table_id, name, function_id, function_version_id, function_param_pos, private_,
                  partitioned, defined_on, defined_by_id, status, table_type, system, defined_by, collection, function))

// A logical table data version with the physical version bound to it and that version's run.
struct TableDataVersion {
  LogicalTableDataVersionId id;
  CollectionId collection_id;
  TableId table_id;
  ExecutionId execution_id;
  TransactionId transaction_id;
  std::optional<LogicalFunctionRunId> producer_logical_function_run_id;
  std::optional<std::int32_t> function_param_pos;
  UtcDateTime created_at;
  UserId triggered_by_id;
  std::string collection;
  std::optional<std::string> execution;
  std::string created_by;
  std::optional<PhysicalTableDataVersionId> physical_table_data_version_id;
  std::optional<std::string> name;
  std::optional<TableVersionId> table_version_id;
  std::optional<FunctionVersionId> function_version_id;
  std::optional<FunctionVersionId> function_version_patch_id;
  bool data_changed = false;
  bool schema_data_changed = false;
  std::optional<std::int64_t> column_count;
  std::optional<std::int64_t> row_count;
  std::optional<std::int64_t> data_bytes;
  std::optional<std::string> schema_hash;
  std::optional<PhysicalTableDataVersionId> with_data_table_data_version_id;
  std::optional<PhysicalFunctionRunId> physical_function_run_id;
  std::optional<UtcDateTime> started_on;
  std::optional<UtcDateTime> ended_on;
  std::optional<LogicalFunctionRunStatus> status;
  std::optional<PhysicalFunctionRunStatus> physical_status;
  std::optional<std::string> function;
  std::optional<StorageVersion> storage_version;

  friend bool operator==(const TableDataVersion&, const TableDataVersion&) = default;
};
QX_RECORD(TableDataVersion,
          (id, collection_id, table_id, execution_id, transaction_id, producer_logical_function_run_id,
           function_param_pos, created_at, triggered_by_id, collection, execution, created_by,
           physical_table_data_version_id, name, table_version_id, function_version_id, function_version_patch_id,
           data_changed, schema_data_changed, column_count, row_count, data_bytes, schema_hash,
           with_data_table_data_version_id, physical_function_run_id, started_on, ended_on, status, physical_status,
           function, storage_version))

// A logical function run (one per execution and function) with the attempt bound to it. Named
// "FunctionRun" in answers and errors; the C++ name keeps it apart from the row of the same view.
struct FunctionRunRead {
  LogicalFunctionRunId id;
  ProjectId project_id;
  CollectionId collection_id;
  ExecutionId execution_id;
  TransactionId transaction_id;
  FunctionId function_id;
  FunctionVersionId function_version_id;
  Trigger trigger;
  UtcDateTime triggered_on;
  UserId triggered_by_id;
  LogicalFunctionRunStatus status;
  std::string name;
  std::string collection;
  bool collection_deleted = false;
  std::optional<std::string> execution;
  std::optional<std::string> project;
  std::string triggered_by;
  std::optional<PhysicalFunctionRunId> physical_function_run_id;
  std::optional<UtcDateTime> started_on;
  std::optional<UtcDateTime> ended_on;
  std::optional<PhysicalFunctionRunStatus> physical_status;
  std::optional<FunctionVersionId> function_version_patch_id;

  friend bool operator==(const FunctionRunRead&, const FunctionRunRead&) = default;
};
QX_RECORD_NAMED(FunctionRunRead, "FunctionRun",
                (id, project_id, collection_id, execution_id, transaction_id, function_id, function_version_id, trigger,
                 triggered_on, triggered_by_id, status, name, collection, collection_deleted, execution, project,
                 triggered_by, physical_function_run_id, started_on, ended_on, physical_status,
                 function_version_patch_id))

// One column of a table's schema: its name and its type in the data-frame engine's display form.
struct SchemaField {
  std::string name;
  std::string type_;

  friend bool operator==(const SchemaField&, const SchemaField&) = default;
};
QX_RECORD(SchemaField, (name, type_))

// The builders, filled from the rows of the views the listings read. The caller builds.
Builder<FunctionVersion> function_version_from_row(const FunctionVersionDBWithNames& row);
Builder<FunctionPatchRecord> function_patch_from_row(const FunctionPatchDB& row);
Builder<Table> table_from_row(const TableDBWithNames& row);
Builder<FunctionRunRead> function_run_from_row(const FunctionRun& row);
// The fields named after the view's columns, and: `created_at` is `triggered_on`, `created_by` is
// `triggered_by`, and the two change flags are false while no physical version (or its flag) is there.
Builder<TableDataVersion> table_data_version_from_row(const TableDataVersionDBWithNames& row);

} // namespace qx::records

// The builders of the read records, instantiated once, in read_records.cpp.
namespace qx::objects {
extern template class Builder<records::FunctionVersion>;
extern template class Builder<records::FunctionPatchRecord>;
extern template class Builder<records::Table>;
extern template class Builder<records::FunctionRunRead>;
extern template class Builder<records::TableDataVersion>;
extern template class Builder<records::SchemaField>;
} // namespace qx::objects
