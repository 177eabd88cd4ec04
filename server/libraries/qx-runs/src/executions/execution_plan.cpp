#include "qx/runs/executions/execution_plan.hpp"

#include "qx/objects/graph/graph_walks.hpp"
#include "qx/records/plan_dot.hpp"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <variant>

namespace qx::runs {

namespace {
using objects::FunctionNode;
using objects::GraphIndex;
using objects::TableNode;

// Directed graph of plain indices, ordered depth-first; a cycle names one of its nodes.
struct PlanView {
  std::size_t nodes = 0;
  std::vector<std::set<std::size_t>> out;
  explicit PlanView(std::size_t n) : nodes(n), out(n) {}
  void edge(std::size_t a, std::size_t b) { out[a].insert(b); }

  // A node on a cycle, when there is one (a self-loop counts).
  std::optional<std::size_t> cycle_node() const {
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

template <class V> bool is_output(const objects::GraphEdge<V>& e) {
  return std::holds_alternative<objects::OutputEdge<V>>(e);
}
template <class V> const objects::DependencyEdge<V>* as_dependency(const objects::GraphEdge<V>& e) {
  return std::get_if<objects::DependencyEdge<V>>(&e);
}

// Function nodes linked when one outputs a table that triggers the other, numbered as in the
// function graph (the plan's functions in node order).
struct TriggerView {
  objects::DiGraph<const FunctionNode*, std::monostate> functions;
  PlanView view;
};

TriggerView trigger_view(const ExecutionPlan& plan) {
  auto functions = objects::function_graph(plan.graph);
  PlanView view(functions.node_count());
  for (const auto& e : functions.edges())
    view.edge(e.source, e.target);
  return {std::move(functions), std::move(view)};
}

std::string plan_edge_versions_text(const objects::TableVersions& v) { return v.to_string(); }
std::string plan_edge_versions_text(const ResolvedVersion& v) { return v.original.to_string(); }

template <class V> std::string dot_of(const ExecutionPlanOf<V>& plan) {
  return objects::plan_dot_text(plan.graph, [](const V& versions) { return plan_edge_versions_text(versions); });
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
  const auto& g = plan.graph;
  TriggerView triggers = trigger_view(plan);
  if (auto node = triggers.view.cycle_node())
    return fail(ExecutionPlannerError{Variant::CyclicTrigger, triggers.functions.node(*node)->name.str(), {}});

  // Tables linked through a function that reads one (not its own output) and writes the other.
  std::unordered_map<GraphIndex, std::size_t> table_index;
  std::vector<GraphIndex> tables;
  for (GraphIndex i = 0; i < g.node_count(); ++i)
    if (g.node(i).index() == 1) {
      table_index.emplace(i, tables.size());
      tables.push_back(i);
    }
  PlanView dependencies(tables.size());
  for (GraphIndex f = 0; f < g.node_count(); ++f) {
    if (g.node(f).index() != 0)
      continue;
    for (GraphIndex in : g.in_edges(f)) {
      const auto* dependency = as_dependency(g.edge(in).value);
      if (dependency == nullptr || dependency->dependency.self_dependency)
        continue;
      for (GraphIndex out : g.out_edges(f))
        if (is_output(g.edge(out).value))
          dependencies.edge(table_index.at(g.edge(in).source), table_index.at(g.edge(out).target));
    }
  }
  if (auto node = dependencies.cycle_node())
    return fail(
        ExecutionPlannerError{Variant::CyclicDependency, std::get<TableNode>(g.node(tables[*node])).name.str(), {}});

  std::map<std::string, std::size_t> key_index;
  std::vector<std::string> keys;
  std::vector<std::size_t> key_of_function(triggers.functions.node_count());
  for (std::size_t i = 0; i < triggers.functions.node_count(); ++i) {
    std::string key = transaction_key(*triggers.functions.node(i), transaction_by);
    auto [it, fresh] = key_index.try_emplace(key, keys.size());
    if (fresh)
      keys.push_back(std::move(key));
    key_of_function[i] = it->second;
  }
  PlanView transactions(keys.size());
  for (std::size_t a = 0; a < triggers.functions.node_count(); ++a)
    for (std::size_t b : triggers.view.out[a])
      if (key_of_function[a] != key_of_function[b])
        transactions.edge(key_of_function[a], key_of_function[b]);
  if (auto node = transactions.cycle_node())
    return fail(ExecutionPlannerError{Variant::CyclicTransaction, transaction_by_text(transaction_by), keys[*node]});
  return {};
}

std::string plan_dot(const ExecutionPlan& plan) { return dot_of(plan); }
std::string plan_dot(const ResolvedPlan& plan) { return dot_of(plan); }

} // namespace qx::runs
