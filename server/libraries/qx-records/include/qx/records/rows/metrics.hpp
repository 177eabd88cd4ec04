#pragma once
// Rows of the metrics queries: the nodes and edges of the flow graph per time bucket and run status,
// the tables that flowed on an edge or that a node output, and the in-flight run counts.
// Node identities on edges (`source`, `target`) are compared as texts, never parsed.

#include <cstdint>
#include <optional>
#include <string>

#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/integer.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

// How many function runs of one collection and group are in flight in one status.
struct InflightRow {
  ProjectId project_id;
  std::optional<ProjectName> project_name;
  CollectionId collection_id;
  CollectionName collection_name;
  GroupId group_id;
  std::optional<GroupName> group_name;
  LogicalFunctionRunStatus status;
  std::int64_t count;
};
QX_RECORD(InflightRow, (project_id, project_name, collection_id, collection_name, group_id, group_name, status, count))

// A table that a metrics node output in one time bucket.
struct NodeOutputTableRow {
  EpochMs bucket;
  std::optional<ProjectId> project_id;
  std::optional<CollectionId> collection_id;
  std::optional<GroupId> group_id;
  LogicalFunctionRunStatus status;
  TableId table_id;
};
QX_RECORD(NodeOutputTableRow, (bucket, project_id, collection_id, group_id, status, table_id))

// One node of the flow graph in one time bucket and run status. Synthetic nodes span projects and
// have no collection or group; `logical_tables_out` comes as 0 and is filled from the node's tables.
struct NodeRow {
  EpochMs bucket;
  std::optional<ProjectId> project_id;
  std::optional<ProjectName> project_name;
  NodeKind kind;
  std::optional<CollectionId> collection_id;
  std::optional<CollectionName> collection_name;
  std::optional<GroupId> group_id;
  std::optional<GroupName> group_name;
  LogicalFunctionRunStatus status;
  std::int64_t fn_runs;
  std::int64_t transactions;
  TableVersionCount table_versions_out;
  TableVersionCount logical_tables_out;
  RowCount row_count_out;
  ByteCount data_bytes_out;
  TableVersionCount table_versions_in;
  RowCount row_count_in;
  ByteCount data_bytes_in;
};
QX_RECORD(NodeRow, (bucket, project_id, project_name, kind, collection_id, collection_name, group_id, group_name,
                    status, fn_runs, transactions, table_versions_out, logical_tables_out, row_count_out,
                    data_bytes_out, table_versions_in, row_count_in, data_bytes_in))

// One edge of the flow graph in one time bucket and run status. `logical_tables` comes as 0 and is
// filled from the edge's tables: versions of one table count once there, unlike `tables`.
struct EdgeRow {
  EpochMs bucket;
  std::optional<ProjectId> project_id;
  std::optional<ProjectName> project_name;
  NodeKind source_kind;
  std::optional<std::string> source;
  std::optional<std::string> source_name;
  NodeKind target_kind;
  std::optional<std::string> target;
  std::optional<std::string> target_name;
  LogicalFunctionRunStatus status;
  std::int64_t fn_runs;
  std::int64_t tables;
  std::int64_t logical_tables;
  RowCount row_count;
  ByteCount data_bytes;
};
QX_RECORD(EdgeRow, (bucket, project_id, project_name, source_kind, source, source_name, target_kind, target,
                    target_name, status, fn_runs, tables, logical_tables, row_count, data_bytes))

// A table that flowed on one edge in one time bucket and run status.
struct EdgeTableRow {
  EpochMs bucket;
  std::optional<ProjectId> project_id;
  NodeKind source_kind;
  std::optional<std::string> source;
  NodeKind target_kind;
  std::optional<std::string> target;
  LogicalFunctionRunStatus status;
  TableId table_id;
};
QX_RECORD(EdgeTableRow, (bucket, project_id, source_kind, source, target_kind, target, status, table_id))

// One row of the statement that reads a metrics window once: `part` says what it is (0 a node, 1 an
// edge, 2 a table that flowed on an edge, 3 a table that a node output: the numbers of
// queries::MetricsWindowPart) and the columns of the other parts come as NULL, zero or "Dim". A node's
// fields are its own; the edge's follow. Its record names the node's fields again, first and in their
// order, as a row is read into the fields its own record lists.
struct MetricsWindowRow : NodeRow {
  std::int64_t part;
  NodeKind source_kind;
  std::optional<std::string> source;
  std::optional<std::string> source_name;
  NodeKind target_kind;
  std::optional<std::string> target;
  std::optional<std::string> target_name;
  std::int64_t tables;
  std::int64_t logical_tables;
  RowCount row_count;
  ByteCount data_bytes;
  std::optional<TableId> table_id;
  // An edge's source's project, by which a group's name is looked up (an answer kept for a closed bucket
  // is given the names of the moment it is read).
  std::optional<std::string> source_project_id;
};
QX_RECORD(MetricsWindowRow,
          (bucket, project_id, project_name, kind, collection_id, collection_name, group_id, group_name, status,
           fn_runs, transactions, table_versions_out, logical_tables_out, row_count_out, data_bytes_out,
           table_versions_in, row_count_in, data_bytes_in, part, source_kind, source, source_name, target_kind, target,
           target_name, tables, logical_tables, row_count, data_bytes, table_id, source_project_id))

} // namespace qx::records
