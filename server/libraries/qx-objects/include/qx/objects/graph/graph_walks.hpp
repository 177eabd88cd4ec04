#pragma once
// Filtered neighbour walks over the function-and-table graph, the graph of functions that set one
// another off, contracted through the tables between them, and the graph of tables that feed one
// another, contracted through the functions between them.

#include <variant>
#include <vector>

#include "qx/objects/graph/qx_graph.hpp"

namespace qx::objects {

// Whether a lineage walk passes over a function's dependency on a table it writes itself.
enum class SelfDependencies : bool { Follow = false, Skip = true };

namespace detail {
template <class V> bool is_dependency_edge(const GraphEdge<V>& e) {
  return std::holds_alternative<DependencyEdge<V>>(e);
}

// Data flow only: triggers are passed over, and self-dependencies when asked to.
template <class V> bool is_lineage_edge(const GraphEdge<V>& e, SelfDependencies self) {
  if (std::holds_alternative<TriggerEdge<V>>(e))
    return false;
  if (const auto* dependency = std::get_if<DependencyEdge<V>>(&e))
    return !(self == SelfDependencies::Skip && dependency->dependency.self_dependency);
  return true;
}

template <class F, class T, class V, class Keep>
std::vector<GraphIndex> targets_where(const QxGraph<F, T, V>& g, GraphIndex n, Keep keep) {
  std::vector<GraphIndex> out;
  for (GraphIndex e = g.nodes()[n].first_out; e != no_graph_index; e = g.edge(e).next_out)
    if (keep(g.edge(e).value))
      out.push_back(g.edge(e).target);
  return out;
}

template <class F, class T, class V, class Keep>
std::vector<GraphIndex> sources_where(const QxGraph<F, T, V>& g, GraphIndex n, Keep keep) {
  std::vector<GraphIndex> out;
  for (GraphIndex e = g.nodes()[n].first_in; e != no_graph_index; e = g.edge(e).next_in)
    if (keep(g.edge(e).value))
      out.push_back(g.edge(e).source);
  return out;
}
} // namespace detail

// The targets of a node's outgoing output and trigger edges, in the graph's adjacency order.
template <class F, class T, class V>
std::vector<GraphIndex> targets_without_dependencies(const QxGraph<F, T, V>& g, GraphIndex n) {
  return detail::targets_where(g, n, [](const GraphEdge<V>& e) { return !detail::is_dependency_edge(e); });
}

// The sources of a node's incoming output and trigger edges, in the graph's adjacency order.
template <class F, class T, class V>
std::vector<GraphIndex> sources_without_dependencies(const QxGraph<F, T, V>& g, GraphIndex n) {
  return detail::sources_where(g, n, [](const GraphEdge<V>& e) { return !detail::is_dependency_edge(e); });
}

// The targets of a node's outgoing output and dependency edges.
template <class F, class T, class V>
std::vector<GraphIndex> lineage_targets(const QxGraph<F, T, V>& g, GraphIndex n, SelfDependencies self) {
  return detail::targets_where(g, n, [self](const GraphEdge<V>& e) { return detail::is_lineage_edge(e, self); });
}

// The sources of a node's incoming output and dependency edges: for a function, the tables it reads.
template <class F, class T, class V>
std::vector<GraphIndex> lineage_sources(const QxGraph<F, T, V>& g, GraphIndex n, SelfDependencies self) {
  return detail::sources_where(g, n, [self](const GraphEdge<V>& e) { return detail::is_lineage_edge(e, self); });
}

// The functions that set one another off: for every table, an edge from each function that writes
// it to each function it triggers. Reading a table links nothing, so a function may read its own
// output without looping; one triggered by its own output loops on itself. Parallel edges are kept.
// The nodes point into the source graph, which must outlive the result.
template <class F, class T, class V> DiGraph<const F*, std::monostate> function_graph(const QxGraph<F, T, V>& g) {
  DiGraph<const F*, std::monostate> out;
  std::vector<GraphIndex> to_new(g.node_count(), no_graph_index);
  for (GraphIndex i = 0; i < g.node_count(); ++i)
    if (const F* f = std::get_if<0>(&g.node(i)))
      to_new[i] = out.add_node(f).value();
  for (GraphIndex table = 0; table < g.node_count(); ++table) {
    if (g.node(table).index() != 1)
      continue;
    const std::vector<GraphIndex> writers = sources_without_dependencies(g, table);
    const std::vector<GraphIndex> triggered = targets_without_dependencies(g, table);
    for (GraphIndex p : writers)
      for (GraphIndex s : triggered)
        if (to_new[p] != no_graph_index && to_new[s] != no_graph_index)
          out.add_edge(to_new[p], to_new[s], {}).value();
  }
  return out;
}

// The tables that feed one another: for every function, an edge from each table it reads to each
// table it writes. Triggers link nothing, and neither does a function reading its own output, so
// only a cycle through other functions loops. Parallel edges are kept. The nodes point into the
// source graph, which must outlive the result.
template <class F, class T, class V> DiGraph<const T*, std::monostate> table_graph(const QxGraph<F, T, V>& g) {
  DiGraph<const T*, std::monostate> out;
  std::vector<GraphIndex> to_new(g.node_count(), no_graph_index);
  for (GraphIndex i = 0; i < g.node_count(); ++i)
    if (const T* t = std::get_if<1>(&g.node(i)))
      to_new[i] = out.add_node(t).value();
  for (GraphIndex function = 0; function < g.node_count(); ++function) {
    if (g.node(function).index() != 0)
      continue;
    const std::vector<GraphIndex> read = detail::sources_where(g, function, [](const GraphEdge<V>& e) {
      const auto* dependency = std::get_if<DependencyEdge<V>>(&e);
      return dependency != nullptr && !dependency->dependency.self_dependency;
    });
    const std::vector<GraphIndex> written = detail::targets_where(
        g, function, [](const GraphEdge<V>& e) { return std::holds_alternative<OutputEdge<V>>(e); });
    for (GraphIndex r : read)
      for (GraphIndex w : written)
        if (to_new[r] != no_graph_index && to_new[w] != no_graph_index)
          out.add_edge(to_new[r], to_new[w], {}).value();
  }
  return out;
}

} // namespace qx::objects
