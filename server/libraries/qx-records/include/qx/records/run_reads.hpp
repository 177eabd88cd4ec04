#pragma once
// Read records of executions, transactions and function runs as the lists and reads answer them,
// and the builders that make them from their rows.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "qx/objects/builder.hpp"
#include "qx/objects/clock.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/records/catalog.hpp"
#include "qx/records/response_payloads.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/records/rows/transactions.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

// A transaction of an execution: how its runs were grouped, when they ran, and their counts by status.
struct Transaction {
  TransactionId id;
  CollectionId collection_id;
  ExecutionId execution_id;
  std::string transaction_by;
  std::string transaction_key;
  UtcDateTime triggered_on;
  UserId triggered_by_id;
  GroupId group_id;
  ProjectId project_id;
  std::optional<UtcDateTime> started_on;
  std::optional<UtcDateTime> ended_on;
  TransactionStatus status;
  std::string collection;
  std::optional<std::string> execution;
  std::string triggered_by;
  std::optional<std::string> group;
  std::optional<std::string> project;
  std::unordered_map<LogicalFunctionRunStatus, std::int32_t> function_run_status_count;

  friend bool operator==(const Transaction&, const Transaction&) = default;
};
QX_RECORD(Transaction, (id, collection_id, execution_id, transaction_by, transaction_key, triggered_on, triggered_by_id,
                        group_id, project_id, started_on, ended_on, status, collection, execution, triggered_by, group,
                        project, function_run_status_count))

// A transaction of one project, reduced to what tells it apart.
struct KelvaneResponse {
  TransactionId id;
  CollectionId collection_id;
  ExecutionId execution_id;
  UtcDateTime triggered_on;
  UserId triggered_by_id;
  TransactionStatus status;

  friend bool operator==(const KelvaneResponse&, const KelvaneResponse&) = default;
};
QX_RECORD(KelvaneResponse, (id, collection_id, execution_id, triggered_on, triggered_by_id, status))

// An execution with the function versions its runs ran.
struct ExecutionDetails {
  Execution execution;
  std::vector<Function> functions;

  friend bool operator==(const ExecutionDetails&, const ExecutionDetails&) = default;
};
QX_RECORD(ExecutionDetails, (execution, functions))

// The transaction with a count for every run status, zero for those its runs never reached.
Builder<Transaction> transaction_from_row(const TransactionDBWithStatus& row);
Builder<KelvaneResponse> kelvane_from_row(const TransactionDBWithStatus& row);
Builder<PhysicalFunctionRun> physical_function_run_from_row(const PhysicalFunctionRunDBWithNames& row);

} // namespace qx::records

// The builders of these records, instantiated once, in run_reads.cpp.
namespace qx::objects {
extern template class Builder<records::Transaction>;
extern template class Builder<records::KelvaneResponse>;
extern template class Builder<records::ExecutionDetails>;
extern template class Builder<records::PhysicalFunctionRun>;
} // namespace qx::objects
