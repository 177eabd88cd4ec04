// One logical run per triggered function, each with its pending pointer.
#include "executions/execute/execute_steps.hpp"

#include <set>
#include <vector>

namespace qx::runs::execute_steps {

Result<std::vector<records::LogicalFunctionRunDB>> build_logical_function_runs(const ExecutionPlan& plan,
                                                                               const TransactionMap& map,
                                                                               const records::ExecutionDB& execution,
                                                                               const objects::ProjectId& project) {
  const FunctionNode& trigger = std::get<FunctionNode>(plan.graph.node(plan.trigger_index));
  std::vector<records::LogicalFunctionRunDB> out;
  std::set<FunctionNode> seen;
  for (GraphIndex i : triggered_in_order(plan)) {
    const FunctionNode* node = function_at_index(plan, i);
    if (node == nullptr || !seen.insert(*node).second)
      continue;
    auto transaction = QX_TRY(find_transaction(map, *node));
    out.push_back(records::LogicalFunctionRunDB{
        objects::LogicalFunctionRunId::new_id(), project, node->collection_id, execution.id, transaction->id,
        node->function_id, node->function_version_id,
        *node == trigger ? objects::Trigger::Manual : objects::Trigger::Dependency, execution.triggered_on,
        execution.triggered_by_id, objects::LogicalFunctionRunStatus::Scheduled, node->group_id});
  }
  return out;
}

std::vector<records::LogicalFunctionRunPointerDB>
build_logical_function_run_pointers(const std::vector<records::LogicalFunctionRunDB>& runs) {
  std::vector<records::LogicalFunctionRunPointerDB> out;
  out.reserve(runs.size());
  for (const auto& run : runs)
    out.push_back(records::LogicalFunctionRunPointerDB{objects::LogicalFunctionRunPointerId::new_id(), run.project_id,
                                                       run.id, objects::LogicalPointerStatus::Pending, std::nullopt,
                                                       objects::AtTime(run.triggered_on.value()), run.triggered_by_id,
                                                       objects::LogicalPointerReason::InitialMint});
  return out;
}

using RunIndex = std::unordered_map<objects::FunctionId, const records::LogicalFunctionRunDB*>;

RunIndex run_index(const std::vector<records::LogicalFunctionRunDB>& runs) {
  RunIndex index;
  for (const auto& run : runs)
    index.insert_or_assign(run.function_id, &run);
  return index;
}

} // namespace qx::runs::execute_steps
