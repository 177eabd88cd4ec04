#pragma once
// Filtered neighbour walks over the function-and-table graph, the graph of functions that set one
// another off, contracted through the tables between them, and the graph of tables that feed one
// another, contracted through the functions between them.

#include <variant>
#include <vector>

#include "qx/objects/graph/qx_graph.hpp"

namespace qx::objects {

namespace detail {
template <class V> bool is_dependency_edge(const GraphEdge<V>& e) {
  return std::holds_alternative<DependencyEdge<V>>(e);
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

namespace detail {
// Keeps the nodes of one kind and links them through every node of the other kind, in index order:
// an edge from each node `from` gives for it to each node `to` gives for it. Nothing is merged.
template <std::size_t Keep, class F, class T, class V, class From, class To>
auto contract(const QxGraph<F, T, V>& g, From from, To to) {
  using Kept = std::variant_alternative_t<Keep, GraphNode<F, T>>;
  DiGraph<const Kept*, std::monostate> out;
  std::vector<GraphIndex> to_new(g.node_count(), no_graph_index);
  for (GraphIndex i = 0; i < g.node_count(); ++i)
    if (const Kept* kept = std::get_if<Keep>(&g.node(i)))
      to_new[i] = out.add_node(kept).value();
  for (GraphIndex between = 0; between < g.node_count(); ++between) {
    if (g.node(between).index() == Keep)
      continue;
    const std::vector<GraphIndex> sources = from(between);
    const std::vector<GraphIndex> targets = to(between);
    for (GraphIndex s : sources)
      for (GraphIndex d : targets)
        if (to_new[s] != no_graph_index && to_new[d] != no_graph_index)
          out.add_edge(to_new[s], to_new[d], {}).value();
  }
  return out;
}
} // namespace detail

// The functions that set one another off: for every table, an edge from each function that writes
// it to each function it triggers. Reading a table links nothing, so a function may read its own
// output without looping; one triggered by its own output loops on itself. Parallel edges are kept.
// The nodes point into the source graph, which must outlive the result.
template <class F, class T, class V> DiGraph<const F*, std::monostate> function_graph(const QxGraph<F, T, V>& g) {
  return detail::contract<0>(
      g, [&](GraphIndex table) { return sources_without_dependencies(g, table); },
      [&](GraphIndex table) { return targets_without_dependencies(g, table); });
}

// The tables that feed one another: for every function, an edge from each table it reads to each
// table it writes. Triggers link nothing, and neither does a function reading its own output, so
// only a cycle through other functions loops. Parallel edges are kept. The nodes point into the
// source graph, which must outlive the result.
template <class F, class T, class V> DiGraph<const T*, std::monostate> table_graph(const QxGraph<F, T, V>& g) {
  return detail::contract<1>(
      g,
      [&](GraphIndex function) {
        return detail::sources_where(g, function, [](const GraphEdge<V>& e) {
          const auto* dependency = std::get_if<DependencyEdge<V>>(&e);
          return dependency != nullptr && !dependency->dependency.self_dependency;
        });
      },
      [&](GraphIndex function) {
        return detail::targets_where(g, function,
                                     [](const GraphEdge<V>& e) { return std::holds_alternative<OutputEdge<V>>(e); });
      });
}

} // namespace qx::objects
