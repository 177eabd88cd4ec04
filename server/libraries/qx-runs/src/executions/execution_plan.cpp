/*
 * Builds the plan of an execution from a catalog graph and the function that starts it, rejects
 * plans with cycles, and writes a resolved plan as dot text. build_execution_plan finds the
 * starting node and collects what it reaches; check_plan_acyclic then derives a function, a table
 * and a transaction graph from the plan and runs the same depth-first search over each.
 * transaction_key decides which functions share a transaction. Failures are ExecutionPlannerError
 * values, whose two strings mean something different for each variant.
 */
#include "qx/runs/executions/execution_plan.hpp"

#include "qx/objects/graph/graph_walks.hpp"
#include "qx/records/plan_dot.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>
#include <variant>

namespace qx::runs {

namespace {
using objects::FunctionNode;
using objects::GraphIndex;

// Directed graph of plain indices, ordered depth-first; a cycle names one of its nodes.
struct PlanView {
  std::size_t nodes = 0;
  // Sets merge parallel edges and keep the targets in ascending order, so the node reported for a
  // cycle is the same on every run.
  std::vector<std::set<std::size_t>> out;
  explicit PlanView(std::size_t n) : nodes(n), out(n) {}
  void edge(std::size_t a, std::size_t b) { out[a].insert(b); }

  // A node on a cycle, when there is one (a self-loop counts).
  std::optional<std::size_t> cycle_node() const {
    // Open marks the nodes on the current path, Done those whose targets have all been followed.
    // Meeting a Done node again is no cycle, only a second way to it.
    enum class Mark : std::uint8_t { None, Open, Done };
    std::vector<Mark> mark(nodes, Mark::None);
    for (std::size_t start = 0; start < nodes; ++start) {
      if (mark[start] != Mark::None)
        continue;
      std::vector<std::pair<std::size_t, std::set<std::size_t>::const_iterator>> stack;
      mark[start] = Mark::Open;
      stack.emplace_back(start, out[start].begin());
      while (!stack.empty()) {
        auto& [node, next] = stack.back();
        if (next == out[node].end()) {
          mark[node] = Mark::Done;
          stack.pop_back();
          continue;
        }
        // With edges 0 to 1, 1 to 2 and 2 to 1, the walk opens 0, 1 and 2, then finds 1 still Open
        // and returns it. The iterator is advanced before the push below, which may move the
        // stack's storage and leave node and next dangling.
        const std::size_t to = *next++;
        if (mark[to] == Mark::Open)
          return to;
        if (mark[to] == Mark::None) {
          mark[to] = Mark::Open;
          stack.emplace_back(to, out[to].begin());
        }
      }
    }
    return std::nullopt;
  }
};

// The derived graph's edges over its own node indices.
template <class N> PlanView plan_view(const objects::DiGraph<N, std::monostate>& graph) {
  PlanView view(graph.node_count());
  for (const auto& e : graph.edges())
    view.edge(e.source, e.target);
  return view;
}

} // namespace

std::string ExecutionPlannerError::message() const {
  switch (variant) {
  case Variant::CyclicTrigger:
    return fmt::format("Graph is not a Directed Acyclic Graph trigger wise. Cycle found in function: {}", first);
  case Variant::CyclicDependency:
    return fmt::format("Graph is not a Directed Acyclic Graph dependency wise. A dependency cycle is only allowed by "
                       "its own function. Cycle found in table: {}",
                       first);
  case Variant::CyclicTransaction:
    return fmt::format(
        "Graph is not a transactional Directed Acyclic Graph with transaction mode: {}. Cycle found in transaction: {}",
        first, second);
  case Variant::InvalidTrigger: return fmt::format("Trigger function '{}' not found in execution plan.", first);
  }
  return {};
}

std::string transaction_by_text(objects::TransactionBy transaction_by) {
  return transaction_by == objects::TransactionBy::Collection ? "C" : "F";
}

std::string transaction_key(const FunctionNode& node, objects::TransactionBy transaction_by) {
  return transaction_by == objects::TransactionBy::Collection ? node.collection_id.to_text()
                                                              : std::string(node.function_version_id.text());
}

Result<ExecutionPlan> build_execution_plan(objects::CatalogGraph graph, const records::FunctionDBWithNames& row) {
  const FunctionNode trigger = objects::function_node(row);
  std::optional<GraphIndex> trigger_index;
  // The whole node is compared, not just its id, so a graph holding another version of the
  // function does not match. The loop stops at the first match.
  for (GraphIndex i = 0; i < graph.node_count() && !trigger_index; ++i)
    if (const auto* f = std::get_if<FunctionNode>(&graph.node(i)); f != nullptr && *f == trigger)
      trigger_index = i;
  if (!trigger_index)
    return fail(ExecutionPlannerError{ExecutionPlannerError::Variant::InvalidTrigger,
                                      fmt::format("{}/{}", trigger.collection.str(), trigger.name.str()),
                                      {}});
  ExecutionPlan plan{std::move(graph), {}, *trigger_index};
  // Along outputs and triggers only: what the execution runs and writes, never what it only reads.
  std::vector<GraphIndex> stack{*trigger_index};
  // The set doubles as the visited mark: a node is pushed only when its insert succeeds, so the
  // walk ends even on a graph with cycles, which are checked for only later.
  plan.triggered.insert(*trigger_index);
  while (!stack.empty()) {
    const GraphIndex node = stack.back();
    stack.pop_back();
    for (GraphIndex target : objects::targets_without_dependencies(plan.graph, node))
      if (plan.triggered.insert(target).second)
        stack.push_back(target);
  }
  return plan;
}

Result<void> check_plan_acyclic(const ExecutionPlan& plan, objects::TransactionBy transaction_by) {
  using Variant = ExecutionPlannerError::Variant;
  const auto functions = objects::function_graph(plan.graph);
  if (auto node = plan_view(functions).cycle_node())
    return fail(ExecutionPlannerError{Variant::CyclicTrigger, functions.node(*node)->name.str(), {}});

  const auto tables = objects::table_graph(plan.graph);
  if (auto node = plan_view(tables).cycle_node())
    return fail(ExecutionPlannerError{Variant::CyclicDependency, tables.node(*node)->name.str(), {}});

  // Functions without a cycle can still form one when grouped. If a triggers b and b triggers c,
  // with a and c in collection X and b in Y, then X and Y each wait for the other.
  const auto transactions = objects::key_graph(
      functions, [&](const FunctionNode& function) { return transaction_key(function, transaction_by); });
  if (auto node = plan_view(transactions).cycle_node())
    return fail(ExecutionPlannerError{Variant::CyclicTransaction, transaction_by_text(transaction_by),
                                      transactions.node(*node)});
  return {};
}

// A dependency is labelled with the versions it asked for, as the plan had them before resolution.
std::string plan_dot(const ResolvedPlan& plan) {
  return objects::plan_dot_text(plan.graph, [](const ResolvedVersion& v) { return v.original.to_string(); });
}

} // namespace qx::runs
