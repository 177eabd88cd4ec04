#pragma once
// Rows of the metrics queries that carry no node kind: in-flight run counts and the tables a node
// output.

#include <cstdint>
#include <optional>

#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/integer.hpp"
#include "qx/objects/types/basic/string.hpp"

namespace qx::objects::dxo {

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

} // namespace qx::objects::dxo
