#pragma once
// Catalog rows of transactions: the function runs of an execution committed together.

#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"

namespace qx::objects::dxo {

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

} // namespace qx::objects::dxo
