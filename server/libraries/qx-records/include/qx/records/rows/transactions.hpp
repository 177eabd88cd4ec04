#pragma once
// Catalog rows of transactions: the function runs of an execution committed together.

#include <optional>

#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/objects/types/json.hpp"
#include "qx/objects/types/status_count.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

// One transaction of `transactions`: the grouping it was formed by and the key of its group.
struct TransactionDB {
  TransactionId id;
  CollectionId collection_id;
  ExecutionId execution_id;
  TransactionByStr transaction_by;
  TransactionKey transaction_key;
  TriggeredOn triggered_on;
  UserId triggered_by_id;
  GroupId group_id;

  friend bool operator==(const TransactionDB&, const TransactionDB&) = default;
};
QX_RECORD(TransactionDB,
          (id, collection_id, execution_id, transaction_by, transaction_key, triggered_on, triggered_by_id, group_id))

// A transaction of `transactions__with_status`: the times span its attempts, the status and counts
// are those of its runs.
struct TransactionDBWithStatus {
  TransactionId id;
  CollectionId collection_id;
  ExecutionId execution_id;
  TransactionByStr transaction_by;
  TransactionKey transaction_key;
  TriggeredOn triggered_on;
  UserId triggered_by_id;
  GroupId group_id;
  ProjectId project_id;
  std::optional<AtTime> started_on;
  std::optional<AtTime> ended_on;
  TransactionStatus status;
  CollectionName collection;
  std::optional<ExecutionName> execution;
  UserName triggered_by;
  std::optional<GroupName> group;
  std::optional<ProjectName> project;
  Json<StatusCountMap> function_run_status_count;
};
QX_RECORD(TransactionDBWithStatus, (id, collection_id, execution_id, transaction_by, transaction_key, triggered_on,
                                    triggered_by_id, group_id, project_id, started_on, ended_on, status, collection,
                                    execution, triggered_by, group, project, function_run_status_count))

} // namespace qx::records
