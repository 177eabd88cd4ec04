// The grouping of a plan's functions into transactions, and the transactions' rows.
#include "executions/execute/execute_steps.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qx/records/transactions.hpp"

namespace qx::runs::execute_steps {

Result<const TransactionValue*> find_transaction(const TransactionMap& map, const FunctionNode& node) {
  const std::string key = transaction_key(node, map.by);
  auto found = map.values.find(key);
  if (found == map.values.end())
    return fail(records::TransactionMapperError::missing_transaction_key(key));
  return &found->second;
}

Result<void> file_function_node(const TransactionMap& map, const FunctionNode& node, FiledFunctions& filed) {
  auto transaction = QX_TRY(find_transaction(map, node));
  // A set beside the lists: a transaction of thousands of functions is filed in linear time.
  if (filed.filed.emplace(transaction->id, node.function_version_id).second)
    filed.members[transaction->id].push_back(node.function_version_id);
  return {};
}

std::vector<GraphIndex> triggered_in_order(const ExecutionPlan& plan) {
  std::vector<GraphIndex> out(plan.triggered.begin(), plan.triggered.end());
  std::ranges::sort(out);
  return out;
}

const FunctionNode* function_at_index(const ExecutionPlan& plan, GraphIndex i) {
  return std::get_if<FunctionNode>(&plan.graph.node(i));
}

TransactionMap build_transaction_map(const ExecutionPlan& plan, objects::TransactionBy by) {
  TransactionMap map{by, {}, {}};
  for (GraphIndex i : triggered_in_order(plan)) {
    const FunctionNode* node = function_at_index(plan, i);
    if (node == nullptr)
      continue;
    std::string key = transaction_key(*node, by);
    if (map.values.contains(key))
      continue;
    map.values.emplace(key, TransactionValue{objects::TransactionId::new_id(), node->collection_id, node->group_id});
    map.order.push_back(std::move(key));
  }
  return map;
}

// The grouping of a stored execution, from its transactions; keys in the order the rows come. The
// grouping is the one the transactions were written with: the server's setting may have changed since,
// and its keys would find none of them.
Result<TransactionMap> stored_transaction_map(const std::vector<records::TransactionDB>& transactions,
                                              objects::TransactionBy by) {
  if (!transactions.empty()) {
    const std::string_view written = transactions.front().transaction_by.str();
    if (written == transaction_by_text(objects::TransactionBy::Function))
      by = objects::TransactionBy::Function;
    else if (written == transaction_by_text(objects::TransactionBy::Collection))
      by = objects::TransactionBy::Collection;
    else
      return fail(records::TransactionMapperError::invalid_transaction_by());
  }
  TransactionMap map{by, {}, {}};
  for (const records::TransactionDB& transaction : transactions) {
    std::string key = transaction.transaction_key.str();
    if (map.values.contains(key))
      continue;
    map.values.emplace(key, TransactionValue{transaction.id, transaction.collection_id, transaction.group_id});
    map.order.push_back(std::move(key));
  }
  return map;
}

Result<std::vector<records::TransactionDB>> build_transactions(const TransactionMap& map,
                                                               const records::ExecutionDB& execution) {
  std::vector<records::TransactionDB> out;
  auto by = QX_TRY(objects::TransactionByStr::try_from(transaction_by_text(map.by)));
  for (const std::string& key : map.order) {
    const TransactionValue& value = map.values.at(key);
    auto key_text = QX_TRY(objects::TransactionKey::try_from(key));
    out.push_back(records::TransactionDB{value.id, value.collection_id, execution.id, by, std::move(key_text),
                                         execution.triggered_on, execution.triggered_by_id, value.group_id});
  }
  return out;
}

} // namespace qx::runs::execute_steps
