// One logical run per triggered function, each with its pending pointer.
#include "executions/execute/execute_steps.hpp"
#include "qx/records/conversions.hpp"

#include <set>
#include <vector>

namespace qx::runs::execute_steps {

// Walks the triggered nodes in plan order and gives the runs in that order. The first node that
// fails, by its transaction or its build, fails the whole list, so no partial plan is returned.
Result<std::vector<records::LogicalFunctionRunDB>> build_logical_function_runs(const ExecutionPlan& plan,
                                                                               const TransactionMap& map,
                                                                               const records::ExecutionDB& execution,
                                                                               const objects::ProjectId& project) {
  // The trigger index must name a function node; std::get throws on any other kind.
  const FunctionNode& trigger = std::get<FunctionNode>(plan.graph.node(plan.trigger_index));
  using Run = records::LogicalFunctionRunDB;
  // What every run of the execution shares; each build gives the run a new logical run id.
  records::LogicalFunctionRunDBBuilder builder;
  // The builder keeps its fields from one build to the next, so whatever differs between runs must
  // be set again in the loop, or a run would carry the value of the one before.
  builder.set(&Run::project_id, project)
      .set(&Run::execution_id, execution.id)
      .set(&Run::triggered_on, execution.triggered_on)
      .set(&Run::triggered_by_id, execution.triggered_by_id)
      .set(&Run::status, objects::LogicalFunctionRunStatus::Scheduled);
  std::vector<Run> out;
  // A function node met twice in the walk still gets a single run.
  std::set<FunctionNode> seen;
  for (GraphIndex i : triggered_in_order(plan)) {
    const FunctionNode* node = function_at_index(plan, i);
    if (node == nullptr || !seen.insert(*node).second)
      continue;
    auto transaction = QX_TRY(find_transaction(map, *node));
    // The node the execution was started on is marked Manual, the others Dependency: if A is
    // executed and sets off B and C, A's run is Manual and those of B and C are Dependency.
    builder.set(&Run::collection_id, node->collection_id)
        .set(&Run::transaction_id, transaction->id)
        .set(&Run::function_id, node->function_id)
        .set(&Run::function_version_id, node->function_version_id)
        .set(&Run::trigger, *node == trigger ? objects::Trigger::Manual : objects::Trigger::Dependency)
        .set(&Run::group_id, node->group_id);
    out.push_back(QX_TRY(builder.build()));
  }
  return out;
}

// Gives one pointer per run, in the same order. The pointer takes its time and user from the run,
// so the runs must be built first.
Result<std::vector<records::LogicalFunctionRunPointerDB>>
build_logical_function_run_pointers(const std::vector<records::LogicalFunctionRunDB>& runs) {
  std::vector<records::LogicalFunctionRunPointerDB> out;
  out.reserve(runs.size());
  for (const auto& run : runs)
    out.push_back(QX_TRY(records::logical_function_run_pointer(
        run.project_id, run.id, objects::LogicalPointerStatus::Pending, std::nullopt,
        objects::AtTime(run.triggered_on.value()), run.triggered_by_id, objects::LogicalPointerReason::InitialMint)));
  return out;
}

using RunIndex = std::unordered_map<objects::FunctionId, const records::LogicalFunctionRunDB*>;

// The index holds addresses into the vector passed in, so that vector must outlive it and must not
// grow or be moved from element by element meanwhile. If two runs share a function id, the later
// one wins.
RunIndex run_index(const std::vector<records::LogicalFunctionRunDB>& runs) {
  RunIndex index;
  for (const auto& run : runs)
    index.insert_or_assign(run.function_id, &run);
  return index;
}

} // namespace qx::runs::execute_steps
